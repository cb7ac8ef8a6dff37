#pragma once

#include "core/fs/FileFailure.h"
#include "core/store/TreeIndex.h"

#include <atomic>
#include <functional>
#include <optional>

// What the files of the game folder hold, cut into chunks. Reading gigabytes takes a while, so
// a file whose size and modification time are those of the cache is taken from it unread.
namespace FolderScan {

// (bytes read or taken from the cache, bytes of all files)
using Progress = std::function<void(qint64 done, qint64 total)>;

// What scan() found.
struct Scan
{
    std::optional<TreeIndex> index;     // none when a folder or file of the release's cannot be read
    std::optional<FileFailure> failure; // without an index: which folder or file, and why
    QList<FileFailure> leftUnread;      // the player's own folders, left unread
};

// Every file under <sourcemods>/varngame, cut with the chunking of `release`, on as many threads
// as there are cores. No index, and a failure saying which folder or file and why, when a folder
// or a file cannot be read: an unreadable folder taken for empty would make its files missing, and
// a kept file of the player's missing is one to write. A folder that holds no path of `release`
// (the player's own, such as custom/) is the exception: it is left unread, and named in
// `leftUnread`. `cache`: an earlier result (its entries count only if it was cut alike). The index
// can serve as the next cache: a file changed within the last seconds gets no time in it, so that
// a change in the same instant as the scan is not missed next time. Stops early (the index then
// incomplete) once `stop` is set. `progress` is called on the scanning threads.
Scan scan(const QString &sourcemods, const TreeIndex &release, const TreeIndex &cache,
          const Progress &progress = {}, const std::atomic_bool *stop = nullptr);

// The cache as stored in `file`; an empty index when there is none or it cannot be read.
TreeIndex loadCache(const QString &file);
// Writes it whole or not at all, without the files a later scan must read anyway (no time) and
// those whose path no index may hold; false when it could not be written.
bool saveCache(const QString &file, const TreeIndex &cache);

} // namespace FolderScan
