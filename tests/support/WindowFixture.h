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

    // A sourcemods folder with the files of one `varngame` installation; a null QByteArray
    // leaves version.txt out.
    static void makeInstallation(const QString &sourcemods, const QByteArray &versionFile,
                                 bool clientLibrary)
    {
        QDir().mkpath(sourcemods + QStringLiteral("/varngame/bin"));
        if (!versionFile.isNull())
            writeFile(sourcemods + QStringLiteral("/varngame/version.txt"), versionFile);
        if (clientLibrary)
            writeFile(sourcemods + QStringLiteral("/varngame/bin/client.so"), "\x7F" "ELF");
    }

    TMainForm &open()
    {
        window = std::make_unique<TMainForm>(platform, updateUrl);
        // A broken download is tried again at once, not after seconds.
        window->findChild<UpdateEngine *>()->setRetryPauses({1});
        // The updater the window would replace is one of the test's own.
        if (!QFileInfo::exists(executable())) {
            QDir().mkpath(QFileInfo(executable()).path());
            writeFile(executable(), "old updater");
        }
        window->findChild<UpdateEngine *>()->setExecutablePath(executable());
        return *window;
    }

    QString executable() const { return root.filePath(QStringLiteral("program/VarnUpdater.exe")); }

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
    // Nothing listens there unless a test points it at its own server.
    QString updateUrl = QStringLiteral("http://127.0.0.1:9/updatevarn.cfg");
    std::unique_ptr<TMainForm> window;
};
