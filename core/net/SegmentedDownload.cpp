#include "core/net/SegmentedDownload.h"

#include "core/Wait.h"
#include "core/fs/SystemText.h"
#include "core/net/Mirrors.h"
#include "core/net/PieceChecks.h"
#include "core/net/PrefixHasher.h"
#include "core/net/ResumableDownload.h"
#include "core/net/WriteBehind.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Bytes a request may hold, and bytes written at a time.
constexpr qint64 readAhead = 1 << 20;
// Without pieces, a take-over splits no less: below this the running request finishes sooner
// than a new one starts.
constexpr qint64 smallestTakeOver = 64 << 10;
constexpr qint64 smallestSegment = 1 << 20;
constexpr qint64 largestSegment = 8 << 20;
// Stands for the run that wrote what a part held when this one began, among the senders of a
// piece.
constexpr int earlierRun = -1;

qint64 roundUp(qint64 value, qint64 step)
{
    return (value + step - 1) / step * step;
}

} // namespace

SegmentedDownload::SegmentedDownload(Mirrors &mirrors, QObject *parent)
    : QObject(parent)
    , m_mirrors(mirrors)
{
}

SegmentedDownload::~SegmentedDownload() = default;

qint64 SegmentedDownload::segmentSize(qint64 fileSize, qint64 pieceSize)
{
    const qint64 eighth = std::clamp<qint64>(fileSize / 8, smallestSegment, largestSegment);
    return pieceSize > 0 ? roundUp(eighth, pieceSize) : eighth;
}

void SegmentedDownload::run(const QString &url, const QString &target, qint64 size,
                            const QByteArray &sha256, const std::optional<PieceList> &pieces)
{
    const QString partPath = PartRecord::partPath(target);
    m_target = target;
    const bool checked = pieces && pieces->fileSize == size;
    m_segmentSize = segmentSize(size, checked ? pieces->pieceSize : 0);
    m_leastSpan = checked ? pieces->pieceSize : smallestTakeOver;
    m_pool.emplace(m_mirrors, url, Policy);
    m_checks.reset();
    m_servedPiece.clear();
    m_pieceAttempts.clear();
    m_cancelled = false;
    std::deque<TransferWork> spans = resume(url, size, QString::fromLatin1(sha256.toHex()));

    // Unbuffered: every byte written is the system's at once, for the hashers to read.
    QFile part(partPath);
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered)
        || (part.size() < size && !part.resize(size)))
        throw FetchFailure::cannotWrite(partPath, part.errorString());
    PrefixHasher hasher(partPath);
    m_hasher = &hasher;
    const auto forget = qScopeGuard([this] {
        m_hasher = nullptr;
        m_checks.reset();
    });
    if (checked) {
        m_checks = std::make_unique<PieceChecks>(*pieces, partPath);
        connect(m_checks.get(), &PieceChecks::checked, this, &SegmentedDownload::pieceChecked);
        // What an earlier run left is checked like what arrives; a piece partly held names no
        // place when it fails, whoever sends the rest.
        for (const auto &[first, end] : QList(m_record.done)) {
            for (qsizetype piece = pieces->pieceAt(first); piece <= pieces->pieceAt(end - 1); ++piece)
                m_servedPiece[piece].insert(earlierRun);
            m_checks->arrived(first, end, m_record.done);
        }
    }
    advanceHasher();
    std::optional<FetchFailure> failure = fetchSpans(part, std::move(spans));
    if (m_cancelled) {
        part.close();
        PartRecord::discard(target);
        throw FetchFailure::cancelled();
    }
    const bool flushed = part.flush();
    part.close();
    if (!failure && !flushed)
        failure = FetchFailure::cannotWrite(partPath, part.errorString());
    if (failure) {
        m_checks.reset();
        saveRecord();
        if (failure->kind() == FetchFailure::Kind::Damaged)
            PartRecord::discard(target);
        throw *failure;
    }
    complete(hasher, size, sha256);
}

std::deque<TransferWork> SegmentedDownload::resume(const QString &url, qint64 size, const QString &sha256)
{
    const PartRecord held = PartRecord::load(m_target);
    const qint64 partLength = QFileInfo(PartRecord::partPath(m_target)).size();
    m_record = {};
    m_record.url = url;
    m_record.sha256 = sha256;
    m_record.size = size;
    m_record.segmented = true;
    if (!held.describes(url, size, sha256) || !QFileInfo::exists(PartRecord::partPath(m_target)))
        PartRecord::discard(m_target);
    else if (held.segmented)
        m_record.done = held.done;
    else if (partLength > 0)
        m_record.done.append({0, std::min(partLength, size)}); // a download from one place: its prefix

    std::deque<TransferWork> spans;
    qint64 from = 0;
    m_present = 0;
    for (const auto &[first, end] : std::as_const(m_record.done)) {
        for (qint64 at = from; at < first; at += m_segmentSize)
            spans.push_back({0, at, std::min(first, at + m_segmentSize)});
        from = end;
        m_present += end - first;
    }
    for (qint64 at = from; at < size; at += m_segmentSize)
        spans.push_back({0, at, std::min(size, at + m_segmentSize)});
    emit progress(m_present);
    return spans;
}

