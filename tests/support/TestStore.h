#pragma once

#include "core/store/StoreLayout.h"
#include "core/store/StoreWriter.h"
#include "core/store/TreeIndex.h"
#include "core/store/Zstd.h"
#include "core/text/Manifest.h"
#include "core/trust/Sha256.h"
#include "tests/support/TestHttpServer.h"

#include <QBuffer>
#include <QMap>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;

// A file store built the way a release builds one. On the test server, it has small chunks so
// that small files have several, and its chunks and indexes can be withdrawn or altered to play
// a faulty store. In a folder, it is what varn-release leaves there.
class TestStore
{
public:
    explicit TestStore(TestHttpServer &server) : m_server(&server)
    {
        m_chunking.minimum = 64;
        m_chunking.average = 256;
        m_chunking.maximum = 1024;
    }

    // With the release's own chunking.
    explicit TestStore(const QString &folder) : m_folderPath(folder), m_folder(std::in_place, folder) {}

    // Publishes version `version` holding `files` (paths under the sourcemods folder, their
    // bytes), dropping `removed`, marking `kept`; the manifest's tree for it. With `packBytes`,
    // its chunks are in packs of at most that many bytes too, and with updatePacks set, those
    // the index published before lacks are in update packs as well.
    TreeRelease publish(const QString &version, const QMap<QString, QByteArray> &files,
                        const QStringList &removed = {}, const QStringList &kept = {},
                        qint64 packBytes = 0)
    {
        StoreWriter writer(m_sink, [&files](const QString &path) -> std::unique_ptr<QIODevice> {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(files.value(path));
            buffer->open(QIODevice::ReadOnly);
            return buffer;
        }, 3);
        TreeIndex index;
        index.version = version;
        index.chunking = m_chunking;
        index.removed = removed;
        for (auto file = files.begin(); file != files.end(); ++file) {
            TreeFile entry;
            entry.path = file.key();
            entry.keep = kept.contains(file.key());
            index.files.append(entry);
        }
        writer.storeFiles(index.files, m_chunking);
        if (packBytes > 0) {
            index.packs = writer.storePacks(firstChunks(index.files), index.files, packBytes);
            if (updatePacks && !published.version.isEmpty())
                index.updatePacks = writer.storePacks(addedSince(index.files, published), index.files, packBytes);
        }
        return publishIndex(index);
    }

    // Publishes `index` as it stands (a test may have damaged it).
    TreeRelease publishIndex(const TreeIndex &index)
    {
        published = index;
        return publishIndexBytes(index.version, Zstd::compress(TreeIndexFormat::write(index)));
    }

    TreeRelease publishIndexBytes(const QString &version, const QByteArray &compressed)
    {
        TreeRelease tree;
        tree.version = version;
        tree.sha256 = Sha256::of(compressed);
        const QString path = StoreLayout::treePath(tree.sha256);
        m_sink.store(path, tree.sha256, compressed);
        tree.store = m_server ? m_server->url(u"/store/"_s) : QUrl::fromLocalFile(m_folderPath + u'/').toString();
        tree.index = tree.store + path;
        tree.size = compressed.size();
        return tree;
    }

    static QString chunkPath(const QByteArray &hash)
    {
        return u"/store/"_s + StoreLayout::chunkPath(hash);
    }

    static QString packPath(const QByteArray &hash)
    {
        return u"/store/"_s + StoreLayout::packPath(hash);
    }

    // GET requests of packs, in order.
    QStringList packRequests() const
    {
        return m_server->requests().filter(u"GET /store/packs/"_s);
    }

    // GET requests of chunks, in order.
    QStringList chunkRequests() const
    {
        return m_server->requests().filter(u"GET /store/chunks/"_s);
    }

    bool updatePacks = false;
    TreeIndex published;                  // the index published last
    QMap<QByteArray, QByteArray> frames;  // every chunk's frame by its hash
    QMap<QString, QByteArray> served;     // every file stored, by its path on the server

private:
    // Serves or stores in the folder what the store's writer writes, and keeps it for the tests
    // to alter.
    class Sink : public StoreWriter::Sink
    {
    public:
        explicit Sink(TestStore &store) : m_store(store) {}

        std::optional<qint64> storedSize(const QString &path) override
        {
            const std::lock_guard lock(m_lock);
            const auto served = m_store.served.constFind(u"/store/"_s + path);
            return served == m_store.served.cend() ? std::nullopt : std::optional<qint64>(served->size());
        }

        void store(const QString &path, const QByteArray &hash, const QByteArray &frame) override
        {
            const std::lock_guard lock(m_lock);
            if (path.startsWith(u"chunks/"_s))
                m_store.frames.insert(hash, frame);
            if (m_store.m_server)
                m_store.m_server->serve(u"/store/"_s + path, frame);
            if (m_store.m_folder)
                m_store.m_folder->store(path, hash, frame);
            m_store.served.insert(u"/store/"_s + path, frame);
        }

    private:
        TestStore &m_store;
        std::mutex m_lock; // the writer stores on several threads at once
    };

    TestHttpServer *m_server = nullptr;
    QString m_folderPath;
    std::optional<StoreWriter::Folder> m_folder;
    ChunkingParameters m_chunking;
    Sink m_sink{*this};
};
