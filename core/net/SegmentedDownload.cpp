#include "core/net/SegmentedDownload.h"

#include "core/Wait.h"
#include "core/net/AbandonReply.h"
#include "core/net/FetchRequest.h"
#include "core/net/Mirrors.h"
#include "core/net/ResumableDownload.h"
#include "core/net/WriteBehind.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 readAhead = 1 << 20;
// Without pieces, a take-over splits no less: below this the running request finishes sooner
// than a new one starts.
constexpr qint64 smallestTakeOver = 64 << 10;
constexpr qint64 smallestSegment = 1 << 20;
constexpr qint64 largestSegment = 8 << 20;

// "bytes 100-199/1000": the first byte, -1 when the header says otherwise.
qint64 rangeStart(const QByteArray &value)
{
    const QByteArray range = value.trimmed();
    if (!range.startsWith("bytes "))
        return -1;
    bool ok = false;
    const qint64 first = range.mid(6, range.indexOf('-') - 6).toLongLong(&ok);
    return ok ? first : -1;
}

qint64 roundUp(qint64 value, qint64 step)
{
    return (value + step - 1) / step * step;
}

// Whether the bytes [first, end) of `path` have the SHA-256 `expected`.
bool hasHash(const QString &path, qint64 first, qint64 end, const QByteArray &expected)
{
    QFile part(path);
    if (!part.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !part.seek(first))
        return false;
    const QByteArray bytes = part.read(end - first);
    if (bytes.size() != end - first)
        return false;
    Sha256 hash;
    hash.addData(bytes);
    return hash.result() == expected;
}

} // namespace

// Hashes the part from its start as far as it is complete, on a thread of its own, while the
// rest arrives: the complete file then needs only its last bytes hashed.
class SegmentedDownload::PrefixHasher
{
public:
    explicit PrefixHasher(const QString &path)
        : m_thread([this, path] { run(path); })
    {
    }
    ~PrefixHasher() { end(true); }

