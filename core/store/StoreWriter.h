#pragma once

#include "core/store/TreeIndex.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Writes a tree into a chunk store: each file cut into content-defined chunks, each chunk a zstd
// frame named by its SHA-256, runs of them as packs, and the tree's index. The release builder
// writes into the store's folder; the tests' store serves what it writes.
class StoreWriter
{
public:
    // Where the store's files go, by their path in the store (StoreLayout's).
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // The stored size of the chunk or pack at `path` when the store holds it already: it is
        // not written again.
        virtual std::optional<qint64> storedSize(const QString &path) = 0;
        // Stores the zstd frame of a chunk or pack, named `hash`, at `path`, whole or not at all.
        // Called on several threads at once. Throws Exception when it cannot.
        virtual void store(const QString &path, const QByteArray &hash, const QByteArray &frame) = 0;
    };

    // A store's folder: chunks written under their final name only once complete, so that a
    // release that fails leaves only such chunks behind, which nothing names and nothing harms.
    class Folder : public Sink
    {
    public:
        explicit Folder(const QString &store) : m_store(store) {}
        std::optional<qint64> storedSize(const QString &path) override;
        void store(const QString &path, const QByteArray &hash, const QByteArray &frame) override;

    private:
        QString m_store;
    };

    // The bytes of the tree's file `path` ("varngame/..."), opened for reading; throws
    // FileFailure when it cannot be opened.
    using Source = std::function<std::unique_ptr<QIODevice>(const QString &path)>;

    // `level`: zstd's level for every frame.
    StoreWriter(Sink &sink, Source source, int level);

    // Cuts each file into chunks with `chunking`, on every core, stores those the store lacks,
    // and fills in the files' sizes, hashes and chunks. Returns how many chunks were new.
    int storeFiles(QList<TreeFile> &files, const ChunkingParameters &chunking);

    // Compresses `chunks` (of firstChunks(files), or a part of it in its order) as packs of at
    // most `mostBytes` before compression, cut as packRuns() cuts them, and stores those the store
    // lacks. The chunks are read from the files again and checked against their hashes: a file
    // that changed since it was cut throws FileFailure.
    QList<ChunkPack> storePacks(const QList<FirstChunk> &chunks, const QList<TreeFile> &files, qint64 mostBytes);

    // A tree index as the store publishes it: one zstd frame, named by its SHA-256.
    struct IndexFrame
    {
        QByteArray frame;
        QByteArray hash;
        QString path; // StoreLayout's
    };
    IndexFrame indexFrame(const TreeIndex &index) const;

private:
    class NewChunks;
    int storeFile(TreeFile &file, const ChunkingParameters &chunking, NewChunks &newChunks);
    QByteArray runBytes(const QList<FirstChunk> &run, const QList<TreeFile> &files);

    Sink &m_sink;
    Source m_source;
    int m_level;
};
