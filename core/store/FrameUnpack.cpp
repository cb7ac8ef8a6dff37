/*
 * Lets a chunk into the cache only after its unpacked bytes gave the SHA-256 it is named by. Bytes
 * that do not unpack or do not match come back as damaged, a failed write as failure, and the two
 * are never set together.
 */
#include "core/store/FrameUnpack.h"

#include "core/store/Zstd.h"
#include "core/trust/Sha256.h"

namespace FrameUnpack {

namespace {

bool matches(QByteArrayView bytes, const QByteArray &hash)
{
    Sha256 digest;
    digest.addData(bytes);
    return digest.result() == hash;
}

} // namespace

Result chunk(const ChunkRef &chunk, const ChunkCache &cache, QByteArrayView frame)
{
    const std::optional<QByteArray> bytes = Zstd::decompress(frame, chunk.size);
    if (!bytes || !matches(*bytes, chunk.hash))
        return {{}, true};
    return {cache.store(chunk.hash, *bytes)};
}

Result pack(const PackToFetch &pack, const ChunkCache &cache, QByteArrayView frame)
{
    if (!matches(frame, pack.pack.hash))
        return {{}, true};
    QList<qint32> sizes;
    for (const ChunkRef &chunk : pack.pack.chunks)
        sizes.append(chunk.size);
    Result result;
    const bool whole = Zstd::decompressPieces(frame, sizes, [&](qsizetype index, QByteArrayView bytes) {
        const ChunkRef &chunk = pack.pack.chunks[index];
        // True goes on to the next piece: an unwanted one is neither hashed nor stored.
        if (!pack.wanted.contains(chunk.hash))
            return true;
        if (!matches(bytes, chunk.hash))
            return false;
        // A failed write ends the unpacking; nothing here takes back the chunks stored before it.
        result.failure = cache.store(chunk.hash, bytes);
        return !result.failure;
    });
    // The frame matched the hash the signed index gives it: only a release made wrong fails here.
    result.damaged = !whole && !result.failure;
    return result;
}

} // namespace FrameUnpack
