#pragma once

#include "core/store/ChunkCache.h"
#include "core/store/SyncPlan.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// Unpacks a frame a store served into the chunk cache, each chunk checked against its hash
// first: a chunk's own frame, or a pack's, whose frame is checked against the pack's hash and
// of which only the wanted chunks are kept. Runs on any thread.
namespace FrameUnpack {

struct Result
{
    std::optional<FileFailure> failure; // why a chunk could not be written; none when none failed
    bool damaged = false;               // the bytes do not match their hash
};

Result chunk(const ChunkRef &chunk, const ChunkCache &cache, QByteArrayView frame);
Result pack(const PackToFetch &pack, const ChunkCache &cache, QByteArrayView frame);

} // namespace FrameUnpack
