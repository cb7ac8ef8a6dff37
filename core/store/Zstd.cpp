#include "core/store/Zstd.h"

#include "core/Exception.h"

#include <QtEndian>

#include <zstd.h>

#include <limits>
#include <memory>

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

QByteArray compressPack(QByteArrayView data, int level)
{
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context)
        throw Exception(u"zstd could not compress: out of memory"_s);
    QByteArray frame(qsizetype(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    size_t written = 0;
    for (const auto &[parameter, value] : {std::pair{ZSTD_c_compressionLevel, level},
                                           {ZSTD_c_windowLog, PackWindowLog},
                                           {ZSTD_c_enableLongDistanceMatching, 1}}) {
        if (!ZSTD_isError(written))
            written = ZSTD_CCtx_setParameter(context.get(), parameter, value);
    }
    if (!ZSTD_isError(written))
        written = ZSTD_compress2(context.get(), frame.data(), size_t(frame.size()), data.data(),
                                 size_t(data.size()));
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

bool decompressPieces(QByteArrayView frame, const QList<qint32> &sizes,
                      const std::function<bool(qsizetype index, QByteArrayView piece)> &take)
{
    if (!isDataFrame(frame)
        || ZSTD_findFrameCompressedSize(frame.data(), size_t(frame.size())) != size_t(frame.size()))
        return false;
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, PackWindowLog + 1)))
        return false;
    ZSTD_inBuffer input{frame.data(), size_t(frame.size()), 0};
    QByteArray piece;
    size_t left = 1; // what the frame holds beyond the output so far, as far as zstd knows
    for (qsizetype index = 0; index < sizes.size(); ++index) {
        if (sizes[index] < 0)
            return false;
        piece.resize(sizes[index]);
        ZSTD_outBuffer output{piece.data(), size_t(piece.size()), 0};
        while (output.pos < output.size) {
            const size_t before = input.pos;
            left = ZSTD_decompressStream(context.get(), &output, &input);
            // Ended, or nothing more to read: the frame holds fewer bytes than the pieces.
            if (ZSTD_isError(left) || (left == 0 && output.pos < output.size)
                || (input.pos == before && input.pos == input.size && output.pos < output.size))
                return false;
        }
        if (!take(index, piece))
            return false;
    }
    // Nothing may follow the last piece: the frame must end here.
    char extra = 0;
    while (left != 0) {
        ZSTD_outBuffer output{&extra, 1, 0};
        const size_t before = input.pos;
        left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left) || output.pos != 0 || (left != 0 && input.pos == before))
            return false;
    }
    return input.pos == input.size;
}

} // namespace Zstd
