#pragma once

#include "core/fs/FileFailure.h"
#include "core/store/ChunkCache.h"
#include "core/store/SyncPlan.h"

#include <QList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Writes the files a sync plan needs, chunk by chunk, into the staging folder (which stands for
// the sourcemods folder), from the game files where they hold a chunk, else from the cache. Two
// threads of its own write each file as soon as the chunks it takes from the cache are there, so
// that an installation's files are written while the rest is still being fetched, not all after
// it. A chunk taken from a game file is checked against its hash once more: the file may have
// changed since it was read.
class Assembly
{
public:
    // (bytes written, bytes to write); called on the writing threads
    using Progress = std::function<void(qint64 done, qint64 total)>;

    // The files that need no fetched chunk begin at once.
    Assembly(const SyncPlan &plan, const QString &sourcemods, const QString &staging,
             const ChunkCache &cache);
    // Stops the writing, and waits for the threads.
    ~Assembly();
    Assembly(const Assembly &) = delete;
    Assembly &operator=(const Assembly &) = delete;

    // The chunks `hashes` are in the cache now.
    void arrived(const QList<QByteArray> &hashes);

    // Every chunk is in the cache: writes the files left and returns once all are written,
    // telling `progress` of all of them. The first file or chunk that failed, if any.
    std::optional<FileFailure> finish(const Progress &progress = {});

private:
    void write();
    void written(qint64 bytes);

    const SyncPlan &m_plan;
    const QString m_sourcemods;
    const QString m_staging;
    const ChunkCache m_cache;

    std::mutex m_lock;
    std::condition_variable m_wake;
    QList<int> m_lacking;                        // by file: the fetched chunks it still waits for
    QHash<QByteArray, QList<qsizetype>> m_waiting; // by fetched chunk: the files that wait for it
    std::deque<qsizetype> m_ready;               // files whose chunks are all here
    bool m_allArrived = false;
    std::optional<FileFailure> m_firstError;

    std::atomic_bool m_stop{false};
    std::atomic<qint64> m_done{0};
    Progress m_progress;                 // set once, before m_reporting
    std::atomic_bool m_reporting{false};
    std::vector<std::thread> m_writers;
};
