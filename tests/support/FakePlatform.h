#pragma once

#include "platform/Platform.h"

#include <QMap>
#include <QStringList>

#include <memory>

// A platform for window tests: folders point into a temporary directory, the registry is a
// map, and what the window asks the system to do is recorded. Programs run for real.
class FakePlatform : public Platform
{
    std::unique_ptr<Platform> m_system = createSystemPlatform(); // first: members below use it

public:
    QString dataFolder;
    QString version = QStringLiteral("2.0.0.56");
    QMap<QString, QString> registry; // "Software\Valve\Steam|SteamPath" -> value
    QString sevenZip = m_system->sevenZipProgram();
    QStringList openedUrls;
    QList<QStringList> programsRun; // the program, then its arguments
    QStringList replacements;       // "new file -> executable"

    QString appDataFolder() const override { return dataFolder; }
    QChar pathSeparator() const override { return u'/'; }
    QString clientLibraryName() const override { return QStringLiteral("client.so"); }
    QString updaterVersion() const override { return version; }
    // The Windows build's keys and programs, whichever system the tests run on.
    Manifest::UpdaterKeys keys = Manifest::UpdaterKeys::Windows;
    ProgramImage::Format format = ProgramImage::Format::Pe;
    Manifest::UpdaterKeys updaterKeys() const override { return keys; }
    ProgramImage::Format programFormat() const override { return format; }
    QString readRegistryString(RegistryRoot, const QString &subKey,
                               const QString &valueName) const override
    {
        return registry.value(subKey + u'|' + valueName);
    }
    QString sevenZipProgram() const override { return sevenZip; }
    std::optional<int> runAndWait(const QString &program, const ProcessCommand &command,
                                  bool show) override
    {
        programsRun.append(QStringList{program} + command.arguments);
        return m_system->runAndWait(program, command, show);
    }
    ProgramEnd runAndRead(const QString &program, const ProcessCommand &command,
                                  const std::function<void(QByteArrayView)> &output) override
    {
        programsRun.append(QStringList{program} + command.arguments);
        return m_system->runAndRead(program, command, output);
    }
    ProgramEnd unpack(const QString &program, const QString &package,
                              const QString &destination,
                              const std::function<void(int percent)> &progress) override
    {
        programsRun.append({program, QStringLiteral("unpack"), package, destination});
        return m_system->unpack(program, package, destination, progress);
    }
    void startUpdaterReplacement(const QString &newFile, const QString &executable, qint64,
                                 bool restart) override
    {
        replacements.append(newFile + QStringLiteral(" -> ") + executable
                            + (restart ? QString() : QStringLiteral(" (no restart)")));
    }
    QByteArray toEightBit(const QString &text) const override { return text.toUtf8(); }
    void openUrl(const QString &url) override { openedUrls.append(url); }
    // Answered one per call, then nothing in use.
    mutable QList<FilesInUse> filesInUseAnswers;
    FilesInUse filesInUse(const QString &) const override
    {
        return filesInUseAnswers.isEmpty() ? FilesInUse{} : filesInUseAnswers.takeFirst();
    }

    void setSteamPath(const QString &path)
    {
        registry.insert(QStringLiteral("Software\\Valve\\Steam|SteamPath"), path);
    }
};
