#include "core/store/ChunkFetcher.h"

#include "core/Wait.h"
#include "core/net/AbandonReply.h"
#include "core/net/FetchRequest.h"
#include "core/net/PoolRound.h"
#include "core/net/RangeReply.h"
#include "core/store/FrameUnpack.h"
#include "core/store/StoreLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThreadPool>
#include <QUrl>

using namespace Qt::StringLiterals;

QString ChunkFetcher::kindOf(const Job &job)
{
    return job.pack ? u"pack"_s : u"chunk"_s;
}

QString ChunkFetcher::named(const Job &job)
{
    const QByteArray &hash = job.pack ? job.pack->pack.hash : job.chunk.hash;
    return kindOf(job) + u' ' + QString::fromLatin1(hash.toHex());
}

FetchFailure ChunkFetcher::couldNotFetch(const Job &job, const FetchFailure &failure)
{
    return failure.retold(u"the %1 could not be fetched: %2"_s.arg(named(job), failure.message()));
}

qint64 ChunkFetcher::storedSize(const Job &job)
{
    return job.pack ? job.pack->pack.storedSize : job.chunk.storedSize;
}

ChunkFetcher::ChunkFetcher(const QString &store, const ChunkCache &cache, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_cache(cache)
{
    m_packUnpacker.setMaxThreadCount(1);
}

ChunkFetcher::~ChunkFetcher()
{
    cancel();
    // The workers post their results to this object: none may still be running when it goes.
    QThreadPool::globalInstance()->waitForDone();
    m_packUnpacker.waitForDone();
}

std::optional<FetchFailure> ChunkFetcher::fetch(const QList<ChunkRef> &chunks,
                                                const QList<PackToFetch> &packs)
{
    m_work.clear();
    for (const PackToFetch &pack : packs)
        m_work.waiting().push_back({{}, std::make_shared<PackFrame>(pack), 0, pack.pack.storedSize});
    for (const ChunkRef &chunk : chunks)
        m_work.waiting().push_back({chunk, nullptr, 0, chunk.storedSize});
    m_heldPacks = 0;
    m_wholeOnly.clear();
    m_failure.reset();
    m_received = 0;
    m_requests = 0;
    m_ended = false;
    m_clock.start();
    m_watch.emplace(RequestWatch::Timing{ReadTimeout, LostAfter});
    // What the places' answers showed holds for the fetches after.
    if (!m_atOnce)
        m_atOnce.emplace(RequestsAtOnce::Settings{Parallel, DistantMs, SlowAnswersOfDistant, ParallelPipelined,
                                                  ParallelOverHttp2});
    if (m_work.waiting().empty())
        return std::nullopt;
    m_pool.emplace(m_mirrors ? *m_mirrors : m_lone, m_store, Policy);
    PoolRound round(*m_pool, [this] { return busyPlaces(); },
                    [this](const QList<int> &tooSlow) { measured(tooSlow); });
    m_round = &round;
    startNext();
    // Once the application quits no later loop would run: nothing may go on writing.
    if (!round.wait())
        fail(FetchFailure::quitting());
    m_round = nullptr;
    cancel();
    QThreadPool::globalInstance()->waitForDone();
    m_packUnpacker.waitForDone();
    // The workers' last results, delivered now so that none arrives in a later fetch().
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return m_failure;
}

void ChunkFetcher::cancel()
{
    if (!m_failure && (!m_work.idle() || !m_running.isEmpty()))
        m_failure = FetchFailure::cancelled();
    m_work.clear();
    for (auto running = m_running.begin(); running != m_running.end();)
        release(running);
    end();
}

void ChunkFetcher::startNext()
{
    if (!m_pool)
        return end();
    QList<int> places = m_pool->usable();
    QHash<int, int> busy;
    for (const Running &running : std::as_const(m_running))
        ++busy[running.place];
    // The least busy first, so that a pack goes to a place that has none.
    std::stable_sort(places.begin(), places.end(),
                     [&busy](int one, int other) { return busy.value(one) < busy.value(other); });
    // Frames waiting for a worker count too, so memory stays within a few dozen frames each.
    qsizetype limit = 0;
    for (const int place : places)
        limit += m_atOnce->at(place);
    // One request at a time to each place in turn, so that each has its share from the start.
    for (bool started = true; started;) {
        started = false;
        for (const int place : places) {
            if (m_work.waiting().empty() || m_running.size() + m_checking >= limit + 2
                || m_running.size() >= limit || busy[place] >= m_atOnce->at(place))
                continue;
            const std::optional<Job> job = takeNext();
            if (!job)
                continue;
            start(*job, place);
            ++busy[place];
            started = true;
        }
    }
    // Places left with nothing to do share what is still coming.
    for (const int place : std::as_const(places)) {
        if (busy.value(place) == 0 && takeOver(place))
            ++busy[place];
    }
    end();
}

std::optional<ChunkFetcher::Job> ChunkFetcher::takeNext()
{
    const int packsHeld = std::clamp(int(m_pool->usable().size()), PacksAtOnce, std::max(PacksAtOnce, MostPacks));
    const bool packMayBegin = m_heldPacks < packsHeld;
    std::deque<Job> &waiting = m_work.waiting();
    for (auto job = waiting.begin(); job != waiting.end();) {
        if (job->pack && job->pack->dropped) {
            job = waiting.erase(job);
            continue;
        }
        if (job->pack && job->pack->bytes.isNull() && !packMayBegin) {
            ++job;
            continue;
        }
        const Job taken = *job;
        waiting.erase(job);
        return taken;
    }
    return std::nullopt;
}

bool ChunkFetcher::takeOver(int place)
{
    if (m_wholeOnly.contains(place))
        return false;
    // The span that would end last, at the speed of its place so far.
    Running *last = nullptr;
    double lastSeconds = 0;
    for (Running &running : m_running) {
        const qint64 left = running.job.end - running.at;
        if (!running.job.pack || running.job.pack->wholeFromOne || left < 2 * LeastSpan)
            continue;
        const double seconds = double(left) / std::max(m_pool->speed(running.place), 1.0);
        if (!last || seconds > lastSeconds) {
            last = &running;
            lastSeconds = seconds;
        }
    }
    if (!last)
        return false;
    Job farHalf = last->job;
    farHalf.first = last->at + (last->job.end - last->at) / 2;
    farHalf.attempt = 1;
    last->job.end = farHalf.first;
    start(farHalf, place);
    return true;
}

void ChunkFetcher::start(const Job &job, int place)
{
    const QString store = m_pool->address(place);
    Running running{.job = job, .place = place, .id = ++m_made, .madeMs = m_clock.elapsed(), .at = job.first};
    m_watch->made(running.id, place, m_clock.elapsed());
    QNetworkReply *reply = nullptr;
    if (job.pack) {
        if (job.pack->bytes.isNull()) {
            job.pack->bytes = QByteArray(storedSize(job), Qt::Uninitialized);
            ++m_heldPacks;
        }
        reply = m_connections.network(place).get(FetchRequest::range(store + StoreLayout::packPath(job.pack->pack.hash), job.first,
                                                       job.end < storedSize(job) ? job.end : -1, {}, ReadTimeout,
                                                       FetchRequest::fixedContent(job.answer.pastCaches)));
    } else {
        QNetworkRequest request = FetchRequest::make(store + StoreLayout::chunkPath(job.chunk.hash), ReadTimeout,
                                                     FetchRequest::fixedContent(job.answer.pastCaches));
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, m_atOnce->pipelined(place));
        reply = m_connections.network(place).get(request);
        running.chunkFrame = QByteArray(storedSize(job), Qt::Uninitialized);
    }
    ++m_requests;
    // Never more than the span the index declares: a bigger answer is cut off at once.
    reply->setReadBufferSize(std::min(job.end - job.first + 1, ReplyBuffer));
    running.network = reply->manager();
    m_running.insert(reply, running);
    const auto sent = [this, id = running.id] { m_watch->sent(id); };
    connect(reply, &QNetworkReply::requestSent, this, sent);
    connect(reply, &QNetworkReply::metaDataChanged, this, sent);
    // A reply Qt ended for its time-out is closed: nothing more is read from it.
    const auto readAll = [reply] { return reply->isOpen() ? reply->readAll() : QByteArray(); };
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, readAll] { arrived(reply, readAll()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, readAll] {
        if (!arrived(reply, readAll()))
            return;
        auto found = m_running.find(reply);
        answered(reply, *found);
        Running ended = release(found, false);
        reply->deleteLater();
        ended.chunkFrame.truncate(ended.at);
        replied(reply, rest(ended), ended.place, std::move(ended.chunkFrame));
    });
}

