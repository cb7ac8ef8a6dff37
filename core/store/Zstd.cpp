#include "core/store/Zstd.h"

#include "core/Exception.h"

#include <QtEndian>

#include <zstd.h>

#include <limits>

using namespace Qt::StringLiterals;

namespace Zstd {

namespace {

// A skippable frame would decompress to nothing and pass for an empty chunk: only a data frame,
// which starts with this number, is one.
bool isDataFrame(QByteArrayView frame)
{
    return frame.size() >= 4 && qFromLittleEndian<quint32>(frame.data()) == ZSTD_MAGICNUMBER;
}

} // namespace

QByteArray compress(QByteArrayView data, int level)
{
    QByteArray frame(qsizetype(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress(frame.data(), size_t(frame.size()), data.data(),
                                         size_t(data.size()), level);
    // With room for the bound, only a lack of memory or a level out of range fail.
    if (ZSTD_isError(written))
        throw Exception(u"zstd could not compress: "_s + QString::fromLatin1(ZSTD_getErrorName(written)));
    frame.truncate(qsizetype(written));
    return frame;
}

qint64 maximumFrameSize(qint64 size)
{
    return qint64(ZSTD_compressBound(size_t(size)));
}

std::optional<qint64> declaredSize(QByteArrayView frame)
{
    if (!isDataFrame(frame))
        return std::nullopt;
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), size_t(frame.size()));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR
        || size > static_cast<unsigned long long>(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return qint64(size);
}

std::optional<QByteArray> decompress(QByteArrayView frame, qint64 size)
{
    if (size < 0 || !isDataFrame(frame)
        || ZSTD_findFrameCompressedSize(frame.data(), size_t(frame.size())) != size_t(frame.size()))
        return std::nullopt;
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), size_t(frame.size()));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != static_cast<unsigned long long>(size))
        return std::nullopt;
    // One pass straight into the caller's size: a frame holding more stops at the end of it with
    // an error, and no window beyond it is ever allocated.
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    char none = 0;
    const size_t written = ZSTD_decompress(size ? data.data() : &none, size_t(size), frame.data(),
                                           size_t(frame.size()));
    if (ZSTD_isError(written) || written != size_t(size))
        return std::nullopt;
    return data;
}

} // namespace Zstd
