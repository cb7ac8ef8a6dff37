#include "core/net/SegmentedDownload.h"

#include "core/Wait.h"
#include "core/fs/SystemText.h"
#include "core/net/AbandonReply.h"
#include "core/net/FetchRequest.h"
#include "core/net/Mirrors.h"
#include "core/net/PieceChecks.h"
#include "core/net/PoolRound.h"
#include "core/net/PrefixHasher.h"
#include "core/net/RangeReply.h"
#include "core/net/ResumableDownload.h"
#include "core/net/WriteBehind.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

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
    , m_network(new QNetworkAccessManager(this))
{
    FetchFailure::keepCertificateRefusals(*m_network);
}

SegmentedDownload::~SegmentedDownload()
{
    abortAll();
}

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
    m_smallestTakeOver = checked ? pieces->pieceSize : smallestTakeOver;
    m_pool.emplace(m_mirrors, url, Policy);
    m_checks.reset();
    m_servedPiece.clear();
    m_pieceAttempts.clear();
    m_failure.reset();
    m_ended = false;
    m_cancelled = false;
    resume(url, size, QString::fromLatin1(sha256.toHex()));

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
    m_watch.emplace(RequestWatch::Timing{ReadTimeout, FetchDefaults::lostAfterMs});
    std::optional<FetchFailure> failure = fetchSpans(part);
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

void SegmentedDownload::resume(const QString &url, qint64 size, const QString &sha256)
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

    m_work.clear();
    std::deque<Span> &spans = m_work.waiting();
    qint64 from = 0;
    m_present = 0;
    for (const auto &[first, end] : std::as_const(m_record.done)) {
        for (qint64 at = from; at < first; at += m_segmentSize)
            spans.push_back({at, std::min(first, at + m_segmentSize)});
        from = end;
        m_present += end - first;
    }
    for (qint64 at = from; at < size; at += m_segmentSize)
        spans.push_back({at, std::min(size, at + m_segmentSize)});
    emit progress(m_present);
}

std::optional<FetchFailure> SegmentedDownload::fetchSpans(QFile &part)
{
    // The parts are written off this thread, which paints the window.
    WriteBehind writer;
    connect(&writer, &WriteBehind::written, this, [this] {
        if (const QString failed = m_writer->failure(); !failed.isEmpty())
            return finish(FetchFailure(FetchFailure::Kind::Local, failed));
        // Room again: what the replies hold is taken.
        const QList<QNetworkReply *> replies = m_running.keys();
        for (QNetworkReply *reply : replies) {
            if (m_running.contains(reply) && reply->bytesAvailable() > 0)
                received(reply);
        }
    });
    m_part = &part;
    m_writer = &writer;
    m_writing = 0;
    m_clock.start();
    const auto forget = qScopeGuard([this] {
        m_part = nullptr;
        m_writer = nullptr;
    });
    saveRecord();

    PoolRound round(*m_pool, [this] { return busyPlaces(); },
                    [this](const QList<int> &tooSlow) { measured(tooSlow); });
    m_round = &round;
    startMore();
    // The application quitting ends the wait at once; the part stays for the next start.
    if (!round.wait())
        finish(FetchFailure::quitting());
    m_round = nullptr;
    abortAll();
    writer.finish();
    if (!m_failure && !writer.failure().isEmpty())
        m_failure = FetchFailure(FetchFailure::Kind::Local, writer.failure());
    return m_failure;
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
    finish(FetchFailure::cancelled());
}

void SegmentedDownload::startMore()
{
    if (m_ended)
        return;
    const QList<int> busy = busyPlaces();
    const QList<int> usable = m_pool->usable().mid(0, MostPlaces);
    for (const int place : usable) {
        if (busy.contains(place))
            continue;
        if (!m_work.waiting().empty()) {
            const Span span = m_work.waiting().front();
            m_work.waiting().pop_front();
            start(place, span);
        } else if (!takeOver(place)) {
            break;
        }
    }
    endIfDone();
}

