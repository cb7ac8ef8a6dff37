#include "core/store/Chunker.h"

#include "core/trust/Sha256.h"

#include <QIODevice>

#include <array>
#include <bit>

namespace {

// splitmix64 from a fixed seed: 256 well-mixed numbers that anyone can regenerate. Changing the
// seed or the mixing would move every cut and orphan every chunk of every store.
constexpr std::array<quint64, 256> makeGearTable()
{
    std::array<quint64, 256> table{};
    quint64 state = 0x5661726E47656172ULL; // "VarnGear"
    for (quint64 &entry : table) {
        state += 0x9E3779B97F4A7C15ULL;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        entry = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<quint64, 256> gear = makeGearTable();

// The gear hash shifts left, so its high bits mix the most bytes (the top one the last 64): a
// mask of the top `bits` bits matches with a chance of 2^-bits, decided by the bytes just read.
constexpr quint64 topBits(int bits)
{
    return ~quint64(0) << (64 - bits);
}

constexpr qint32 largestMaximum = 16 * 1024 * 1024;
constexpr qint64 blockSize = 1024 * 1024;

} // namespace

bool ChunkingParameters::valid() const
{
    return 64 <= minimum && minimum <= average && average <= maximum && maximum <= largestMaximum
           && std::has_single_bit(quint32(average));
}

Chunker::Chunker(const ChunkingParameters &parameters)
    : m_parameters(parameters)
{
    Q_ASSERT(parameters.valid());
    // Normalised chunking: two bits harder before the average, two easier after it, so that
    // sizes gather around the average instead of spreading out to the bounds.
    const int bits = std::countr_zero(quint32(parameters.average));
    m_smallMask = topBits(bits + 2);
    m_largeMask = topBits(bits - 2);
}

qsizetype Chunker::nextCut(QByteArrayView data, bool atEnd) const
{
    const qsizetype limit = std::min<qsizetype>(data.size(), m_parameters.maximum);
    const qsizetype normal = std::min<qsizetype>(limit, m_parameters.average);
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    quint64 hash = 0;
    qsizetype i = m_parameters.minimum;
    for (; i < normal; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & m_smallMask))
            return i + 1;
    }
    for (; i < limit; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & m_largeMask))
            return i + 1;
    }
    if (data.size() >= m_parameters.maximum)
        return m_parameters.maximum;
    return atEnd ? data.size() : 0;
}

std::optional<ScannedFile> scanChunks(
    QIODevice &device, const ChunkingParameters &parameters,
    const std::function<void(QByteArrayView bytes, const QByteArray &hash)> &onChunk)
{
    const Chunker chunker(parameters);
    ScannedFile scanned;
    QByteArray buffer;
    qsizetype start = 0; // of the bytes not cut yet
    bool atEnd = false;
    Sha256 hash;
    for (;;) {
        // A cut looks at most `maximum` bytes ahead: with that many in view, it is final.
        while (!atEnd && buffer.size() - start < parameters.maximum) {
            buffer.remove(0, start);
            start = 0;
            const qsizetype filled = buffer.size();
            buffer.resize(filled + blockSize);
            const qint64 read = device.read(buffer.data() + filled, blockSize);
            if (read < 0 || (read == 0 && !device.atEnd()))
                return std::nullopt;
            buffer.resize(filled + read);
            atEnd = read == 0;
        }
        const QByteArrayView rest = QByteArrayView(buffer).sliced(start);
        const qsizetype cut = chunker.nextCut(rest, atEnd);
        if (cut == 0)
            return scanned;
        const QByteArrayView bytes = rest.first(cut);
        hash.reset();
        hash.addData(bytes);
        const QByteArray digest = hash.result();
        if (onChunk)
            onChunk(bytes, digest);
        scanned.chunks.append({digest, qint32(cut), 0});
        scanned.size += cut;
        start += cut;
    }
}
