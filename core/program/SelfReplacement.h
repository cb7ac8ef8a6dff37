#pragma once

#include "core/program/ProgramImage.h"
#include "core/archive/SevenZip.h"

#include <QString>

#include <optional>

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
    ReadOnlyPlace,           // on a read-only file system, such as a mounted image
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

// Why the file `download` must not replace an updater on a system that runs programs of
// `format` built for this processor, for a person ("it is a Windows program (PE) for x86_64,
// and this system runs Linux programs (ELF) for x86_64"); nothing when it may.
std::optional<QString> wrongProgram(const QString &download, ProgramImage::Format format);

// Moves the checked `download` beside `executable`, as the file the replacement renames over it,
// and puts its data on the disk of the executable's own file system first: the rename that makes
// it current must never publish a file whose data a power cut could still take. Returns that
// file; throws Exception, leaving nothing beside the executable, when it cannot.
QString stageBeside(const QString &download, const QString &executable);

} // namespace SelfReplacement
