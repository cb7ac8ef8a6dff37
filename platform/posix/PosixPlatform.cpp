#include "platform/posix/PosixPlatform.h"

#include "VarnConfig.h"
#include "core/program/SelfReplacement.h"
#include "core/archive/SevenZipProgress.h"
#include "platform/ProcessOutput.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

using namespace Qt::StringLiterals;

std::unique_ptr<Platform> createSystemPlatform()
{
    // Tools that make a platform before any application object have no program folder.
    return std::make_unique<PosixPlatform>(
        QDir::homePath(), QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
}

PosixPlatform::PosixPlatform(QString home, QString programFolder)
    : m_home(std::move(home))
    , m_programFolder(std::move(programFolder))
{
}

QString PosixPlatform::appDataFolder() const
{
    // $XDG_DATA_HOME, else ~/.local/share; a fresh account may not have it yet.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QDir().mkpath(folder);
    return folder;
}

QChar PosixPlatform::pathSeparator() const
{
    return u'/';
}

QString PosixPlatform::clientLibraryName() const
{
    return u"client.so"_s;
}

QString PosixPlatform::updaterVersion() const
{
    return QStringLiteral(VARN_VERSION_TEXT);
}

Manifest::UpdaterKeys PosixPlatform::updaterKeys() const
{
    return Manifest::UpdaterKeys::Linux;
}

ProgramImage::Format PosixPlatform::programFormat() const
{
    return ProgramImage::Format::Elf;
}

SteamLocations::Found PosixPlatform::findSteam() const
{
    return SteamLocations::find(m_home);
}

QString PosixPlatform::sevenZipProgram() const
{
    // Debian's p7zip-full gives 7z, its 7zip gives 7zz; 7za is the stand-alone build.
    for (const QString &name : {u"7z"_s, u"7zz"_s, u"7za"_s}) {
        const QString program = QStandardPaths::findExecutable(name);
        if (!program.isEmpty())
            return program;
    }
    // The portable download brings 7-Zip's 7zz, for systems without one (a Steam Deck).
    if (m_programFolder.isEmpty())
        return {};
    const QFileInfo bundled(m_programFolder + u"/7zz"_s);
    return bundled.isFile() && bundled.isExecutable() ? bundled.filePath() : QString();
}

std::optional<int> PosixPlatform::runAndWait(const QString &program, const ProcessCommand &command,
                                              bool)
{
    return runReadingOutput(program, command, {}).exitCode;
}

ProgramEnd PosixPlatform::runAndRead(const QString &program, const ProcessCommand &command,
                                              const std::function<void(QByteArrayView)> &output)
{
    return runReadingOutput(program, command, output);
}

ProgramEnd PosixPlatform::unpack(const QString &program, const QString &package,
                                          const QString &destination,
                                          const std::function<void(int percent)> &progress)
{
    SevenZipProgress reader;
    int shown = -1;
    return runReadingOutput(program, SevenZip::extractWithProgress(package, destination),
                            [&](QByteArrayView output) {
                                const int percent = reader.feed(output);
                                if (percent != shown && progress)
                                    progress(shown = percent);
                            });
}

void PosixPlatform::startUpdaterReplacement(const QString &newFile, const QString &executable,
                                            qint64 processId, bool restart)
{
    QFile::setPermissions(newFile, QFile::permissions(newFile) | QFile::ExeOwner | QFile::ExeGroup
                                       | QFile::ExeOther);
    QProcess shell;
    shell.setProgram(u"/bin/sh"_s);
    shell.setArguments(SelfReplacement::posixCommand(processId, newFile, executable, restart).arguments);
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.startDetached();
}

QByteArray PosixPlatform::toEightBit(const QString &text) const
{
    return text.toUtf8();
}

void PosixPlatform::openUrl(const QString &url)
{
    QDesktopServices::openUrl(QUrl(url));
}

Platform::FilesInUse PosixPlatform::filesInUse(const QString &) const
{
    // A rename replaces a file that a running program holds open.
    return {};
}