    // The part holds every byte before `complete`, written through to the system.
    void advance(qint64 complete)
    {
        {
            std::lock_guard lock(m_mutex);
            m_complete = std::max(m_complete, complete);
        }
        m_changed.notify_one();
    }
    // The hash of the first `size` bytes, once they are complete; empty when the part could not
    // be read. Waits for the thread.
    QByteArray finish(qint64 size)
    {
        advance(size);
        end(false);
        return m_result;
    }

private:
    void end(bool stop)
    {
        {
            std::lock_guard lock(m_mutex);
            (stop ? m_stopped : m_finishing) = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run(const QString &path)
    {
        // Unbuffered: a read-ahead would keep bytes of the file not written yet.
        QFile part(path);
        if (!part.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        Sha256 hash;
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (qint64 hashed = 0;;) {
            qint64 until = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopped || m_finishing || m_complete > hashed; });
                if (m_stopped || (m_finishing && m_complete == hashed))
                    break;
                until = m_complete;
            }
            while (hashed < until) {
                const qint64 read = part.read(buffer.data(), std::min<qint64>(buffer.size(), until - hashed));
                if (read <= 0)
                    return;
                hash.addData(QByteArrayView(buffer.constData(), read));
                hashed += read;
            }
        }
        m_result = hash.result();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_complete = 0;
    bool m_finishing = false;
    bool m_stopped = false;
    QByteArray m_result;
    std::thread m_thread; // last: it uses the members above
};

SegmentedDownload::SegmentedDownload(Mirrors &mirrors, QObject *parent)
    : QObject(parent)
    , m_mirrors(mirrors)
    , m_network(new QNetworkAccessManager(this))
    , m_measure(new QTimer(this))
{
    m_measure->setInterval(1000);
    connect(m_measure, &QTimer::timeout, this, &SegmentedDownload::measure);
    // Reading a piece back from the page cache and hashing it takes a core at most.
    m_checkers.setMaxThreadCount(1);
}

SegmentedDownload::~SegmentedDownload()
{
    abortAll();
    m_checkers.waitForDone();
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
    const QString hex = QString::fromLatin1(sha256.toHex());
    m_target = target;
    m_pieces = pieces && pieces->fileSize == size ? pieces : std::nullopt;
    const qint64 pieceSize = m_pieces ? m_pieces->pieceSize : 0;
    m_segmentSize = segmentSize(size, pieceSize);
    m_smallestTakeOver = m_pieces ? pieceSize : smallestTakeOver;
    m_pool.emplace(m_mirrors, url, Policy);
    m_spans.clear();
    m_pausing = 0;
    m_writing = 0;
    m_failure.reset();
    m_ended = false;
    m_cancelled = false;
    ++m_run;
    m_pieceStates = QList<PieceState>(m_pieces ? m_pieces->count() : 0, PieceState::Missing);
    m_servedPiece.clear();
    m_pieceAttempts.clear();
    m_goodPieces = 0;
    m_checking = 0;

    const PartRecord held = PartRecord::load(target);
    const qint64 partLength = QFileInfo(partPath).size();
    m_record = {};
    m_record.url = url;
    m_record.sha256 = hex;
    m_record.size = size;
    m_record.segmented = true;
    if (!held.describes(url, size, hex) || !QFileInfo::exists(partPath))
        PartRecord::discard(target);
    else if (held.segmented)
        m_record.done = held.done;
    else if (partLength > 0)
        m_record.done.append({0, std::min(partLength, size)}); // a download from one place: its prefix

    // Unbuffered: every byte written is the system's at once, for the hashers to read.
    QFile part(partPath);
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered)
        || (part.size() < size && !part.resize(size)))
        throw FetchFailure::cannotWrite(partPath, part.errorString());
    PrefixHasher hasher(partPath);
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
    m_hasher = &hasher;
    const auto forget = qScopeGuard([this] {
        m_part = nullptr;
        m_writer = nullptr;
        m_hasher = nullptr;
        m_checkers.waitForDone();
    });
    saveRecord();

    qint64 from = 0;
    m_present = 0;
    for (const auto &[first, end] : std::as_const(m_record.done)) {
        for (qint64 at = from; at < first; at += m_segmentSize)
            m_spans.push_back({at, std::min(first, at + m_segmentSize)});
        from = end;
        m_present += end - first;
    }
    for (qint64 at = from; at < size; at += m_segmentSize)
        m_spans.push_back({at, std::min(size, at + m_segmentSize)});
    emit progress(m_present);
    // What an earlier run left is checked like what arrives.
    for (const auto &[first, end] : QList(m_record.done))
        checkPieces(first, end);
    advanceHasher();

    LocalWait waiting;
    m_waiting = &waiting;
    m_clock.start();
    m_pool->begin(0);
    m_measure->start();
    startMore();
    // The application quitting ends the wait at once; the part stays for the next start.
    if (!waiting.wait())
        finish(FetchFailure::quitting());
    m_measure->stop();
    m_waiting = nullptr;
    abortAll();
    writer.finish();
    if (!m_failure && !writer.failure().isEmpty())
        m_failure = FetchFailure(FetchFailure::Kind::Local, writer.failure());
    if (m_cancelled) {
        part.close();
        PartRecord::discard(target);
        throw FetchFailure::cancelled();
    }
    const bool flushed = part.flush();
    part.close();
    if (m_failure || !flushed) {
        m_checkers.waitForDone();
        saveRecord();
        if (m_failure && m_failure->kind() == FetchFailure::Kind::Damaged)
            PartRecord::discard(target);
        throw m_failure ? *m_failure : FetchFailure::cannotWrite(partPath, part.errorString());
    }

    // The last bytes hashed: not on the calling thread, which paints the window.
    QByteArray hash;
    waitOffThread([&] { hash = hasher.finish(size); });
    if (hash != sha256) {
        PartRecord::discard(target);
        throw FetchFailure::damaged(u"sent a damaged file"_s, ResumableDownload::damagedText());
    }
    QFile::remove(target);
    if (!QFile::rename(partPath, target))
        throw FetchFailure(FetchFailure::Kind::Local,
                           u"Cannot replace \"%1\"."_s.arg(QDir::toNativeSeparators(target)));
    QFile::remove(PartRecord::recordPath(target));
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
    QList<int> busy;
    for (const Request &request : std::as_const(m_running))
        busy.append(request.place);
    const QList<int> usable = m_pool->usable().mid(0, MostPlaces);
    for (const int place : usable) {
        if (busy.contains(place))
            continue;
        if (!m_spans.empty()) {
            const Span span = m_spans.front();
            m_spans.pop_front();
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
    if (m_pieces)
        split = std::min(roundUp(split, m_pieces->pieceSize), span.end - m_smallestTakeOver);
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
        FetchRequest::range(m_pool->address(place), span.first, span.end, {}, ReadTimeout));
    reply->setReadBufferSize(readAhead);
    m_running.insert(reply, {place, span});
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
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        request.partial = status == 206 && rangeStart(reply->rawHeader("Content-Range")) == request.span.first;
        if (!request.partial) {
            // An error page is no part of ours, and its end tells the error; a whole file or
            // another part is not what was asked for.
            if (status == 206 || status == 200) {
                const Request lost = request;
                m_running.remove(reply);
                abandonReply(reply, this);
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
        request.span.first += wanted;
        QFile *part = m_part;
        ++m_writing;
        m_writer->post(
            std::move(data),
            [part, at](const QByteArray &piece) {
                return part->seek(at) && part->write(piece) == piece.size()
                           ? QString()
                           : FetchFailure::cannotWrite(part->fileName(), part->errorString()).message();
            },
            [this, place, at, wanted] { written(place, at, at + wanted); });
    }
    // Shortened by a take-over: the rest is another place's now.
    if (request.span.first >= request.span.end) {
        m_running.remove(reply);
        abandonReply(reply, this);
        startMore();
    }
}

void SegmentedDownload::finished(QNetworkReply *reply)
{
    received(reply);
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return;
    const Request request = *found;
    m_running.remove(reply);
    reply->deleteLater();
    failed(request.place, request.span, FetchFailure::ofReply(*reply));
}

void SegmentedDownload::failed(int place, Span span, const FetchFailure &failure)
{
    if (m_ended)
        return;
    const SourcePool::Next next = m_pool->failed(place, failure, span.attempt);
    switch (next.action) {
    case SourcePool::Next::Action::GiveUp:
        return finish(failure);
    case SourcePool::Next::Action::Switch:
        withdraw(place);
        m_spans.push_front(span);
        break;
    case SourcePool::Next::Action::Retry:
        ++span.attempt;
        ++m_pausing;
        QTimer::singleShot(next.pauseMs, this, [this, span, run = m_run] {
            if (run != m_run)
                return;
            --m_pausing;
            m_spans.push_front(span);
            startMore();
        });
        break;
    }
    startMore();
}

void SegmentedDownload::withdraw(int place)
{
    if (m_pool->usable().contains(place))
        return;
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->place != place) {
            ++running;
            continue;
        }
        m_spans.push_front(running->span);
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
    }
}

