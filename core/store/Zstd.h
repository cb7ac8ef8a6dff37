#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

// zstd frames in memory: chunks and packs of the store, and the tree index.
namespace Zstd {

// One frame holding `data`, with its size written in the frame header.
QByteArray compress(QByteArrayView data, int level = 3);

// The window of a pack's frame: 32 MiB, so that it finds what its chunks share across files, as
// 7-Zip's solid archive does. Unpacking it takes that much memory.
constexpr int PackWindowLog = 25;

// One frame holding `data`, looking back PackWindowLog for long matches.
QByteArray compressPack(QByteArrayView data, int level);

// The largest frame compress() makes of `size` bytes, to bound a stored size before reading it.
qint64 maximumFrameSize(qint64 size);

// The size the header of the frame `frame` declares: nothing when it declares none or is no
// frame. Only a claim, to be bounded by the caller before it asks decompress() for that size.
std::optional<qint64> declaredSize(QByteArrayView frame);

// The data of the single frame `frame`, which must be exactly `size` bytes: nothing when the
// frame is damaged, holds more or fewer bytes, or is followed by anything. Never inflates beyond
// `size` bytes, whatever the frame header claims.
std::optional<QByteArray> decompress(QByteArrayView frame, qint64 size);

// The data of the single frame `frame`, handed to `take` in pieces of `sizes`, in order; `take`
// stops the reading by returning false. True once every piece was taken and the frame ends
// there; false when `take` stopped, or the frame is damaged, holds more or fewer bytes, or is
// followed by anything. Memory stays within a piece and the frame's window, which may be at
// most twice a pack's.
bool decompressPieces(QByteArrayView frame, const QList<qint32> &sizes,
                      const std::function<bool(qsizetype index, QByteArrayView piece)> &take);

} // namespace Zstd
