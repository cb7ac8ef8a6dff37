#pragma once

#include <QString>

// Room on disk before a download or an unpack starts, so that it does not fail half-way.
namespace FreeSpace {

// Bytes this user may still write on the file system that holds `folder`; a folder not made yet
// counts by its nearest existing parent. -1 when the system cannot tell.
qint64 available(const QString &folder);

// Whether the two folders (made or not yet) are on one file system, whose free space they then
// share; false when the system cannot tell.
bool sameFileSystem(const QString &first, const QString &second);

// The sentence for `needed` bytes that do not fit in `free` bytes in `folder`:
// Not enough free space in "/path": 1234.00MB needed, 12.00MB free.
QString shortageMessage(const QString &folder, qint64 needed, qint64 free);

// Empty when `needed` bytes fit in `folder` (or the free space cannot be told), else
// shortageMessage().
QString check(const QString &folder, qint64 needed);

} // namespace FreeSpace
