#include "core/store/Assembly.h"

#include "core/store/Parallel.h"

#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>


using namespace Qt::StringLiterals;

namespace Assembly {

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

QString assemble(const SyncPlan &plan, const QString &sourcemods, const QString &staging,
                 const ChunkCache &cache, const Progress &progress, const std::atomic_bool *stop)
{
    std::atomic<qsizetype> next{0};
    std::atomic<qint64> done{0};
    QMutex firstErrorLock;
    QString firstError;
    std::atomic_bool failed{false};
    const auto written = [&](qint64 bytes) {
        const qint64 sum = done += bytes;
        if (progress)
            progress(sum, plan.writeBytes);
    };
    const auto work = [&] {
        for (qsizetype i = next++; i < plan.toWrite.size() && !failed; i = next++) {
            const QString error =
                writeFile(plan.toWrite[i], plan, sourcemods, staging, cache, written, stop);
            if (!error.isEmpty()) {
                const QMutexLocker locker(&firstErrorLock);
                if (firstError.isEmpty())
                    firstError = error;
                failed = true;
            }
        }
    };
    // Two writers keep the disk busy while the other copies; more only contend.
    runOnThreads(2, work);
    return firstError;
}

} // namespace Assembly
