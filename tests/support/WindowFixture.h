#pragma once

#include "mainunit/Dialogs.h"
#include "mainunit/MainUnit.h"
#include "tests/support/FakePlatform.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A window on a fake platform whose application data folder lies in a fresh temporary
// directory; message boxes are recorded instead of shown.
class WindowFixture
{
public:
    WindowFixture()
    {
        platform.dataFolder = root.filePath(QStringLiteral("AppData"));
        QDir().mkpath(platform.dataFolder);
        Dialogs::setRecording(true);
    }

    QString varnFolder() const { return platform.dataFolder + QStringLiteral("/Varn"); }
    QString settingsPath() const { return varnFolder() + QStringLiteral("/Varn.cfg"); }

    void writeSettings(const QByteArray &bytes) const
    {
        QDir().mkpath(varnFolder());
        writeFile(settingsPath(), bytes);
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        file.write(bytes);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TMainForm &open()
    {
        window = std::make_unique<TMainForm>(platform);
        return *window;
    }

    template <typename Control>
    Control *control(const char *name) const
    {
        auto *found = window->findChild<Control *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }

    QTemporaryDir root;
    FakePlatform platform;
    std::unique_ptr<TMainForm> window;
};
