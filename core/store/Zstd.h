#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// zstd frames in memory: chunks of the store and the tree index.
namespace Zstd {

// One frame holding `data`, with its size written in the frame header.
QByteArray compress(QByteArrayView data, int level = 3);

// The data of the single frame `frame`, which must be exactly `size` bytes: nothing when the
// frame is damaged, holds more or fewer bytes, or is followed by anything. Never inflates beyond
// `size` bytes, whatever the frame header claims.
std::optional<QByteArray> decompress(QByteArrayView frame, qint64 size);

} // namespace Zstd