void SegmentedDownload::measure()
{
    QList<int> busy;
    for (const Request &request : std::as_const(m_running))
        busy.append(request.place);
    for (const int slow : m_pool->measure(busy, m_clock.elapsed()))
        withdraw(slow);
    if (m_sinceSaved.isValid() && m_sinceSaved.elapsed() >= 2000)
        saveRecord();
    startMore();
}

void SegmentedDownload::written(int place, qint64 first, qint64 end)
{
    --m_writing;
    // Only what has been written counts as there, for the record, the checks and the hasher.
    addDone(first, end);
    if (m_pieces) {
        for (qsizetype piece = m_pieces->pieceAt(first); piece <= m_pieces->pieceAt(end - 1); ++piece)
            m_servedPiece[piece].insert(place);
    }
    checkPieces(first, end);
    advanceHasher();
    emit progress(m_present);
    endIfDone();
}

void SegmentedDownload::checkPieces(qint64 first, qint64 end)
{
    if (!m_pieces || first >= end || m_ended)
        return;
    for (qsizetype piece = m_pieces->pieceAt(first); piece <= m_pieces->pieceAt(end - 1); ++piece) {
        const auto [pieceFirst, pieceEnd] = m_pieces->range(piece);
        const bool whole = std::any_of(m_record.done.cbegin(), m_record.done.cend(), [&](const auto &range) {
            return range.first <= pieceFirst && pieceEnd <= range.second;
        });
        if (!whole || m_pieceStates[piece] != PieceState::Missing)
            continue;
        m_pieceStates[piece] = PieceState::Checking;
        ++m_checking;
        const QString path = PartRecord::partPath(m_target);
        const QByteArray expected = m_pieces->hashes[piece];
        m_checkers.start([this, path, piece, pieceFirst, pieceEnd, expected, run = m_run] {
            const bool good = hasHash(path, pieceFirst, pieceEnd, expected);
            QMetaObject::invokeMethod(this, [this, run, piece, good] { pieceChecked(run, piece, good); },
                                      Qt::QueuedConnection);
        });
    }
}

