#pragma once

#include "core/fs/FileFailure.h"

#include <QString>

#include <optional>

// Renames `from` to `to` as one step within a file system, never over an existing entry (a
// dangling link included). Unlike QFile::rename it never falls back to copying, and on Windows it
// fails for a file the game holds open. Nothing when done, else the failure to move `from`.
// Each system has its own source file, chosen in core/CMakeLists.txt.
std::optional<FileFailure> renameNoReplace(const QString &from, const QString &to);
