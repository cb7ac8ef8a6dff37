/*
 * Decides whether the running executable can be replaced, checks the download and prepares the
 * swap. replaceability() tries the folder and cannotReplaceNote() words a refusal; wrongProgram()
 * compares the download's head with this system. stageBeside() then puts the file next to the
 * executable, and posixCommand() builds the shell command that renames it over the old one.
 * Staging has to come before that command runs, since the script syncs only the folder and not the
 * file's data.
 */
#include "core/program/SelfReplacement.h"

#include "core/Exception.h"
#include "core/fs/Durability.h"
#include "core/fs/FileFailure.h"
#include "core/fs/MoveFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTemporaryFile>

using namespace Qt::StringLiterals;

namespace SelfReplacement {

namespace {

// kill -0 sends no signal and only asks whether the process exists. 50 tries of 0.1 s make about 5
// seconds, after which the move goes ahead even if the process still runs. The folder to sync is
// the target without its last part: /home/u/updater gives /home/u. The restart does not depend on
// the move, so when that fails the old program is started again.
const QString script = uR"(pid=$1 new=$2 target=$3
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mv -f -- "$new" "$target" && sync -- "${target%/*}" 2>/dev/null
[ "$4" = restart ] && exec "$target"
)"_s;

// Where the system's package manager puts the programs it installs.
bool underPackageManager(const QString &folder)
{
    return (folder.startsWith(u"/usr/"_s) && !folder.startsWith(u"/usr/local/"_s))
           || folder.startsWith(u"/opt/"_s) || folder.startsWith(u"/snap/"_s);
}

} // namespace

ProcessCommand posixCommand(qint64 processId, const QString &newFile, const QString &executable,
                            bool restart)
{
    // After -c and the script, sh takes the next argument as $0, so "sh" fills that place and the
    // process id becomes $1.
    return {{u"-c"_s, script, u"sh"_s, QString::number(processId), newFile, executable,
             restart ? u"restart"_s : u"stay"_s},
            QString()};
}

Replaceability replaceability(const QString &executable)
{
    const QFileInfo file(executable);
    const QString folder = file.absolutePath();
    QTemporaryFile probe(folder + u"/.VarnUpdater-probe-XXXXXX"_s);
    // Tried before the folder is judged by its name, so a copy under /opt that this user can write
    // to counts as replaceable. The probe file is deleted when `probe` goes out of scope.
    if (probe.open() && file.isWritable())
        return Replaceability::Replaceable;
    // The added slash lets /opt itself match "/opt/", while /optional does not.
    if (underPackageManager(folder + u'/'))
        return Replaceability::ManagedByPackageManager;
    return QStorageInfo(folder).isReadOnly() ? Replaceability::ReadOnlyPlace
                                             : Replaceability::FolderNotWritable;
}

QString cannotReplaceNote(Replaceability replaceability, const QString &version,
                          const QString &executable, const QString &downloadUrl)
{
    const QString available = u"A newer Varn Updater (version "_s + version + u") is available. "_s;
    if (replaceability == Replaceability::ManagedByPackageManager)
        return available
               + u"This updater was installed by the system's package manager: update it there "
                 u"(for example: sudo apt update && sudo apt upgrade varn-updater)."_s;
    const QString cannot = available + u"This updater cannot replace itself in \""_s
                           + QDir::toNativeSeparators(QFileInfo(executable).absolutePath());
    if (replaceability == Replaceability::ReadOnlyPlace)
        return cannot + u"\", which is read-only: download it from "_s + downloadUrl
               + u" and put it in a folder of yours, such as your home folder."_s;
    return cannot + u"\": download it from "_s + downloadUrl
           + u" or run the updater as a user who may write to that folder."_s;
}

std::optional<QString> wrongProgram(const QString &download, ProgramImage::Format format)
{
    QFile file(download);
    if (!file.open(QIODevice::ReadOnly))
        return u"it cannot be read ("_s + file.errorString() + u')';
    const ProgramImage::Kind found = ProgramImage::read(file.read(ProgramImage::headSize));
    const ProgramImage::Kind wanted{format, QSysInfo::buildCpuArchitecture()};
    if (found == wanted)
        return std::nullopt;
    const QString runs = format == ProgramImage::Format::Pe ? u"Windows programs (PE) for "_s
                                                            : u"Linux programs (ELF) for "_s;
    return u"it is "_s + ProgramImage::describe(found) + u", and this system runs "_s + runs
           + wanted.architecture;
}

QString stageBeside(const QString &download, const QString &executable)
{
    const QString staged = executable + u".new"_s;
    // What could not be done beside the executable, and why; nothing is left there.
    const auto notStaged = [&](const char *what, const FileFailure &failure) {
        QFile::remove(staged);
        return Exception(u"Cannot %1 beside %2: %3"_s.arg(QLatin1StringView(what), FileFailure::quoted(executable),
                                                          failure.systemText()));
    };
    QFile::remove(staged);
    if (const std::optional<FileFailure> unmoved = moveFile(download, staged))
        throw notStaged("put the new updater", *unmoved);
    // Synced after the move, as the file at its new place is the one the rename will publish.
    if (const std::optional<FileFailure> unsynced = Durability::syncFile(staged))
        throw notStaged("write the new updater to disk", *unsynced);
    return staged;
}

} // namespace SelfReplacement