void ChunkFetcher::answered(QNetworkReply *reply, const Running &running)
{
    const bool http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    m_watch->answered(running.id, http2, m_clock.elapsed());
    m_atOnce->answered(running.place, http2, running.job.pack ? -1 : m_clock.elapsed() - running.madeMs);
}

bool ChunkFetcher::arrived(QNetworkReply *reply, QByteArrayView data)
{
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return false;
    Running &running = *found;
    const RangeReply head = RangeReply::read(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                             reply->rawHeader("Content-Range"));
    // An error page is no frame; the end of the reply tells the error.
    if (head.body == RangeReply::Body::None)
        return true;
    const int place = running.place;
    const auto ends = [&](const FetchFailure &failure, Job lost) {
        auto at = found;
        release(at);
        failed(lost, place, failure);
        return false;
    };
    if (running.bodyAt < 0) {
        // A host that cannot send a part sends the whole frame: what comes before the span is
        // passed over, and the host is given no more parts of spans to take over.
        running.bodyAt = head.first;
        if (head.body == RangeReply::Body::Part && !head.bringsFrom(running.at))
            return ends(couldNotFetch(running.job, FetchFailure::wrongPart()), running.job);
        if (head.body == RangeReply::Body::Whole && running.at > 0)
            m_wholeOnly.insert(place);
    }
    if (!data.isEmpty())
        m_watch->brought(place, m_clock.elapsed());
    const qint64 bodyAt = std::exchange(running.bodyAt, running.bodyAt + data.size());
    const Job &job = running.job;
    QByteArrayView fresh = data.sliced(std::clamp<qint64>(running.at - bodyAt, 0, data.size()));
    const qint64 room = job.end - running.at;
    if (fresh.size() > room && job.end == storedSize(job)) {
        // What this answer brought is no part of the frame either: its span is asked again whole.
        if (job.pack)
            job.pack->arrived -= running.at - job.first;
        return ends(FetchFailure::damaged(u"sent a %1 larger than the index declares"_s.arg(kindOf(job)),
                                          u"the store's %1 is larger than the index declares"_s.arg(named(job))),
                    job);
    }
    take(running, fresh.first(std::min<qint64>(fresh.size(), room)));
    // The span was cut short by a place that took over its far half, or the host sends on past
    // it: this request has brought its part.
    if (running.at == job.end && job.end < storedSize(job)) {
        answered(reply, running);
        auto at = found;
        const Running done = release(at);
        unpackIfWhole(done.job.pack);
        startNext();
        return false;
    }
    return true;
}

