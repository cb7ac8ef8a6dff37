#pragma once

#include "core/game/GameFolders.h"
#include "platform/Platform.h"

#include <QStringList>

#include <memory>

// A platform for window tests: folders point into a temporary directory, Steam is where a test
// puts it, and what the window asks the system to do is recorded. Programs run for real.
class FakePlatform : public Platform
{
    std::unique_ptr<Platform> m_system = createSystemPlatform(); // first: members below use it

public:
    QString dataFolder;
    QString version = QStringLiteral("2.0.0.56");
    // Without a home, Steam is found as on Windows, from its registry value alone (setSteamPath);
    // with one, as on Linux, by searching that home.
    QString steamPath;
    QString steamHome;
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
    SteamLocations::Found findSteam() const override
    {
        if (!steamHome.isEmpty())
            return SteamLocations::find(steamHome);
        if (steamPath.isEmpty())
            return {};
        SteamLocations::Found found;
        found.sourcemods = GameFolders::sourcemodsFolder(steamPath, pathSeparator());
        return found;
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

    void setSteamPath(const QString &path) { steamPath = path; }
};