bool SegmentedDownload::takeOver(int place)
{
    // The request that would finish last, at its place's speed, gives up its far end.
    const double ownSpeed = std::max(m_pool->speed(place), 1.0);
    QNetworkReply *slowest = nullptr;
    double latest = 0;
    for (auto running = m_running.cbegin(); running != m_running.cend(); ++running) {
        const double left = double(running->span.end - running->span.first);
        const double seconds = left / std::max(m_pool->speed(running->place), 1.0);
        if (left >= 2 * m_smallestTakeOver && seconds > latest) {
            latest = seconds;
            slowest = running.key();
        }
    }
    if (!slowest)
        return false;
    Span &span = m_running[slowest].span;
    const double theirs = std::max(m_pool->speed(m_running[slowest].place), 1.0);
    // Split so that both ends are reached at about the same time; with pieces, between two of
    // them, so that each piece comes from one place and a damaged one names its sender.
    const qint64 left = span.end - span.first;
    const qint64 kept = std::clamp<qint64>(qint64(double(left) * theirs / (theirs + ownSpeed)),
                                           m_smallestTakeOver, left - m_smallestTakeOver);
    qint64 split = span.first + kept;
    if (m_checks)
        split = std::min(roundUp(split, m_checks->pieces().pieceSize), span.end - m_smallestTakeOver);
    if (split <= span.first)
        return false;
    const qint64 end = span.end;
    span.end = split;
    start(place, {split, end});
    return true;
}

