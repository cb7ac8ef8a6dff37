#include "core/net/TransferEngine.h"

#include "core/net/TakeOver.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

TransferEngine::TransferEngine(Transport &transport, TransferSink &sink, Settings settings, QObject *parent)
    : QObject(parent)
    , m_transport(transport)
    , m_sink(sink)
    , m_settings(std::move(settings))
{
    connect(&m_transport, &Transport::sent, this, [this](quint64 request) {
        if (m_running.contains(request))
            m_watch->sent(request);
    });
    connect(&m_transport, &Transport::readable, this, [this](quint64 request) { arrived(request); });
    connect(&m_transport, &Transport::finished, this, &TransferEngine::finished);
}

TransferEngine::~TransferEngine()
{
    for (auto running = m_running.begin(); running != m_running.end();)
        release(running);
}

std::optional<FetchFailure> TransferEngine::run(SourcePool &pool, std::deque<TransferWork> work)
{
    QElapsedTimer clock;
    clock.start();
    begin(pool, std::move(work), [clock] { return clock.elapsed(); });
    LocalWait waiting;
    m_waiting = &waiting;
    if (m_ended)
        waiting.end();
    QTimer ticks;
    ticks.setInterval(1000);
    connect(&ticks, &QTimer::timeout, this, &TransferEngine::tick);
    ticks.start();
    // Once the program quits no later loop would run: nothing may go on.
    if (!waiting.wait())
        fail(FetchFailure::quitting());
    m_waiting = nullptr;
    for (auto running = m_running.begin(); running != m_running.end();)
        release(running);
    m_ended = true;
    return m_failure;
}

void TransferEngine::begin(SourcePool &pool, std::deque<TransferWork> work, Clock clock)
{
    m_pool = &pool;
    m_clock = std::move(clock);
    m_watch.emplace(RequestWatch::Timing{m_settings.readTimeoutMs, m_settings.lostAfterMs});
    m_work.clear();
    m_work.waiting() = std::move(work);
    m_wholeOnly.clear();
    m_replaced.clear();
    m_requests = 0;
    m_failure.reset();
    m_ended = false;
    pool.begin(m_clock());
    startMore();
}

void TransferEngine::tick()
{
    if (!m_ended)
        measured(m_pool->measure(busy().keys(), m_clock()));
}

void TransferEngine::cancel()
{
    if (!m_ended && (!m_work.idle() || !m_running.isEmpty()))
        fail(FetchFailure::cancelled());
}

void TransferEngine::resume()
{
    if (m_ended)
        return;
    if (m_failure)
        return endIfDone();
    for (const quint64 request : m_running.keys()) {
        if (m_running.contains(request) && m_transport.available(request) > 0)
            arrived(request);
    }
    startMore();
}

void TransferEngine::fail(const FetchFailure &failure)
{
    if (!m_failure)
        m_failure = failure;
    m_work.clear();
    for (auto running = m_running.begin(); running != m_running.end();)
        release(running);
    endIfDone();
}

void TransferEngine::startMore()
{
    if (m_ended || m_failure)
        return endIfDone();
    QList<int> places = m_pool->usable().mid(0, m_settings.mostPlaces);
    QHash<int, int> busyAt = busy();
    // The least busy first, so that work goes to a place that has none.
    std::stable_sort(places.begin(), places.end(),
                     [&busyAt](int one, int other) { return busyAt.value(one) < busyAt.value(other); });
    // Checks that hold bytes in memory count too, so memory stays within a few items more.
    qsizetype limit = 0;
    for (const int place : std::as_const(places))
        limit += atOnce(place);
    // One request at a time to each place in turn, so that each has its share from the start.
    for (bool started = true; started;) {
        started = false;
        for (const int place : std::as_const(places)) {
            if (m_running.size() >= limit || m_running.size() + m_sink.checking() >= limit + 2
                || busyAt.value(place) >= atOnce(place))
                continue;
            const std::optional<TransferWork> work = takeNext();
            if (!work)
                continue;
            start(*work, place);
            ++busyAt[place];
            started = true;
        }
    }
    // Places left with nothing to do share what is still coming.
    for (const int place : std::as_const(places)) {
        if (busyAt.value(place) == 0 && takeOver(place))
            ++busyAt[place];
    }
    endIfDone();
}