void ChunkFetcher::take(Running &running, QByteArrayView fresh)
{
    if (fresh.isEmpty())
        return;
    const Job &job = running.job;
    QByteArray &frame = job.pack ? job.pack->bytes : running.chunkFrame;
    std::copy(fresh.begin(), fresh.end(), frame.begin() + running.at);
    running.at += fresh.size();
    if (job.pack) {
        job.pack->arrived += fresh.size();
        job.pack->senders.insert(running.place);
    }
    m_received += fresh.size();
    m_pool->served(running.place, fresh.size());
    emit received(m_received);
}

ChunkFetcher::Job ChunkFetcher::rest(const Running &running)
{
    Job job = running.job;
    // A chunk comes whole or not at all.
    if (job.pack)
        job.first = running.at;
    return job;
}

void ChunkFetcher::replied(QNetworkReply *reply, const Job &job, int place, QByteArray chunkFrame)
{
    // Every byte of its span came: what ended the reply after them does not matter.
    if (job.pack && job.first == job.end) {
        unpackIfWhole(job.pack);
        return startNext();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 206)) {
        const FetchFailure failure = FetchFailure::ofReply(*reply);
        // Hosts count the requests they serve: one refused as its connection closed is none.
        // The connection is closing: what is asked again goes over a new one, as Qt would
        // lose a request handed to this one.
        if (failure.kind() == FetchFailure::Kind::Refused) {
            --m_requests;
            m_connections.renew(place, reply->manager());
        }
        // Over HTTP/2 every request shares the connection that hangs: the others go on at once
        // on new connections, this one as its failure says.
        if (failure.kind() == FetchFailure::Kind::TimedOut) {
            for (const Job &other : reconnect(place))
                m_work.waiting().push_front(other);
        }
        // A host may hold the chunks without the packs (a store copied by an older tool, say).
        if (job.pack && failure.isMissing()) {
            askAlone(job);
            return startNext();
        }
        return failed(job, place, failure.isMissing() ? failure.retold(u"the store has no %1"_s.arg(named(job)))
                                                      : couldNotFetch(job, failure));
    }
    // The body ended before its span did.
    if (job.pack)
        return failed(job, place, couldNotFetch(job, FetchFailure::closed()));
    unpackOn(*QThreadPool::globalInstance(), job, place, std::move(chunkFrame));
}

