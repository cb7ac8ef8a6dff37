#pragma once

#include <QString>

// Renames `from` to `to` as one step within a file system, never over an existing entry (a
// dangling link included). Unlike QFile::rename it never falls back to copying, and on Windows it
// fails for a file the game holds open. Empty when done, else the system's reason.
// Each system has its own source file, chosen in core/CMakeLists.txt.
QString renameNoReplace(const QString &from, const QString &to);