std::optional<TransferWork> TransferEngine::takeNext()
{
    std::deque<TransferWork> &waiting = m_work.waiting();
    for (auto work = waiting.begin(); work != waiting.end();) {
        if (m_replaced.contains(work->item)) {
            work = waiting.erase(work);
        } else if (!m_sink.mayStart(work->item)) {
            ++work;
        } else {
            const TransferWork taken = *work;
            waiting.erase(work);
            return taken;
        }
    }
    return std::nullopt;
}

bool TransferEngine::takeOver(int place)
{
    if (m_wholeOnly.contains(place))
        return false;
    // The span that would end last, at the speed of its place so far.
    Running *last = nullptr;
    double lastSeconds = 0;
    for (Running &running : m_running) {
        const qint64 left = running.work.end - running.at;
        if (!running.item.ranged || running.work.fromOne || left < 2 * running.item.leastSpan)
            continue;
        const double seconds = double(left) / std::max(m_pool->speed(running.place), 1.0);
        if (!last || seconds > lastSeconds) {
            last = &running;
            lastSeconds = seconds;
        }
    }
    if (!last)
        return false;
    const qint64 split = TakeOver::split(last->at, last->work.end, m_pool->speed(last->place), m_pool->speed(place),
                                         last->item.leastSpan, last->item.grain);
    if (split <= last->at)
        return false;
    TransferWork farEnd = last->work;
    farEnd.first = split;
    farEnd.attempt = 1;
    farEnd.answer = {};
    last->work.end = split;
    start(farEnd, place);
    return true;
}

void TransferEngine::start(const TransferWork &work, int place)
{
    const TransferSink::Item item = m_sink.item(work.item);
    Transport::Request request;
    request.place = place;
    request.url = m_pool->address(place) + item.path;
    request.ranged = item.ranged;
    request.first = work.first;
    request.end = work.end < item.size ? work.end : -1;
    request.pastCaches = work.answer.pastCaches;
    request.pipelined = m_settings.pipelined && m_settings.pipelined(place);
    // Never more than the span: a bigger answer is cut off at once.
    request.readBuffer = std::min(work.end - work.first + 1, m_settings.readBuffer);
    request.readTimeoutMs = m_settings.readTimeoutMs;
    m_sink.starting(work.item);
    const qint64 now = m_clock();
    const quint64 id = m_transport.get(request);
    ++m_requests;
    m_running.insert(id, {work, item, place, now, work.first});
    m_watch->made(id, place, now);
}

bool TransferEngine::arrived(quint64 request)
{
    auto found = m_running.find(request);
    if (found == m_running.end())
        return false;
    if (found->bodyAt < 0 && !headAccepted(found))
        return false;
    if (m_transport.head(request).body == RangeReply::Body::None) {
        // An error page: the end of the reply tells the error.
        char ignored[4096];
        while (m_transport.read(request, ignored, sizeof ignored) > 0) {
        }
        return true;
    }
    const bool ended = m_transport.isFinished(request);
    while (m_transport.available(request) > 0 && (ended || m_sink.hasRoom())) {
        const qint64 size = std::min(m_transport.available(request), m_settings.readPiece);
        QByteArray data = m_sink.buffer(size);
        data.resize(m_transport.read(request, data.data(), size));
        if (data.isEmpty())
            break;
        if (!take(found, std::move(data)))
            return false;
        // The sink may have ended the transfer as it took them.
        found = m_running.find(request);
        if (found == m_running.end())
            return false;
        // Cut short by a place that took over its far end, or the host sends on past it: this
        // request has brought its span.
        if (found->at == found->work.end && found->work.end < found->item.size) {
            m_sink.answered(found->place, m_transport.http2(request), found->work.item, m_clock() - found->madeMs);
            const Running done = release(found);
            m_sink.spanEnded(done.work.item);
            startMore();
            return false;
        }
    }
    return true;
}

