#pragma once

#include "core/store/TreeIndex.h"

#include <atomic>
#include <functional>
#include <optional>

// What the files of the game folder hold, cut into chunks. Reading gigabytes takes a while, so
// a file whose size and modification time are those of the cache is taken from it unread.
namespace FolderScan {

// (bytes read or taken from the cache, bytes of all files)
using Progress = std::function<void(qint64 done, qint64 total)>;

// Every file under <sourcemods>/varngame, cut with the chunking of `release`, on as many threads
// as there are cores. Nothing, with `error` saying which folder or file and why, when a folder or
// a file cannot be read: an unreadable folder taken for empty would make its files missing, and a
// kept file of the player's missing is one to write. A folder that holds no path of `release`
// (the player's own, such as custom/) is the exception: it is left unread, and `leftUnread` gets
// which one and why. `cache`: an earlier result (its entries count only if it was cut alike). The
// result can serve as the next cache: a file changed within the last seconds gets no time in it,
// so that a change in the same instant as the scan is not missed next time. Stops early (the
// result then incomplete) once `stop` is set. `progress` is called on the scanning threads.
std::optional<TreeIndex> scan(const QString &sourcemods, const TreeIndex &release, const TreeIndex &cache,
                              QString &error, QStringList &leftUnread, const Progress &progress = {},
                              const std::atomic_bool *stop = nullptr);

// The cache as stored in `file`; an empty index when there is none or it cannot be read.
TreeIndex loadCache(const QString &file);
// Writes it whole or not at all, without the files a later scan must read anyway (no time) and
// those whose path no index may hold; false when it could not be written.
bool saveCache(const QString &file, const TreeIndex &cache);

} // namespace FolderScan
