#include "core/store/Assembly.h"

#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The bytes of one chunk from wherever the plan finds it; empty with `error` set when it cannot.
QByteArray chunkBytes(const SyncPlan &plan, const ChunkRef &chunk, const QString &sourcemods,
                      const ChunkCache &cache, QString &error)
{
    const auto local = plan.onDisk.constFind(chunk.hash);
    if (local == plan.onDisk.cend()) {
        QFile cached(cache.path(chunk.hash));
        QByteArray bytes;
        if (cached.open(QIODevice::ReadOnly))
            bytes = cached.readAll();
        if (bytes.size() != chunk.size)
            error = u"the fetched chunk %1 could not be read back from %2: %3"_s.arg(
                QString::fromLatin1(chunk.hash.toHex()), shown(cache.folder()),
                cached.error() != QFileDevice::NoError ? cached.errorString()
                                                       : u"it has %1 bytes instead of %2"_s.arg(bytes.size()).arg(chunk.size));
        return bytes;
    }
    QFile file(QDir(sourcemods).filePath(local->path));
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly) && file.seek(local->offset))
        bytes = file.read(chunk.size);
    if (file.error() != QFileDevice::NoError) {
        error = u"%1 cannot be read: %2"_s.arg(shown(local->path), file.errorString());
        return {};
    }
    Sha256 digest;
    digest.addData(bytes);
    if (bytes.size() != chunk.size || digest.result() != chunk.hash)
        error = u"%1 changed while the update was running"_s.arg(shown(local->path));
    return bytes;
}

// Writes all of `bytes`. A disk that fills takes part of a write without a word; the write of
// the rest is the one that fails with the system's reason, which `file` then holds.
bool writeAll(QFile &file, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const qint64 written = file.write(bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

QString writeFile(const TreeFile &wanted, const SyncPlan &plan, const QString &sourcemods,
                  const QString &staging, const ChunkCache &cache,
                  const std::function<void(qint64)> &written, const std::atomic_bool *stop)
{
    const QString target = QDir(staging).filePath(wanted.path);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return u"the folder of %1 cannot be created in %2"_s.arg(shown(wanted.path), shown(staging));
    // Unbuffered: each write reaches the system at once, and its failure is this write's.
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return u"%1 cannot be written: %2"_s.arg(shown(target), file.errorString());
    for (const ChunkRef &chunk : wanted.chunks) {
        if (stop && *stop)
            return u"it was stopped"_s;
        QString error;
        const QByteArray bytes = chunkBytes(plan, chunk, sourcemods, cache, error);
        if (!error.isEmpty())
            return error;
        if (!writeAll(file, bytes))
            return u"%1 cannot be written: %2"_s.arg(shown(target), file.errorString());
        written(bytes.size());
    }
    return {};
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
            for (const qsizetype file : m_waiting.take(hash)) {
                if (--m_lacking[file] == 0)
                    m_ready.push_back(file);
            }
        }
    }
    m_wake.notify_all();
}

QString Assembly::finish(const Progress &progress)
{
    m_progress = progress;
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
                return m_stop || !m_firstError.isEmpty() || !m_ready.empty() || m_allArrived;
            });
            if (m_stop || !m_firstError.isEmpty() || m_ready.empty())
                return;
            file = m_ready.front();
            m_ready.pop_front();
        }
        const QString error = writeFile(m_plan.toWrite[file], m_plan, m_sourcemods, m_staging, m_cache,
                                        [this](qint64 bytes) { written(bytes); }, &m_stop);
        if (!error.isEmpty()) {
            {
                const std::lock_guard lock(m_lock);
                if (m_firstError.isEmpty())
                    m_firstError = error;
            }
            m_wake.notify_all();
            return;
        }
    }
}

void Assembly::written(qint64 bytes)
{
    const qint64 done = m_done += bytes;
    if (m_reporting && m_progress)
        m_progress(done, m_plan.writeBytes);
}