bool TransferEngine::take(RunningAt found, QByteArray data)
{
    Running &running = *found;
    m_watch->brought(running.place, m_clock());
    const qint64 bodyAt = std::exchange(running.bodyAt, running.bodyAt + data.size());
    const qint64 skipped = std::clamp<qint64>(running.at - bodyAt, 0, data.size());
    const qint64 room = running.work.end - running.at;
    if (data.size() - skipped > room && running.work.end == running.item.size) {
        // Larger than the item: what this answer brought is none of it either.
        m_sink.discard(running.work.item, running.work.first, running.at);
        const Running lost = release(found);
        failed(lost.work, lost.place, m_sink.tooLarge(lost.work.item));
        return false;
    }
    const qint64 taken = std::min(data.size() - skipped, room);
    if (taken <= 0)
        return true;
    const qint64 at = running.at;
    running.at += taken;
    m_pool->served(running.place, taken);
    if (skipped > 0 || taken < data.size())
        data = data.sliced(skipped, taken);
    m_sink.write(running.work.item, at, std::move(data), running.place);
    return true;
}

bool TransferEngine::headAccepted(RunningAt at)
{
    const RangeReply head = m_transport.head(at.key());
    if (head.body == RangeReply::Body::None)
        return true;
    Running &running = *at;
    running.bodyAt = head.first;
    m_watch->answered(at.key(), m_transport.http2(at.key()), m_clock());
    const bool wholeFromStart = head.body == RangeReply::Body::Whole && running.at > 0;
    if (wholeFromStart && running.item.passOverWhole) {
        // A host that cannot send a part sends the whole item: what comes before the span is
        // passed over, and the host is given no spans to take over.
        m_wholeOnly.insert(running.place);
    } else if (!head.bringsFrom(running.at)) {
        // A whole file or another part is not what was asked for.
        const Running lost = release(at);
        failed(rest(lost), lost.place, m_sink.told(lost.work.item, FetchFailure::wrongPart()));
        return false;
    }
    return true;
}

void TransferEngine::finished(quint64 request)
{
    if (!arrived(request))
        return;
    auto found = m_running.find(request);
    const std::optional<FetchFailure> failure = m_transport.failure(request);
    const bool http2 = m_transport.http2(request);
    m_watch->answered(request, http2, m_clock());
    m_sink.answered(found->place, http2, found->work.item, m_clock() - found->madeMs);
    const Running ended = release(found, false);
    const TransferWork left = rest(ended);
    if (failure && failure->kind() == FetchFailure::Kind::Refused) {
        // Hosts count the requests they serve: one refused as its connection closed is none.
        // What is asked again goes over a new connection, as Qt would lose a request handed to
        // the closing one.
        --m_requests;
        m_transport.renew(request);
    }
    m_transport.end(request);
    // Every byte of its span came: what ended the reply after them does not matter.
    if (ended.spanCame()) {
        m_sink.spanEnded(left.item);
        return startMore();
    }
    if (!failure) {
        if (ended.item.ranged) // the body ended before its span did
            return failed(left, ended.place, m_sink.told(left.item, FetchFailure::closed()));
        m_sink.whole(left, ended.place, ended.at);
        return startMore();
    }
    // Over HTTP/2 every request shares the connection that hangs: the others go on at once on
    // new connections, this one as its failure says.
    if (failure->kind() == FetchFailure::Kind::TimedOut)
        askFirst(reconnect(ended.place));
    if (failure->isMissing() && m_sink.replaceFailed(left.item))
        return startMore();
    failed(left, ended.place, m_sink.told(left.item, *failure));
}

