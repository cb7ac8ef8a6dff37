#pragma once

#include "core/program/ProgramImage.h"
#include "core/archive/SevenZip.h"
#include "core/text/Manifest.h"
#include "core/game/SteamLocations.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The few operating-system services the updater needs. Each system has its implementation,
// chosen by the build; tests hand the window a fake.
class Platform
{
public:
    virtual ~Platform() = default;

    // The user's per-user application data folder, created if missing, without a trailing
    // separator.
    virtual QString appDataFolder() const = 0;

    // The separator of the paths the updater builds.
    virtual QChar pathSeparator() const = 0;

    // The file name of the game's client library, whose presence in the mod's bin folder marks
    // an installation.
    virtual QString clientLibraryName() const = 0;

    // The updater's own version ("2.0.0.56"); empty when it cannot be read.
    virtual QString updaterVersion() const = 0;

    // The manifest's keys that name a newer updater for this system, and the kind of program
    // file the system runs: only such a file may replace the updater.
    virtual Manifest::UpdaterKeys updaterKeys() const = 0;
    virtual ProgramImage::Format programFormat() const = 0;

    // Steam's sourcemods folder to use, and the other Steam installations found. Windows: from
    // Steam's registry value SteamPath alone, the folder not looked at; Linux: every place
    // Steam may be, searched (SteamLocations).
    virtual SteamLocations::Found findSteam() const = 0;

    // 7-Zip's command-line program: the user's own, else the one shipped beside the updater;
    // empty when there is none.
    virtual QString sevenZipProgram() const = 0;

    // Runs a program and waits for it to end; meanwhile the window repaints but user input
    // waits. The program's exit code, or nothing when it could not be started or crashed.
    // `show`: whether the program's console window is shown, where the system has one.
    virtual std::optional<int> runAndWait(const QString &program, const ProcessCommand &command,
                                          bool show) = 0;

    // Runs a program without a window and waits for it to end, handing its standard output to
    // `output` piece by piece as it arrives; meanwhile the window repaints but user input waits.
    // The exit code (nothing when it could not be started or crashed) and the end of what it
    // wrote to its standard error.
    virtual ProgramEnd runAndRead(const QString &program, const ProcessCommand &command,
                                          const std::function<void(QByteArrayView)> &output) = 0;

    // Unpacks `package` into `destination` with 7-Zip's command-line `program` and waits for it:
    // on Windows in 7-Zip's own console window, as its users know it; elsewhere reading the
    // percentages it prints, which `progress` receives. The exit code (nothing when 7-Zip could
    // not be started or crashed) and, where 7-Zip runs without a window, the end of what it
    // wrote to its standard error.
    virtual ProgramEnd unpack(const QString &program, const QString &package,
                                      const QString &destination,
                                      const std::function<void(int percent)> &progress) = 0;

    // Hands the swap of the running updater over to a process of its own and returns at once:
    // once process `processId` (the updater) has ended, `newFile` is moved over `executable`
    // and, with `restart`, started. The updater must end right after.
    virtual void startUpdaterReplacement(const QString &newFile, const QString &executable,
                                         qint64 processId, bool restart) = 0;

    // The text in the system's 8-bit code page, as the updater's own version is compared.
    virtual QByteArray toEightBit(const QString &text) const = 0;

    // Hands a URL (such as steam://...) to the system's handler; the outcome is not reported.
    virtual void openUrl(const QString &url) = 0;

    // What keeps the files under a folder from being replaced because other programs hold them
    // open (the game running, on Windows): the programs as the system names them ("Varn
    // (hl2.exe)"), or where it names none, the first file held. Both empty when nothing does,
    // and always where open files can be replaced. Reads the whole folder: worth running off
    // the GUI thread.
    struct FilesInUse
    {
        QStringList programs;
        QString file;
    };
    virtual FilesInUse filesInUse(const QString &folder) const = 0;
};

// The implementation for the system the program was built for.
std::unique_ptr<Platform> createSystemPlatform();
