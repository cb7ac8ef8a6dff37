#include "core/store/StoreWriter.h"

#include "core/fs/FileFailure.h"
#include "core/store/Parallel.h"
#include "core/store/StoreLayout.h"
#include "core/store/Zstd.h"
#include "core/text/TextFile.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFileDevice>
#include <QFileInfo>

#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// The failure of reading `device`, the tree's file `path`.
FileFailure unread(const QIODevice &device, const QString &path)
{
    if (const auto *file = qobject_cast<const QFileDevice *>(&device))
        return FileFailure::of(FileFailure::Action::Read, *file);
    return FileFailure::ofText(FileFailure::Action::Read, path, device.errorString());
}

} // namespace

std::optional<qint64> StoreWriter::Folder::storedSize(const QString &path)
{
    const QFileInfo existing(m_store + u'/' + path);
    return existing.isFile() ? std::optional(existing.size()) : std::nullopt;
}

void StoreWriter::Folder::store(const QString &path, const QByteArray &, const QByteArray &frame)
{
    const QString target = m_store + u'/' + path;
    QDir().mkpath(QFileInfo(target).path());
    TextFile::saveBytes(target, frame); // a temporary file renamed once complete
}

// The chunks this release adds to the store, shared by the threads that cut files, so that a
// chunk two files hold is written and counted once.
class StoreWriter::NewChunks
{
public:
    // True when the chunk `hash` is this thread's to write, its frame being `storedSize` bytes;
    // otherwise `storedSize` becomes that of the frame another thread writes.
    bool claim(const QByteArray &hash, qint32 &storedSize)
    {
        const std::lock_guard lock(m_lock);
        const auto claimed = m_sizes.constFind(hash);
        if (claimed != m_sizes.cend()) {
            storedSize = *claimed;
            return false;
        }
        m_sizes.insert(hash, storedSize);
        return true;
    }

private:
    std::mutex m_lock;
    QHash<QByteArray, qint32> m_sizes;
};

StoreWriter::StoreWriter(Sink &sink, Source source, int level)
    : m_sink(sink)
    , m_source(std::move(source))
    , m_level(level)
{
}

int StoreWriter::storeFiles(QList<TreeFile> &files, const ChunkingParameters &chunking)
{
    // Compressing is the long part of a release: files are shared out among every core.
    NewChunks newChunks;
    std::atomic<int> added = 0;
    // The list shares its items with the caller's until it is first written to: it is made its
    // own here, once, before the threads write to it.
    TreeFile *const each = files.data();
    forEachOnThreads(std::thread::hardware_concurrency(), files.size(), [&](qsizetype i) {
        added += storeFile(each[i], chunking, newChunks);
    });
    return added;
}

int StoreWriter::storeFile(TreeFile &file, const ChunkingParameters &chunking, NewChunks &newChunks)
{
    const std::unique_ptr<QIODevice> input = m_source(file.path);
    Sha256 whole;
    QList<qint32> storedSizes;
    int added = 0;
    const std::optional<ScannedFile> scanned = scanChunks(
        *input, chunking, [&](QByteArrayView bytes, const QByteArray &hash) {
            whole.addData(bytes);
            const QString path = StoreLayout::chunkPath(hash);
            if (const std::optional<qint64> stored = m_sink.storedSize(path)) {
                storedSizes.append(qint32(*stored));
                return;
            }
            const QByteArray frame = Zstd::compress(bytes, m_level);
            storedSizes.append(qint32(frame.size()));
            if (!newChunks.claim(hash, storedSizes.last()))
                return;
            m_sink.store(path, hash, frame);
            ++added;
        });
    if (!scanned)
        throw unread(*input, file.path);
    file.size = scanned->size;
    file.sha256 = whole.result();
    file.chunks = scanned->chunks;
    for (qsizetype i = 0; i < file.chunks.size(); ++i)
        file.chunks[i].storedSize = storedSizes[i];
    return added;
}

QList<ChunkPack> StoreWriter::storePacks(const QList<FirstChunk> &chunks, const QList<TreeFile> &files,
                                         qint64 mostBytes)
{
    const QList<QList<FirstChunk>> runs = packRuns(chunks, mostBytes);
    QList<ChunkPack> packs(runs.size());
    ChunkPack *const each = packs.data();
    // A pack's compression holds a few hundred MB: two at a time are enough to keep two cores busy.
    forEachOnThreads(2, runs.size(), [&](qsizetype i) {
        const QByteArray frame = Zstd::compressPack(runBytes(runs[i], files), m_level);
        ChunkPack &pack = each[i];
        pack.hash = Sha256::of(frame);
        pack.storedSize = frame.size();
        for (const FirstChunk &packed : runs[i])
            pack.chunks.append(packed.chunk);
        // Packs are named by their frame's hash, so a release that repeats an earlier one's run
        // adds nothing.
        const QString path = StoreLayout::packPath(pack.hash);
        if (!m_sink.storedSize(path))
            m_sink.store(path, pack.hash, frame);
    });
    return packs;
}

QByteArray StoreWriter::runBytes(const QList<FirstChunk> &run, const QList<TreeFile> &files)
{
    QByteArray bytes;
    std::unique_ptr<QIODevice> input;
    QString inputPath;
    for (const FirstChunk &packed : run) {
        const QString &path = files[packed.file].path;
        if (!input || inputPath != path) {
            input = m_source(path);
            inputPath = path;
        }
        if (!input->seek(packed.offset))
            throw unread(*input, path);
        const QByteArray chunk = input->read(packed.chunk.size);
        if (chunk.size() != packed.chunk.size || !Sha256::matches(chunk, packed.chunk.hash))
            throw FileFailure::damaged(FileFailure::Action::Read, path, u"it changed while it was published"_s);
        bytes += chunk;
    }
    return bytes;
}

StoreWriter::IndexFrame StoreWriter::indexFrame(const TreeIndex &index) const
{
    IndexFrame published;
    published.frame = Zstd::compress(TreeIndexFormat::write(index), m_level);
    published.hash = Sha256::of(published.frame);
    published.path = StoreLayout::treePath(published.hash);
    return published;
}