void ChunkFetcher::unpackIfWhole(const std::shared_ptr<PackFrame> &pack)
{
    if (pack->arrived < pack->pack.storedSize)
        return;
    ++m_checkingPacks;
    // The place that answers for the frame, where one alone sent it.
    const int sender = pack->senders.size() == 1 ? *pack->senders.cbegin() : -1;
    // Damaged frames are counted by pack, whichever spans brought them.
    unpackOn(m_packUnpacker, {{}, pack, 0, pack->pack.storedSize, ++pack->checks}, sender, pack->bytes);
}

void ChunkFetcher::unpackOn(QThreadPool &workers, const Job &job, int place, QByteArray frame)
{
    ++m_checking;
    ChunkFetcher *fetcher = this; // outlives the workers: see the destructor
    const ChunkCache cache = m_cache;
    workers.start([fetcher, cache, job, place, frame = std::move(frame)] {
        const FrameUnpack::Result result = job.pack ? FrameUnpack::pack(*job.pack, cache, frame)
                                                    : FrameUnpack::chunk(job.chunk, cache, frame);
        QMetaObject::invokeMethod(fetcher, [fetcher, job, place, result] {
            fetcher->checked(job, place, result.failure ? result.failure->systemText() : QString(), result.damaged);
        }, Qt::QueuedConnection);
    });
}

void ChunkFetcher::askAlone(const Job &job)
{
    PackFrame &pack = *job.pack;
    if (pack.dropped)
        return;
    pack.dropped = true;
    if (!pack.bytes.isNull()) {
        pack.bytes = {};
        --m_heldPacks;
    }
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->job.pack != job.pack) {
            ++running;
            continue;
        }
        release(running);
    }
    for (auto chunk = job.pack->pack.chunks.crbegin(); chunk != job.pack->pack.chunks.crend(); ++chunk) {
        if (job.pack->wanted.contains(chunk->hash) && !QFileInfo::exists(m_cache.path(chunk->hash)))
            m_work.waiting().push_front({*chunk, nullptr, 0, chunk->storedSize});
    }
}

void ChunkFetcher::checked(const Job &job, int place, const QString &problem, bool hashMismatch)
{
    --m_checking;
    if (job.pack)
        --m_checkingPacks;
    if (m_failure)
        return end();
    if (hashMismatch && job.pack) {
        job.pack->arrived = 0;
        job.pack->senders.clear();
        // Which of its places sent wrong bytes is not known: one sends it all again, and answers
        // for it, past any cache that may hold the damaged copy.
        if (place < 0) {
            job.pack->wholeFromOne = true;
            Job whole = job;
            whole.answer.pastCaches = true;
            m_work.waiting().push_front(whole);
            return startNext();
        }
    }
    if (hashMismatch)
        return failed(job, place, FetchFailure::damaged(u"sent a damaged %1"_s.arg(kindOf(job)),
                                                        u"the store's %1 does not match its hash, twice"_s.arg(named(job))));
    if (!problem.isEmpty())
        return fail(FetchFailure(FetchFailure::Kind::Local,
                                 u"%1 could not be written to %2: %3"_s.arg(
                                     (job.pack ? u"A chunk of the "_s : u"the "_s) + named(job),
                                     QDir::toNativeSeparators(m_cache.folder()), problem)));
    if (job.pack) {
        job.pack->bytes = {};
        --m_heldPacks;
    }
    emit stored(job.pack ? job.pack->wanted.values() : QList<QByteArray>{job.chunk.hash});
    startNext();
}

