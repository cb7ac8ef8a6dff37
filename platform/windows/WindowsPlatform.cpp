#include "platform/windows/WindowsPlatform.h"

#include "core/game/GameFolders.h"
#include "platform/ProcessOutput.h"
#include "platform/windows/win32/Win32.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>

#include <windows.h>

using namespace Qt::StringLiterals;

std::unique_ptr<Platform> createSystemPlatform()
{
    return std::make_unique<WindowsPlatform>();
}

QString WindowsPlatform::appDataFolder() const
{
    return QString::fromStdWString(win32::appDataFolder());
}

QChar WindowsPlatform::pathSeparator() const
{
    return u'\\';
}

QString WindowsPlatform::clientLibraryName() const
{
    return u"client.dll"_s;
}

Manifest::UpdaterKeys WindowsPlatform::updaterKeys() const
{
    return Manifest::UpdaterKeys::Windows;
}

ProgramImage::Format WindowsPlatform::programFormat() const
{
    return ProgramImage::Format::Pe;
}

QString WindowsPlatform::updaterVersion() const
{
    const QString exe = QCoreApplication::applicationFilePath();
    return QString::fromStdWString(win32::productVersion(exe.toStdWString()));
}

QString WindowsPlatform::readRegistryString(const QString &subKey, const QString &valueName)
{
    return QString::fromStdWString(
        win32::readRegistryString(HKEY_CURRENT_USER, subKey.toStdWString(), valueName.toStdWString()));
}

SteamLocations::Found WindowsPlatform::findSteam() const
{
    // Steam's value as it is written, whether or not the folder is there.
    const QString steamPath = readRegistryString(u"Software\\Valve\\Steam"_s, u"SteamPath"_s);
    if (steamPath.isEmpty())
        return {};
    SteamLocations::Found found;
    found.sourcemods = GameFolders::sourcemodsFolder(steamPath, pathSeparator());
    return found;
}

QString WindowsPlatform::sevenZipProgram() const
{
    const QString folder = readRegistryString(u"Software\\7-Zip"_s, u"Path"_s);
    const QString installed = folder.isEmpty() ? QString() : SevenZip::programInFolder(folder);
    if (QFileInfo(installed).isFile())
        return installed;
    // The release brings 7-Zip's console program, so a player without 7-Zip can still update.
    const QString bundled = QCoreApplication::applicationDirPath() + u"/7zz.exe"_s;
    return QFileInfo(bundled).isFile() ? QDir::toNativeSeparators(bundled) : QString();
}

std::optional<int> WindowsPlatform::runAndWait(const QString &program,
                                               const ProcessCommand &command, bool show)
{
    void *process = win32::startProgram(program.toStdWString(),
                                        command.windowsParameters.toStdWString(), show);
    if (!process)
        return std::nullopt;
    unsigned long exitCode = 0;
    while (!win32::waitForProgram(process, 50, &exitCode))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    win32::closeProgram(process);
    return int(exitCode);
}

ProgramEnd WindowsPlatform::runAndRead(const QString &program,
                                                const ProcessCommand &command,
                                                const std::function<void(QByteArrayView)> &output)
{
    return runReadingOutput(program, command, output);
}

ProgramEnd WindowsPlatform::unpack(const QString &program, const QString &package,
                                   const QString &destination,
                                   const std::function<void(int percent)> &)
{
    // 7-Zip's console window shows its own progress and errors, as players know it.
    return {runAndWait(program, SevenZip::extract(package, destination), true), {}};
}

void WindowsPlatform::startUpdaterReplacement(const QString &newFile, const QString &executable,
                                              qint64, bool restart)
{
    // The command interpreter's pause stands in for waiting on the process.
    win32::startUpdaterReplacement(QDir::toNativeSeparators(newFile).toStdWString(),
                                   QDir::toNativeSeparators(executable).toStdWString(), restart);
}

QByteArray WindowsPlatform::toEightBit(const QString &text) const
{
    return QByteArray::fromStdString(win32::wideToNarrow(text.toStdWString()));
}

void WindowsPlatform::openUrl(const QString &url)
{
    win32::shellOpen(url.toStdWString());
}

Platform::FilesInUse WindowsPlatform::filesInUse(const QString &folder) const
{
    std::vector<std::wstring> files;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext())
        files.push_back(QDir::toNativeSeparators(entries.next()).toStdWString());
    FilesInUse inUse;
    for (const std::wstring &program : win32::programsUsing(files))
        inUse.programs.append(QString::fromStdWString(program));
    // The Restart Manager names nobody under Wine, nor for a process it may not see.
    if (inUse.programs.isEmpty())
        inUse.file = QString::fromStdWString(win32::firstFileInUse(files));
    return inUse;
}
