#pragma once

#include "core/store/Chunker.h"
#include "core/store/TreeIndex.h"
#include "core/store/Zstd.h"
#include "core/text/Manifest.h"
#include "core/trust/Sha256.h"
#include "tests/support/TestHttpServer.h"

#include <QBuffer>
#include <QMap>
#include <QUrl>

using namespace Qt::StringLiterals;

// A file store on the test server, built the way a release builds one, with small chunks so
// that small files have several. Its chunks and indexes can be withdrawn or altered to play
// a faulty store.
class TestStore
{
public:
    explicit TestStore(TestHttpServer &server) : m_server(server)
    {
        m_chunking.minimum = 64;
        m_chunking.average = 256;
        m_chunking.maximum = 1024;
    }

    // Publishes version `version` holding `files` (paths under the sourcemods folder, their
    // bytes), dropping `removed`, marking `kept`; the manifest's tree for it. With `packBytes`,
    // its chunks are in packs of at most that many bytes too, and with updatePacks set, those
    // the index published before lacks are in update packs as well.
    TreeRelease publish(const QString &version, const QMap<QString, QByteArray> &files,
                        const QStringList &removed = {}, const QStringList &kept = {},
                        qint64 packBytes = 0)
    {
        TreeIndex index;
        index.version = version;
        index.chunking = m_chunking;
        index.removed = removed;
        for (auto file = files.begin(); file != files.end(); ++file) {
            QByteArray bytes = file.value();
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            TreeFile entry;
            entry.path = file.key();
            entry.keep = kept.contains(file.key());
            const std::optional<ScannedFile> scanned =
                scanChunks(buffer, m_chunking, [&](QByteArrayView chunk, const QByteArray &hash) {
                    const QByteArray frame = Zstd::compress(chunk);
                    frames.insert(hash, frame);
                    m_server.serve(chunkPath(hash), frame);
                    served.insert(chunkPath(hash), frame);
                });
            entry.size = scanned->size;
            entry.chunks = scanned->chunks;
            for (ChunkRef &chunk : entry.chunks)
                chunk.storedSize = int(frames.value(chunk.hash).size());
            Sha256 digest;
            digest.addData(bytes);
            entry.sha256 = digest.result();
            index.files.append(entry);
        }
        if (packBytes > 0) {
            index.packs = servePacks(firstChunks(index.files), index.files, files, packBytes);
            if (updatePacks && !published.version.isEmpty())
                index.updatePacks = servePacks(addedSince(index.files, published), index.files, files, packBytes);
        }
        return publishIndex(index);
    }

    // Packs `chunks` in runs of at most `packBytes`, and serves them.
    QList<ChunkPack> servePacks(const QList<FirstChunk> &chunks, const QList<TreeFile> &entries,
                                const QMap<QString, QByteArray> &files, qint64 packBytes)
    {
        QList<ChunkPack> packs;
        for (const QList<FirstChunk> &run : packRuns(chunks, packBytes)) {
            QByteArray bytes;
            ChunkPack pack;
            for (const FirstChunk &first : run) {
                bytes += files.value(entries[first.file].path).mid(first.offset, first.chunk.size);
                pack.chunks.append(first.chunk);
            }
            const QByteArray frame = Zstd::compressPack(bytes, 3);
            Sha256 digest;
            digest.addData(frame);
            pack.hash = digest.result();
            pack.storedSize = frame.size();
            m_server.serve(packPath(pack.hash), frame);
            served.insert(packPath(pack.hash), frame);
            packs.append(pack);
        }
        return packs;
    }

    // Publishes `index` as it stands (a test may have damaged it).
    TreeRelease publishIndex(const TreeIndex &index)
    {
        published = index;
        return publishIndexBytes(index.version, Zstd::compress(TreeIndexFormat::write(index)));
    }

    TreeRelease publishIndexBytes(const QString &version, const QByteArray &compressed)
    {
        Sha256 digest;
        digest.addData(compressed);
        TreeRelease tree;
        tree.version = version;
        tree.index = m_server.url(u"/store/trees/"_s + QString::fromLatin1(digest.result().toHex())
                                  + u".zst"_s);
        tree.size = compressed.size();
        tree.sha256 = digest.result();
        tree.store = m_server.url(u"/store/"_s);
        m_server.serve(QUrl(tree.index).path(), compressed);
        served.insert(QUrl(tree.index).path(), compressed);
        return tree;
    }

    static QString chunkPath(const QByteArray &hash)
    {
        const QString hex = QString::fromLatin1(hash.toHex());
        return u"/store/chunks/"_s + hex.left(2) + u'/' + hex + u".zst"_s;
    }

    static QString packPath(const QByteArray &hash)
    {
        return u"/store/packs/"_s + QString::fromLatin1(hash.toHex()) + u".zst"_s;
    }

    // GET requests of packs, in order.
    QStringList packRequests() const
    {
        return m_server.requests().filter(u"GET /store/packs/"_s);
    }

    // GET requests of chunks, in order.
    QStringList chunkRequests() const
    {
        return m_server.requests().filter(u"GET /store/chunks/"_s);
    }

    bool updatePacks = false;
    TreeIndex published;                  // the index published last
    QMap<QByteArray, QByteArray> frames;  // every chunk's frame by its hash
    QMap<QString, QByteArray> served;     // every file served, by its path on the server

private:
    TestHttpServer &m_server;
    ChunkingParameters m_chunking;
};
