#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// zstd frames in memory: chunks of the store and the tree index.
namespace Zstd {

// One frame holding `data`, with its size written in the frame header.
QByteArray compress(QByteArrayView data, int level = 3);

// The largest frame compress() makes of `size` bytes, to bound a stored size before reading it.
qint64 maximumFrameSize(qint64 size);

// The size the header of the frame `frame` declares: nothing when it declares none or is no
// frame. Only a claim, to be bounded by the caller before it asks decompress() for that size.
std::optional<qint64> declaredSize(QByteArrayView frame);

// The data of the single frame `frame`, which must be exactly `size` bytes: nothing when the
// frame is damaged, holds more or fewer bytes, or is followed by anything. Never inflates beyond
// `size` bytes, whatever the frame header claims.
std::optional<QByteArray> decompress(QByteArrayView frame, qint64 size);

} // namespace Zstd
