/*
 * Writes the plan's files on two threads while the chunks they need are still arriving. The
 * constructor counts, for each file, the distinct fetched chunks it lacks; arrived() lowers the
 * counts and moves files that reach zero to m_ready, where write() picks them up. finish()
 * releases whatever still waits and joins the threads. m_lock guards the counts, the queue and the
 * first error while the threads run. The plan is held by reference and must outlive the object.
 */
#include "core/store/Assembly.h"

#include "core/fs/SystemText.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

using namespace Qt::StringLiterals;

namespace {

// The bytes of one chunk from wherever the plan finds it.
QByteArray chunkBytes(const SyncPlan &plan, const ChunkRef &chunk, const QString &sourcemods,
                      const ChunkCache &cache)
{
    const auto local = plan.onDisk.constFind(chunk.hash);
    if (local == plan.onDisk.cend()) {
        QFile cached(cache.path(chunk.hash));
        QByteArray bytes;
        if (cached.open(QIODevice::ReadOnly))
            bytes = cached.readAll();
        // The system's error is looked at first: a file that could not be opened has no bytes
        // either and would otherwise be reported as damaged.
        if (cached.error() != QFileDevice::NoError)
            throw FileFailure::of(FileFailure::Action::ReadBack, cached);
        if (bytes.size() != chunk.size)
            throw FileFailure::damaged(FileFailure::Action::ReadBack, cached.fileName(),
                                       u"it has %1 bytes instead of %2"_s.arg(bytes.size()).arg(chunk.size));
        return bytes;
    }
    QFile file(QDir(sourcemods).filePath(local->path));
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly) && file.seek(local->offset))
        bytes = file.read(chunk.size);
    if (file.error() != QFileDevice::NoError)
        throw FileFailure::of(FileFailure::Action::Read, file, local->path);
    // A file that has shrunk can give fewer bytes without an error, and one edited in place gives
    // the right count with another hash; both are caught here.
    if (bytes.size() != chunk.size || !Sha256::matches(bytes, chunk.hash))
        throw FileFailure::damaged(FileFailure::Action::Read, local->path,
                                   u"it changed while the update was running"_s);
    return bytes;
}

// Writes the file; stops early, leaving it incomplete, once `stop` is set.
void writeFile(const TreeFile &wanted, const SyncPlan &plan, const QString &sourcemods, const QString &staging,
               const ChunkCache &cache, const std::function<void(qint64)> &written, const std::atomic_bool &stop)
{
    const QString target = QDir(staging).filePath(wanted.path);
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(target).dir().filesystemAbsolutePath(), error);
    if (error)
        throw FileFailure::of(FileFailure::Action::Create, QFileInfo(target).path(), error);
    // Unbuffered: each write reaches the system at once, and its failure is this write's.
    QFile file(target);
    // Opening truncates, and a file without chunks is left as an empty one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw FileFailure::of(FileFailure::Action::Write, file);
    for (const ChunkRef &chunk : wanted.chunks) {
        // Looked at between chunks, so stopping waits for the chunk at hand and not for the whole
        // file.
        if (stop)
            return;
        const QByteArray bytes = chunkBytes(plan, chunk, sourcemods, cache);
        if (const std::optional<FileFailure> unwritten = writeWhole(file, bytes))
            throw *unwritten;
        written(bytes.size());
    }
}

} // namespace

Assembly::Assembly(const SyncPlan &plan, const QString &sourcemods, const QString &staging,
                   const ChunkCache &cache)
    : m_plan(plan)
    , m_sourcemods(sourcemods)
    , m_staging(staging)
    , m_cache(cache)
{
    QSet<QByteArray> fetched;
    for (const ChunkRef &chunk : plan.toFetch)
        fetched.insert(chunk.hash);
    for (const PackToFetch &pack : plan.packsToFetch)
        fetched.unite(pack.wanted);
    m_lacking.resize(plan.toWrite.size());
    for (qsizetype i = 0; i < plan.toWrite.size(); ++i) {
        QSet<QByteArray> lacked;
        for (const ChunkRef &chunk : plan.toWrite[i].chunks) {
            // A chunk used twice in one file counts once, because arrived() lowers the count once
            // per chunk. Chunks A, A, B, all fetched, give 2: A's arrival leaves 1, and B's makes
            // the file ready.
            if (fetched.contains(chunk.hash) && !lacked.contains(chunk.hash)) {
                lacked.insert(chunk.hash);
                m_waiting[chunk.hash].append(i);
            }
        }
        m_lacking[i] = int(lacked.size());
        if (lacked.isEmpty())
            m_ready.push_back(i);
    }
    // Two writers keep the disk busy while the other copies; more only contend.
    for (int i = 0; i < 2; ++i)
        m_writers.emplace_back([this] { write(); });
}

Assembly::~Assembly()
{
    {
        // Under the lock: a writer between its look at m_stop and its sleep would miss the wake.
        const std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread &writer : m_writers)
        writer.join();
}

void Assembly::arrived(const QList<QByteArray> &hashes)
{
    {
        const std::lock_guard lock(m_lock);
        for (const QByteArray &hash : hashes) {
            // take() removes the entry, so a hash told twice, or one no file waits for, changes
            // nothing.
            for (const qsizetype file : m_waiting.take(hash)) {
                if (--m_lacking[file] == 0)
                    m_ready.push_back(file);
            }
        }
    }
    m_wake.notify_all();
}

std::optional<FileFailure> Assembly::finish(const Progress &progress)
{
    m_progress = progress;
    // Set after m_progress: the writers are already running and read m_progress only once they see
    // this flag.
    m_reporting = true;
    {
        const std::lock_guard lock(m_lock);
        // Whatever was not told to have arrived is in the cache now too.
        for (qsizetype file = 0; file < m_lacking.size(); ++file) {
            if (m_lacking[file] > 0) {
                m_lacking[file] = 0;
                m_ready.push_back(file);
            }
        }
        // A later arrived() then finds no file waiting and cannot push a count below zero.
        m_waiting.clear();
        m_allArrived = true;
    }
    m_wake.notify_all();
    for (std::thread &writer : m_writers)
        writer.join();
    m_writers.clear();
    return m_firstError;
}

void Assembly::write()
{
    for (;;) {
        qsizetype file = 0;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [&] {
                return m_stop || m_firstError || !m_ready.empty() || m_allArrived;
            });
            // An empty queue at this point means that everything has arrived and no file is left
            // to take, so the thread ends.
            if (m_stop || m_firstError || m_ready.empty())
                return;
            file = m_ready.front();
            m_ready.pop_front();
        }
        try {
            writeFile(m_plan.toWrite[file], m_plan, m_sourcemods, m_staging, m_cache,
                      [this](qint64 bytes) { written(bytes); }, m_stop);
        } catch (const FileFailure &failure) {
            {
                const std::lock_guard lock(m_lock);
                // When both threads fail, the earlier error is kept. A writer still busy when the
                // other fails goes on with its file and takes no further one.
                if (!m_firstError)
                    m_firstError = failure;
            }
            m_wake.notify_all();
            return;
        }
    }
}

void Assembly::written(qint64 bytes)
{
    // The count includes bytes written before finish() was called. Both threads may report at the
    // same moment, so `progress` must bear concurrent calls and totals that come out of order.
    const qint64 done = m_done += bytes;
    if (m_reporting && m_progress)
        m_progress(done, m_plan.writeBytes);
}
