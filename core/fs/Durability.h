#pragma once

#include "core/fs/FileFailure.h"

#include <QString>
#include <QStringList>

#include <optional>

// Puts what the updater wrote on the disk itself, so that a power cut loses nothing it has
// reported done: a file's data before the rename that publishes it, a folder's entries after the
// renames that matter (the rule careful systems such as SQLite and git follow). Each returns
// nothing when done, else what could not be written to disk. Each system has its own source
// file, chosen in core/CMakeLists.txt.
namespace Durability {

// The data of every file of `entries` (files, or folders counting every file in them), all on
// `root`'s file system. On Linux one sync of that whole file system, which costs far less than a
// sync of each of thousands of files; elsewhere each file is written through.
std::optional<FileFailure> syncData(const QString &root, const QStringList &entries);

// The data of one file.
std::optional<FileFailure> syncFile(const QString &path);

// The entries of one folder: the files renamed, created or removed in it. Nothing to do on
// Windows, which has no call for it: NTFS keeps its changes of entries in a log of its own.
std::optional<FileFailure> syncFolder(const QString &folder);

} // namespace Durability
