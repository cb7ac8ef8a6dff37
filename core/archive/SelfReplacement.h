#pragma once

#include "core/archive/SevenZip.h"

#include <QString>

// The updater replacing its own executable with a downloaded one.
namespace SelfReplacement {

// The file name of the download in the updater's folder.
inline const QString downloadName = QStringLiteral("VarnUpdater.exe");

// For /bin/sh: waits until process `processId` has ended (a few seconds at most), moves
// `newFile` (whose data must be on disk already) over `executable`, puts the folder's new entry
// on disk, and with `restart` starts it. The paths are the script's
// positional arguments, never part of the script itself.
ProcessCommand posixCommand(qint64 processId, const QString &newFile, const QString &executable,
                            bool restart);

enum class Replaceability {
    Replaceable,
    ManagedByPackageManager, // installed by the system's package manager, which updates it
    FolderNotWritable
};

// Whether the running `executable` can be replaced by this user: a file can be created in its
// folder and the file itself be written. Asked for real, so that read-only mounts and access
// rules count as well as permission bits.
Replaceability replaceability(const QString &executable);

// What to tell the user instead of offering the newer updater `version`, whose download lies at
// `downloadUrl`.
QString cannotReplaceNote(Replaceability replaceability, const QString &version,
                          const QString &executable, const QString &downloadUrl);

} // namespace SelfReplacement
