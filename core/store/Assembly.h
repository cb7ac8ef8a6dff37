#pragma once

#include "core/store/ChunkCache.h"
#include "core/store/SyncPlan.h"

#include <atomic>
#include <functional>

// Writes the files a sync plan needs, chunk by chunk, into the staging folder.
namespace Assembly {

// (bytes written, bytes to write); called on the writing threads
using Progress = std::function<void(qint64 done, qint64 total)>;

// Writes every file of `plan.toWrite` under `staging` (which stands for the sourcemods folder),
// from the game files of `sourcemods` where they hold a chunk, else from `cache`. A chunk taken
// from a game file is checked against its hash once more: the file may have changed since it
// was read. Empty when every file is written; else why not, as the end of a sentence.
QString assemble(const SyncPlan &plan, const QString &sourcemods, const QString &staging,
                 const ChunkCache &cache, const Progress &progress = {},
                 const std::atomic_bool *stop = nullptr);

} // namespace Assembly