std::optional<FetchFailure> SegmentedDownload::fetchSpans(QFile &part, std::deque<TransferWork> spans)
{
    TransferEngine engine(m_transport, *this, {.readTimeoutMs = ReadTimeout, .mostPlaces = MostPlaces,
                                               .readBuffer = readAhead, .readPiece = readAhead});
    connect(&engine, &TransferEngine::silent, this, &SegmentedDownload::silent);
    // The parts are written off this thread, which paints the window.
    WriteBehind writer;
    connect(&writer, &WriteBehind::written, this, [this] {
        if (const QString failed = m_writer->failure(); !failed.isEmpty())
            return m_engine->fail(FetchFailure(FetchFailure::Kind::Local, failed));
        // Room again: what the replies hold is taken.
        m_engine->resume();
    });
    m_part = &part;
    m_writer = &writer;
    m_engine = &engine;
    m_writing = 0;
    const auto forget = qScopeGuard([this] {
        m_part = nullptr;
        m_writer = nullptr;
        m_engine = nullptr;
    });
    saveRecord();
    std::optional<FetchFailure> failure = engine.run(*m_pool, std::move(spans));
    writer.finish();
    if (!failure && !writer.failure().isEmpty())
        failure = FetchFailure(FetchFailure::Kind::Local, writer.failure());
    return failure;
}

void SegmentedDownload::complete(PrefixHasher &hasher, qint64 size, const QByteArray &sha256)
{
    const QString partPath = PartRecord::partPath(m_target);
    // The last bytes hashed: not on the calling thread, which paints the window.
    QByteArray hash;
    waitOffThread([&] { hash = hasher.finish(size); });
    if (hash != sha256) {
        PartRecord::discard(m_target);
        throw FetchFailure::damaged(u"sent a damaged file"_s, ResumableDownload::damagedText());
    }
    QFile::remove(m_target);
    if (!QFile::rename(partPath, m_target))
        throw FetchFailure(FetchFailure::Kind::Local,
                           u"Cannot replace \"%1\"."_s.arg(QDir::toNativeSeparators(m_target)));
    QFile::remove(PartRecord::recordPath(m_target));
}

void SegmentedDownload::cancel()
{
    m_cancelled = true;
    if (m_engine)
        m_engine->cancel();
}

TransferSink::Item SegmentedDownload::item(int) const
{
    const qint64 grain = m_checks ? m_checks->pieces().pieceSize : 1;
    return {.path = {}, .size = m_record.size, .ranged = true, .leastSpan = m_leastSpan, .grain = grain};
}

bool SegmentedDownload::hasRoom() const
{
    return !m_writer->full();
}

QByteArray SegmentedDownload::buffer(qsizetype size)
{
    return m_writer->spare(size);
}

void SegmentedDownload::write(int, qint64 at, QByteArray bytes, int place)
{
    const qint64 end = at + bytes.size();
    QFile *part = m_part;
    ++m_writing;
    m_writer->post(
        std::move(bytes),
        [part, at](const QByteArray &piece) {
            const std::optional<FileFailure> failed =
                part->seek(at) ? writeWhole(*part, piece) : FileFailure::of(FileFailure::Action::Write, *part);
            return failed ? FetchFailure::cannotWrite(*failed).message() : QString();
        },
        [this, place, at, end] { written(place, at, end); });
}

FetchFailure SegmentedDownload::tooLarge(int) const
{
    return FetchFailure::damaged(u"sent a damaged file"_s, ResumableDownload::damagedText());
}

int SegmentedDownload::pending() const
{
    return m_writing + (m_checks ? m_checks->running() : 0);
}

void SegmentedDownload::written(int place, qint64 first, qint64 end)
{
    --m_writing;
    // Only what has been written counts as there, for the record, the checks and the hasher.
    m_record.addDone(first, end);
    m_present += end - first;
    if (m_checks && !m_engine->failure()) {
        const PieceList &pieces = m_checks->pieces();
        for (qsizetype piece = pieces.pieceAt(first); piece <= pieces.pieceAt(end - 1); ++piece)
            m_servedPiece[piece].insert(place);
        m_checks->arrived(first, end, m_record.done);
    }
    advanceHasher();
    emit progress(m_present);
    if (m_sinceSaved.elapsed() >= 2000)
        saveRecord();
    m_engine->resume();
}

void SegmentedDownload::pieceChecked(qsizetype piece, bool good)
{
    if (!m_engine)
        return; // the run has ended
    if (good) {
        advanceHasher();
        return m_engine->resume();
    }
    const auto [first, end] = m_checks->pieces().range(piece);
    m_present -= m_record.removeDone(first, end);
    emit progress(m_present);
    // Sent by one place alone, the piece names the place that altered it; held from an earlier
    // run, or joined from two places, it is only fetched again. The last place left sends it
    // once more.
    const QSet<int> senders = m_servedPiece.take(piece);
    const bool lastPlace = senders.size() == 1 && m_pool->usable() == QList<int>{*senders.cbegin()};
    const int attempt = lastPlace ? ++m_pieceAttempts[piece] : 1;
    m_engine->damaged({0, first, end, attempt}, senders,
                      FetchFailure::damaged(u"sent a damaged piece"_s, ResumableDownload::damagedText()));
}

void SegmentedDownload::advanceHasher()
{
    const QList<PartRecord::Range> &done = m_record.done;
    if (!m_hasher || done.isEmpty() || done.first().first != 0)
        return;
    // With pieces, only checked bytes: a damaged piece is fetched again before it is hashed.
    m_hasher->advance(m_checks ? std::min(done.first().second, m_checks->checkedPrefix())
                               : done.first().second);
}

void SegmentedDownload::saveRecord()
{
    // The record names only ranges whose writes have ended, unbuffered: what the part holds.
    m_record.save(m_target);
    m_sinceSaved.start();
}