void TransferEngine::failed(const TransferWork &work, int place, const FetchFailure &failure)
{
    if (m_failure)
        return endIfDone();
    const auto withdrawn = [this](int dropped) { askFirst(withdraw(dropped)); };
    if (!m_work.failed(*m_pool, place, failure, work, withdrawn)) {
        // What a place cannot serve the sink may ask for otherwise.
        if (!failure.endsTheRun() && m_sink.replaceFailed(work.item))
            return startMore();
        return fail(failure);
    }
    startMore();
}

void TransferEngine::damaged(TransferWork work, const QSet<int> &senders, const FetchFailure &failure)
{
    if (m_ended || m_failure)
        return endIfDone();
    // Sent by one place alone, the bytes name the place that altered them.
    if (senders.size() == 1 && !senders.contains(-1))
        return failed(work, *senders.cbegin(), failure);
    // Which of its places sent them is not known: one sends it all again, and answers for it,
    // past any cache that may hold the damaged copy.
    work.fromOne = true;
    work.answer.pastCaches = true;
    m_work.waiting().push_front(work);
    startMore();
}

void TransferEngine::replace(int item, const QList<TransferWork> &instead)
{
    m_replaced.insert(item);
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->work.item == item)
            release(running);
        else
            ++running;
    }
    askFirst(instead);
}

TransferWork TransferEngine::rest(const Running &running) const
{
    TransferWork work = running.work;
    // A whole item comes whole or not at all.
    if (running.item.ranged)
        work.first = running.at;
    return work;
}

TransferEngine::Running TransferEngine::release(RunningAt &at, bool endRequest)
{
    const quint64 request = at.key();
    const Running running = *at;
    at = m_running.erase(at);
    m_watch->ended(request);
    if (endRequest)
        m_transport.end(request);
    return running;
}

QList<TransferWork> TransferEngine::withdraw(int place)
{
    QList<TransferWork> left;
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->place != place) {
            ++running;
            continue;
        }
        const Running withdrawn = release(running);
        if (withdrawn.spanCame())
            m_sink.spanEnded(withdrawn.work.item);
        else
            left.append(rest(withdrawn));
    }
    return left;
}

void TransferEngine::askFirst(const QList<TransferWork> &work)
{
    for (auto each = work.crbegin(); each != work.crend(); ++each)
        m_work.waiting().push_front(*each);
}

QList<TransferWork> TransferEngine::reconnect(int place)
{
    const QList<TransferWork> left = withdraw(place);
    m_transport.drop(place);
    return left;
}

void TransferEngine::measured(const QList<int> &tooSlow)
{
    for (const int slow : tooSlow)
        askFirst(withdraw(slow));
    const qint64 now = m_clock();
    // Qt's own time-out of a request may never start: one queued behind a connection that
    // hangs waits for ever.
    for (const int place : m_watch->stalled(now)) {
        for (const TransferWork &work : reconnect(place))
            failed(work, place, m_sink.told(work.item, FetchFailure::timedOut(false)));
    }
    askLostAgain();
    for (const auto &[place, seconds] : m_watch->silences(now))
        emit silent(QUrl(m_pool->address(place)).authority(), seconds);
    startMore();
}

void TransferEngine::askLostAgain()
{
    const QList<quint64> lost = m_watch->takeLost(m_clock());
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (!lost.contains(running.key())) {
            ++running;
            continue;
        }
        // The host never saw it: no request to count. Asked again on the connection that lost
        // it, it is lost again while that closes.
        --m_requests;
        m_transport.renew(running.key());
        m_work.waiting().push_front(rest(release(running)));
    }
}

QHash<int, int> TransferEngine::busy() const
{
    QHash<int, int> busy;
    for (const Running &running : std::as_const(m_running))
        ++busy[running.place];
    return busy;
}

int TransferEngine::atOnce(int place) const
{
    return m_settings.atOnce ? m_settings.atOnce(place) : 1;
}

void TransferEngine::endIfDone()
{
    if (m_ended || !m_running.isEmpty() || m_sink.pending() > 0 || m_work.pausing() > 0)
        return;
    if (!m_failure && !m_work.waiting().empty())
        return;
    m_ended = true;
    if (m_waiting)
        m_waiting->end();
}
