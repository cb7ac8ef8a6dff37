/*
 * Tells whether the running executable can be replaced, words the note for when it cannot, and
 * builds the shell command that does the swap. posixCommand() checks nothing itself, so
 * replaceability() has to be asked first; its result also picks the text in cannotReplaceNote().
 */
#include "core/archive/SelfReplacement.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

using namespace Qt::StringLiterals;

namespace SelfReplacement {

namespace {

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
    return {{u"-c"_s, script, u"sh"_s, QString::number(processId), newFile, executable,
             restart ? u"restart"_s : u"stay"_s},
            QString()};
}

Replaceability replaceability(const QString &executable)
{
    const QFileInfo file(executable);
    const QString folder = file.absolutePath();
    // Qt fills in the X's with a unique name and deletes the probe when it goes out of scope.
    QTemporaryFile probe(folder + u"/.VarnUpdater-probe-XXXXXX"_s);
    if (probe.open() && file.isWritable())
        return Replaceability::Replaceable;
    // The added slash lets /opt itself match "/opt/", while /optional does not.
    return underPackageManager(folder + u'/') ? Replaceability::ManagedByPackageManager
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
    return available + u"This updater cannot replace itself in \""_s
           + QDir::toNativeSeparators(QFileInfo(executable).absolutePath())
           + u"\": download it from "_s + downloadUrl
           + u" or run the updater as a user who may write to that folder."_s;
}

} // namespace SelfReplacement
