/*
 * Verifies a part file piece by piece while it is still being filled. arrived() starts a check for
 * a piece that the done ranges now cover, the worker thread reads and hashes it, and a queued call
 * brings the verdict back to ended(). The worker touches no member, so states and counters need no
 * lock as long as arrived() is called on the object's own thread.
 */
#include "core/net/PieceChecks.h"

#include "core/trust/Sha256.h"

#include <QFile>

#include <algorithm>

namespace {

// Whether the bytes [first, end) of `path` have the SHA-256 `expected`.
bool hasHash(const QString &path, qint64 first, qint64 end, const QByteArray &expected)
{
    QFile part(path);
    if (!part.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !part.seek(first))
        return false;
    const QByteArray bytes = part.read(end - first);
    return bytes.size() == end - first && Sha256::matches(bytes, expected);
}

} // namespace

PieceChecks::PieceChecks(const PieceList &pieces, const QString &partPath, QObject *parent)
    : QObject(parent)
    , m_pieces(pieces)
    , m_partPath(partPath)
    , m_states(pieces.count(), State::Missing)
{
    // Hashing a piece read back from the cache takes a core at most.
    m_threads.setMaxThreadCount(1);
}

PieceChecks::~PieceChecks()
{
    // The worker still posts its result through `this`, so it has to finish before the object
    // goes.
    m_threads.waitForDone();
}

void PieceChecks::arrived(qint64 first, qint64 end, const QList<PartRecord::Range> &done)
{
    if (first >= end)
        return;
    // `end` is exclusive, so the last byte is end - 1: with pieces of 100 bytes, 150-300 touches
    // pieces 1 and 2, not 3.
    for (qsizetype piece = m_pieces.pieceAt(first); piece <= m_pieces.pieceAt(end - 1); ++piece) {
        const auto [pieceFirst, pieceEnd] = m_pieces.range(piece);
        const bool whole = std::any_of(done.cbegin(), done.cend(), [&](const PartRecord::Range &range) {
            return range.first <= pieceFirst && pieceEnd <= range.second;
        });
        if (!whole || m_states[piece] != State::Missing)
            continue;
        m_states[piece] = State::Checking;
        ++m_running;
        m_threads.start([this, piece, pieceFirst, pieceEnd, expected = m_pieces.hashes[piece],
                         path = m_partPath] {
            const bool good = hasHash(path, pieceFirst, pieceEnd, expected);
            // Queued to this object: dropped with it when the download has ended.
            QMetaObject::invokeMethod(this, [this, piece, good] { ended(piece, good); },
                                      Qt::QueuedConnection);
        });
    }
}

qint64 PieceChecks::checkedPrefix() const
{
    return m_goodPrefix == 0 ? 0 : m_pieces.range(m_goodPrefix - 1).second;
}

void PieceChecks::ended(qsizetype piece, bool good)
{
    --m_running;
    m_states[piece] = good ? State::Good : State::Missing;
    // Pieces may pass out of order: with 1 and 2 already good, a good 0 moves the prefix to 3 at
    // once.
    while (m_goodPrefix < m_states.size() && m_states[m_goodPrefix] == State::Good)
        ++m_goodPrefix;
    // Emitted last, so that a slot sees running() and checkedPrefix() up to date.
    emit checked(piece, good);
}