void SegmentedDownload::start(int place, const Span &span)
{
    QNetworkReply *reply = m_network->get(
        FetchRequest::range(m_pool->address(place), span.first, span.end, {}, ReadTimeout,
                            FetchRequest::fixedContent(span.answer.pastCaches)));
    reply->setReadBufferSize(readAhead);
    m_running.insert(reply, {place, span, ++m_made});
    m_watch->made(m_made, place, m_clock.elapsed());
    connect(reply, &QNetworkReply::requestSent, this, [this, id = m_made] { m_watch->sent(id); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { received(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void SegmentedDownload::received(QNetworkReply *reply)
{
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return;
    Request &request = *found;
    if (!request.answered) {
        request.answered = true;
        m_watch->answered(request.id, reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool(),
                          m_clock.elapsed());
        const RangeReply head = RangeReply::read(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                                 reply->rawHeader("Content-Range"));
        request.partial = head.body == RangeReply::Body::Part && head.bringsFrom(request.span.first);
        if (!request.partial) {
            // An error page is no part of ours, and its end tells the error; a whole file or
            // another part is not what was asked for.
            if (head.body != RangeReply::Body::None) {
                const Request lost = release(reply);
                failed(lost.place, lost.span, FetchFailure::wrongPart());
            }
            return;
        }
    }
    if (!request.partial) {
        reply->readAll();
        return;
    }
    // A reply that has ended holds no more than its read buffer.
    while (reply->bytesAvailable() > 0 && (reply->isFinished() || !m_writer->full())) {
        QByteArray data = m_writer->read(*reply, readAhead);
        const qint64 wanted = std::min<qint64>(data.size(), request.span.end - request.span.first);
        if (wanted <= 0)
            break;
        data.truncate(wanted);
        const qint64 at = request.span.first;
        const int place = request.place;
        m_pool->served(place, wanted);
        m_watch->brought(place, m_clock.elapsed());
        request.span.first += wanted;
        QFile *part = m_part;
        ++m_writing;
        m_writer->post(
            std::move(data),
            [part, at](const QByteArray &piece) {
                const std::optional<FileFailure> failed =
                    part->seek(at) ? writeWhole(*part, piece) : FileFailure::of(FileFailure::Action::Write, *part);
                return failed ? FetchFailure::cannotWrite(*failed).message() : QString();
            },
            [this, place, at, wanted] { written(place, at, at + wanted); });
    }
    // Shortened by a take-over: the rest is another place's now.
    if (request.span.first >= request.span.end) {
        release(reply);
        startMore();
    }
}

void SegmentedDownload::finished(QNetworkReply *reply)
{
    received(reply);
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return;
    const Request request = release(reply, false);
    reply->deleteLater();
    failed(request.place, request.span, FetchFailure::ofReply(*reply));
}

void SegmentedDownload::failed(int place, const Span &span, const FetchFailure &failure)
{
    if (m_ended)
        return;
    if (!m_work.failed(*m_pool, place, failure, span, [this](int dropped) { withdraw(dropped); }))
        return finish(failure);
    startMore();
}

SegmentedDownload::Request SegmentedDownload::release(QNetworkReply *reply, bool abandon)
{
    const Request request = m_running.take(reply);
    m_watch->ended(request.id);
    if (abandon)
        abandonReply(reply, this);
    return request;
}

void SegmentedDownload::withdraw(int place)
{
    if (m_pool->usable().contains(place))
        return;
    for (QNetworkReply *reply : m_running.keys()) {
        if (m_running[reply].place == place)
            m_work.waiting().push_front(release(reply).span);
    }
}

QList<int> SegmentedDownload::busyPlaces() const
{
    QList<int> busy;
    for (const Request &request : std::as_const(m_running))
        busy.append(request.place);
    return busy;
}

void SegmentedDownload::measured(const QList<int> &tooSlow)
{
    for (const int slow : tooSlow)
        withdraw(slow);
    const qint64 now = m_clock.elapsed();
    const QList<quint64> lost = m_watch->takeLost(now);
    for (QNetworkReply *reply : m_running.keys()) {
        if (lost.contains(m_running[reply].id))
            m_work.waiting().push_front(release(reply).span);
    }
    for (const auto &[place, seconds] : m_watch->silences(now))
        emit silent(QUrl(m_pool->address(place)).authority(), seconds);
    if (m_sinceSaved.isValid() && m_sinceSaved.elapsed() >= 2000)
        saveRecord();
    startMore();
}

void SegmentedDownload::written(int place, qint64 first, qint64 end)
{
    --m_writing;
    // Only what has been written counts as there, for the record, the checks and the hasher.
    m_record.addDone(first, end);
    m_present += end - first;
    if (m_checks && !m_ended) {
        const PieceList &pieces = m_checks->pieces();
        for (qsizetype piece = pieces.pieceAt(first); piece <= pieces.pieceAt(end - 1); ++piece)
            m_servedPiece[piece].insert(place);
        m_checks->arrived(first, end, m_record.done);
    }
    advanceHasher();
    emit progress(m_present);
    endIfDone();
}

void SegmentedDownload::pieceChecked(qsizetype piece, bool good)
{
    if (good) {
        advanceHasher();
        return endIfDone();
    }
    const auto [first, end] = m_checks->pieces().range(piece);
    m_present -= m_record.removeDone(first, end);
    emit progress(m_present);
    // Sent by one place alone, the piece names the place that altered it; held from an earlier
    // run, or joined from two places, it is only fetched again.
    const QSet<int> senders = m_servedPiece.take(piece);
    if (senders.size() == 1 && !senders.contains(earlierRun)) {
        const int sender = *senders.cbegin();
        if (m_pool->drop(sender, u"sent a damaged piece"_s)) {
            withdraw(sender);
        } else if (++m_pieceAttempts[piece] >= Policy.damagedAttempts) {
            return finish(FetchFailure::damaged(u"sent a damaged piece"_s, ResumableDownload::damagedText()));
        }
    }
    m_work.waiting().push_front({first, end});
    startMore();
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

void SegmentedDownload::endIfDone()
{
    if (m_running.isEmpty() && m_work.idle() && m_writing == 0
        && (!m_checks || m_checks->running() == 0))
        finish();
}

void SegmentedDownload::finish(const std::optional<FetchFailure> &failure)
{
    if (m_ended)
        return;
    m_ended = true;
    if (!m_failure)
        m_failure = failure;
    abortAll();
    if (m_round)
        m_round->end();
}

void SegmentedDownload::abortAll()
{
    for (QNetworkReply *reply : m_running.keys())
        release(reply);
}