void SegmentedDownload::pieceChecked(int run, qsizetype piece, bool good)
{
    if (run != m_run)
        return;
    --m_checking;
    if (good) {
        m_pieceStates[piece] = PieceState::Good;
        while (m_goodPieces < m_pieceStates.size() && m_pieceStates[m_goodPieces] == PieceState::Good)
            ++m_goodPieces;
        advanceHasher();
        return endIfDone();
    }
    m_pieceStates[piece] = PieceState::Missing;
    const auto [first, end] = m_pieces->range(piece);
    removeDone(first, end);
    emit progress(m_present);
    Span again{first, end, 1};
    // Sent by one place alone, the piece names the place that altered it; held from an earlier
    // run, or joined from two places, it is only fetched again.
    const QSet<int> senders = m_servedPiece.take(piece);
    if (senders.size() == 1) {
        const int sender = *senders.cbegin();
        if (m_pool->drop(sender, u"sent a damaged piece"_s)) {
            withdraw(sender);
        } else if (++m_pieceAttempts[piece] >= Policy.damagedAttempts) {
            return finish(FetchFailure::damaged(u"sent a damaged piece"_s, ResumableDownload::damagedText()));
        }
    }
    m_spans.push_front(again);
    startMore();
}

void SegmentedDownload::addDone(qint64 first, qint64 end)
{
    m_present += end - first;
    QList<PartRecord::Range> &done = m_record.done;
    // Most bytes continue a range already there.
    for (auto &range : done) {
        if (range.second == first) {
            range.second = end;
            const auto next = std::find_if(done.begin(), done.end(),
                                           [&](const auto &other) { return other.first == end; });
            if (next != done.end()) {
                range.second = next->second;
                done.erase(next);
            }
            return;
        }
    }
    done.append({first, end});
    std::sort(done.begin(), done.end());
}

void SegmentedDownload::removeDone(qint64 first, qint64 end)
{
    QList<PartRecord::Range> kept;
    for (const auto &[from, to] : std::as_const(m_record.done)) {
        if (to <= first || from >= end) {
            kept.append({from, to});
            continue;
        }
        m_present -= std::min(to, end) - std::max(from, first);
        if (from < first)
            kept.append({from, first});
        if (to > end)
            kept.append({end, to});
    }
    m_record.done = kept;
}

void SegmentedDownload::advanceHasher()
{
    const QList<PartRecord::Range> &done = m_record.done;
    if (!m_hasher || done.isEmpty() || done.first().first != 0)
        return;
    // With pieces, only checked bytes: a damaged piece is fetched again before it is hashed.
    const qint64 complete = m_pieces ? std::min(done.first().second,
                                                m_goodPieces == 0 ? 0 : m_pieces->range(m_goodPieces - 1).second)
                                     : done.first().second;
    m_hasher->advance(complete);
}

void SegmentedDownload::saveRecord()
{
    // The record names only ranges whose writes have ended, unbuffered: what the part holds.
    m_record.save(m_target);
    m_sinceSaved.start();
}

void SegmentedDownload::endIfDone()
{
    if (m_running.isEmpty() && m_spans.empty() && m_pausing == 0 && m_writing == 0 && m_checking == 0)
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
    if (m_waiting)
        m_waiting->end();
}

void SegmentedDownload::abortAll()
{
    const QList<QNetworkReply *> replies = m_running.keys();
    m_running.clear();
    for (QNetworkReply *reply : replies)
        abandonReply(reply, this);
}
