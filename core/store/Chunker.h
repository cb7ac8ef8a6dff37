#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <functional>
#include <optional>

class QIODevice;

// Content-defined chunking with FastCDC's gear hash and normalised cut points: a cut depends
// only on the bytes just before it, so an insertion moves only the cuts near it. The gear table
// is fixed for all time; a store and its clients must cut alike.
struct ChunkingParameters
{
    qint32 minimum = 16 * 1024;
    qint32 average = 64 * 1024;
    qint32 maximum = 256 * 1024;

    // 64 <= minimum <= average <= maximum <= 16 MiB, average a power of two
    bool valid() const;
    bool operator==(const ChunkingParameters &) const = default;
};

// One chunk of a file: the SHA-256 of its bytes, its length, and the length of its zstd frame in
// the store (0 where no store is meant, as for the files on this disk).
struct ChunkRef
{
    QByteArray hash;
    qint32 size = 0;
    qint32 storedSize = 0;
    bool operator==(const ChunkRef &) const = default;
};

class Chunker
{
public:
    explicit Chunker(const ChunkingParameters &parameters);

    // The length of the chunk that starts `data`. When `data` is shorter than the maximum and
    // holds no cut, 0 unless `atEnd` (then all of it): call again with more bytes. The answer
    // does not depend on how the bytes were read.
    qsizetype nextCut(QByteArrayView data, bool atEnd) const;

private:
    ChunkingParameters m_parameters;
    quint64 m_smallMask;  // harder to match: used before the average size
    quint64 m_largeMask;  // easier to match: used after it
};

// A file read to its end and cut into chunks.
struct ScannedFile
{
    qint64 size = 0;
    QList<ChunkRef> chunks;
};

// Reads `device` to its end in blocks and cuts it. `onChunk`, when given, sees every chunk's
// bytes and hash in order. Nothing when reading fails. Memory stays within a few blocks.
std::optional<ScannedFile> scanChunks(
    QIODevice &device, const ChunkingParameters &parameters,
    const std::function<void(QByteArrayView bytes, const QByteArray &hash)> &onChunk = {});