void ChunkFetcher::failed(const Job &job, int place, const FetchFailure &failure)
{
    if (m_failure)
        return end();
    const auto withdrawn = [this](int dropped) {
        for (const Job &other : withdraw(dropped))
            m_work.waiting().push_front(other);
    };
    if (!m_work.failed(*m_pool, place, failure, job, withdrawn)) {
        // Where a chunk would end the fetch, a pack's chunks are asked alone: if the places
        // fail at them too, the chunks say so.
        if (!job.pack)
            return fail(failure);
        askAlone(job);
    }
    startNext();
}

QList<int> ChunkFetcher::busyPlaces() const
{
    QList<int> busy;
    for (const Running &running : std::as_const(m_running))
        busy.append(running.place);
    return busy;
}

ChunkFetcher::Running ChunkFetcher::release(QHash<QNetworkReply *, Running>::iterator &at, bool abandon)
{
    QNetworkReply *reply = at.key();
    const Running running = *at;
    at = m_running.erase(at);
    m_watch->ended(running.id);
    if (abandon)
        abandonReply(reply, this);
    QNetworkAccessManager *network = reply->manager();
    m_connections.ended(network, std::any_of(m_running.cbegin(), m_running.cend(), [&](const Running &other) {
                            return other.network == network;
                        }));
    return running;
}

QList<ChunkFetcher::Job> ChunkFetcher::withdraw(int place)
{
    QList<Job> jobs;
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->place != place) {
            ++running;
            continue;
        }
        const Job left = rest(release(running));
        if (left.pack && left.first == left.end)
            unpackIfWhole(left.pack);
        else
            jobs.append(left);
    }
    return jobs;
}

void ChunkFetcher::measured(const QList<int> &tooSlow)
{
    for (const int slow : tooSlow) {
        for (const Job &job : withdraw(slow))
            m_work.waiting().push_front(job);
    }
    const qint64 now = m_clock.elapsed();
    // Qt's own time-out of a request may never start: one queued behind a connection that
    // hangs waits for ever.
    for (const int place : m_watch->stalled(now))
        stalled(place);
    askLostAgain(now);
    for (const auto &[place, seconds] : m_watch->silences(now))
        emit silent(QUrl(m_pool->address(place)).authority(), seconds);
    startNext();
}

QList<ChunkFetcher::Job> ChunkFetcher::reconnect(int place)
{
    const QList<Job> jobs = withdraw(place);
    m_connections.drop(place);
    return jobs;
}

void ChunkFetcher::askLostAgain(qint64 nowMs)
{
    const QList<quint64> lost = m_watch->takeLost(nowMs);
    QSet<int> places;
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (!lost.contains(running->id)) {
            ++running;
            continue;
        }
        // The host never saw it: no request to count.
        --m_requests;
        places.insert(running->place);
        m_work.waiting().push_front(rest(*running));
        release(running);
    }
    // Asked again on the connection that lost them, they are lost again while it closes.
    for (const int place : std::as_const(places))
        m_connections.renew(place, &m_connections.network(place));
}

void ChunkFetcher::stalled(int place)
{
    const QList<Job> jobs = reconnect(place);
    for (const Job &job : jobs)
        failed(job, place, couldNotFetch(job, FetchFailure::timedOut(false)));
}

void ChunkFetcher::fail(const FetchFailure &failure)
{
    if (!m_failure)
        m_failure = failure;
    cancel();
}

void ChunkFetcher::end()
{
    const bool idle = m_running.isEmpty() && m_checking == 0 && m_work.pausing() == 0;
    const bool done = m_work.waiting().empty() || m_failure;
    if (!m_ended && idle && done) {
        m_ended = true;
        if (m_round)
            m_round->end();
    }
}
