#include "core/store/ChunkFetcher.h"

#include "core/Wait.h"
#include "core/net/AbandonReply.h"
#include "core/net/FetchRequest.h"
#include "core/net/PoolRound.h"
#include "core/store/StoreLayout.h"
#include "core/store/Zstd.h"
#include "core/trust/Sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThreadPool>
#include <QTimer>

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
    m_waitingJobs.clear();
    for (const PackToFetch &pack : packs)
        m_waitingJobs.push_back({{}, std::make_shared<PackFrame>(pack), 0, pack.pack.storedSize});
    for (const ChunkRef &chunk : chunks)
        m_waitingJobs.push_back({chunk, nullptr, 0, chunk.storedSize});
    m_heldPacks = 0;
    m_wholeOnly.clear();
    m_failure.reset();
    m_received = 0;
    m_requests = 0;
    m_pausing = 0;
    m_ended = false;
    m_clock.start();
    if (m_waitingJobs.empty())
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
    if (!m_failure && (!m_waitingJobs.empty() || !m_running.isEmpty() || m_pausing > 0))
        m_failure = FetchFailure::cancelled();
    m_waitingJobs.clear();
    const QList<QNetworkReply *> replies = m_running.keys();
    m_running.clear();
    for (QNetworkReply *reply : replies)
        abandonReply(reply, this);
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
        limit += parallel(place);
    // One request at a time to each place in turn, so that each has its share from the start.
    for (bool started = true; started;) {
        started = false;
        for (const int place : places) {
            if (m_waitingJobs.empty() || m_running.size() + m_checking >= limit + 2
                || m_running.size() >= limit || busy[place] >= parallel(place))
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
    for (auto job = m_waitingJobs.begin(); job != m_waitingJobs.end();) {
        if (job->pack && job->pack->dropped) {
            job = m_waitingJobs.erase(job);
            continue;
        }
        if (job->pack && job->pack->bytes.isNull() && !packMayBegin) {
            ++job;
            continue;
        }
        const Job taken = *job;
        m_waitingJobs.erase(job);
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

int ChunkFetcher::parallel(int place) const
{
    if (m_http2.contains(place))
        return ParallelOverHttp2;
    return distant(place) ? ParallelPipelined : Parallel;
}

bool ChunkFetcher::distant(int place) const
{
    const Distance distance = m_distance.value(place);
    return !distance.near && distance.slowAnswers >= SlowAnswersOfDistant;
}

void ChunkFetcher::judgeDistance(int place, qint64 tookMs)
{
    // One answer may be slow for a busy moment of this machine or of the host; one fast answer
    // shows a near place. Either judgement holds for good.
    Distance &distance = m_distance[place];
    if (distance.near || distance.slowAnswers >= SlowAnswersOfDistant)
        return;
    if (tookMs < DistantMs)
        distance.near = true;
    else
        ++distance.slowAnswers;
}

QNetworkAccessManager &ChunkFetcher::network(int place)
{
    QNetworkAccessManager *&network = m_networks[place];
    if (!network && place == 0 && m_shared) {
        network = m_shared;
    } else if (!network) {
        network = new QNetworkAccessManager(this);
        FetchFailure::keepCertificateRefusals(*network);
    }
    return *network;
}

void ChunkFetcher::start(const Job &job, int place)
{
    const QString store = m_pool->address(place);
    // Its time without progress counts from its first request on.
    if (!busyPlaces().contains(place))
        m_progressMs[place] = m_clock.elapsed();
    Running running{.job = job, .place = place, .order = ++m_made, .madeMs = m_clock.elapsed(), .at = job.first};
    QNetworkReply *reply = nullptr;
    if (job.pack) {
        if (job.pack->bytes.isNull()) {
            job.pack->bytes = QByteArray(storedSize(job), Qt::Uninitialized);
            ++m_heldPacks;
        }
        reply = network(place).get(FetchRequest::range(store + StoreLayout::packPath(job.pack->pack.hash), job.first,
                                                       job.end < storedSize(job) ? job.end : -1, {}, ReadTimeout,
                                                       FetchRequest::fixedContent(job.pastCaches)));
    } else {
        QNetworkRequest request = FetchRequest::make(store + StoreLayout::chunkPath(job.chunk.hash), ReadTimeout,
                                                     FetchRequest::fixedContent(job.pastCaches));
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, distant(place));
        reply = network(place).get(request);
        running.chunkFrame = QByteArray(storedSize(job), Qt::Uninitialized);
    }
    ++m_requests;
    // Never more than the span the index declares: a bigger answer is cut off at once.
    reply->setReadBufferSize(std::min(job.end - job.first + 1, ReplyBuffer));
    m_running.insert(reply, running);
    const auto sent = [this, reply] {
        if (const auto running = m_running.find(reply); running != m_running.end())
            running->sent = true;
    };
    connect(reply, &QNetworkReply::requestSent, this, sent);
    connect(reply, &QNetworkReply::metaDataChanged, this, sent);
    // A reply Qt ended for its time-out is closed: nothing more is read from it.
    const auto readAll = [reply] { return reply->isOpen() ? reply->readAll() : QByteArray(); };
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, readAll] { arrived(reply, readAll()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, readAll] {
        if (!arrived(reply, readAll()))
            return;
        Running ended = m_running.take(reply);
        answered(reply, ended);
        reply->deleteLater();
        ended.chunkFrame.truncate(ended.at);
        replied(reply, rest(ended), ended.place, std::move(ended.chunkFrame));
    });
}

void ChunkFetcher::answered(QNetworkReply *reply, const Running &running)
{
    overtake(running);
    m_progressMs[running.place] = m_clock.elapsed();
    if (reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
        m_http2.insert(running.place);
    else if (!running.job.pack)
        judgeDistance(running.place, m_clock.elapsed() - running.madeMs);
}

bool ChunkFetcher::arrived(QNetworkReply *reply, QByteArrayView data)
{
    const auto found = m_running.find(reply);
    if (found == m_running.end())
        return false;
    Running &running = *found;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An error page is no frame; the end of the reply tells the error.
    if (status != 200 && status != 206)
        return true;
    const int place = running.place;
    const auto ends = [&](const FetchFailure &failure, Job lost) {
        m_running.erase(found);
        abandonReply(reply, this);
        failed(lost, place, failure);
        return false;
    };
    if (running.bodyAt < 0) {
        // A host that cannot send a part sends the whole frame: what comes before the span is
        // passed over, and the host is given no more parts of spans to take over.
        running.bodyAt = status == 206 ? FetchRequest::contentRange(reply->rawHeader("Content-Range")).first : 0;
        if (status == 206 && running.bodyAt != running.at)
            return ends(couldNotFetch(running.job, FetchFailure::wrongPart()), running.job);
        if (status == 200 && running.at > 0)
            m_wholeOnly.insert(place);
    }
    if (!data.isEmpty())
        m_progressMs[place] = m_clock.elapsed();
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
    fresh = fresh.first(std::min<qint64>(fresh.size(), room));
    if (!fresh.isEmpty()) {
        QByteArray &frame = job.pack ? job.pack->bytes : running.chunkFrame;
        std::copy(fresh.begin(), fresh.end(), frame.begin() + running.at);
        running.at += fresh.size();
        if (job.pack) {
            job.pack->arrived += fresh.size();
            job.pack->senders.insert(place);
        }
        m_received += fresh.size();
        m_pool->served(place, fresh.size());
        emit received(m_received);
    }
    // The span was cut short by a place that took over its far half, or the host sends on past
    // it: this request has brought its part.
    if (running.at == job.end && job.end < storedSize(job)) {
        const Running done = m_running.take(reply);
        answered(reply, done);
        abandonReply(reply, this);
        unpackIfWhole(done.job.pack);
        startNext();
        return false;
    }
    return true;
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
        if (failure.kind() == FetchFailure::Kind::Refused)
            --m_requests;
        // Over HTTP/2 every request shares the connection that hangs: the others go on at once
        // on new connections, this one as its failure says.
        if (failure.kind() == FetchFailure::Kind::TimedOut) {
            for (const Job &other : reconnect(place))
                m_waitingJobs.push_front(other);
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
        bool damaged = false;
        const QString problem = unpack(job, cache, frame, damaged);
        QMetaObject::invokeMethod(fetcher, [fetcher, job, place, problem, damaged] {
            fetcher->checked(job, place, problem, damaged);
        }, Qt::QueuedConnection);
    });
}

QString ChunkFetcher::unpack(const Job &job, const ChunkCache &cache, QByteArrayView frame, bool &damaged)
{
    const auto matches = [](QByteArrayView bytes, const QByteArray &hash) {
        Sha256 digest;
        digest.addData(bytes);
        return digest.result() == hash;
    };
    if (!job.pack) {
        const std::optional<QByteArray> bytes = Zstd::decompress(frame, job.chunk.size);
        damaged = !bytes || !matches(*bytes, job.chunk.hash);
        return damaged ? QString() : cache.store(job.chunk.hash, *bytes);
    }
    const ChunkPack &pack = job.pack->pack;
    damaged = !matches(frame, pack.hash);
    if (damaged)
        return {};
    QList<qint32> sizes;
    for (const ChunkRef &chunk : pack.chunks)
        sizes.append(chunk.size);
    QString problem;
    const bool whole = Zstd::decompressPieces(frame, sizes, [&](qsizetype index, QByteArrayView bytes) {
        const ChunkRef &chunk = pack.chunks[index];
        if (!job.pack->wanted.contains(chunk.hash))
            return true;
        if (!matches(bytes, chunk.hash))
            return false;
        problem = cache.store(chunk.hash, bytes);
        return problem.isEmpty();
    });
    // The frame matched the hash the signed index gives it: only a release made wrong fails here.
    damaged = !whole && problem.isEmpty();
    return problem;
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
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
    }
    for (auto chunk = job.pack->pack.chunks.crbegin(); chunk != job.pack->pack.chunks.crend(); ++chunk) {
        if (job.pack->wanted.contains(chunk->hash) && !QFileInfo::exists(m_cache.path(chunk->hash)))
            m_waitingJobs.push_front({*chunk, nullptr, 0, chunk->storedSize});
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
        // for it.
        if (place < 0) {
            job.pack->wholeFromOne = true;
            m_waitingJobs.push_front(job);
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
    const SourcePool::Next next = m_pool->failed(place, failure, job.attempt);
    if (job.pack && next.action == SourcePool::Next::Action::GiveUp) {
        // Where a chunk would end the fetch, a pack's chunks are asked alone: if the places
        // fail at them too, the chunks say so.
        askAlone(job);
        return startNext();
    }
    Job again = job;
    again.pastCaches = next.pastCaches;
    switch (next.action) {
    case SourcePool::Next::Action::GiveUp:
        return fail(failure);
    case SourcePool::Next::Action::Switch:
    case SourcePool::Next::Action::Again:
        m_waitingJobs.push_front(again);
        break;
    case SourcePool::Next::Action::Retry:
    case SourcePool::Next::Action::Wait:
        ++m_pausing;
        if (next.action == SourcePool::Next::Action::Retry)
            ++again.attempt;
        QTimer::singleShot(next.pauseMs, this, [this, again] {
            --m_pausing;
            if (m_failure)
                return end();
            m_waitingJobs.push_back(again);
            startNext();
        });
        break;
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

QList<ChunkFetcher::Job> ChunkFetcher::withdraw(int place)
{
    QList<Job> jobs;
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->place != place) {
            ++running;
            continue;
        }
        const Job left = rest(*running);
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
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
            m_waitingJobs.push_front(job);
    }
    // Qt's own time-out of a request may never start: one queued behind a connection that
    // hangs (an HTTP/2 connection the server is closing, say) waits for ever.
    QSet<int> busy;
    for (const Running &running : std::as_const(m_running))
        busy.insert(running.place);
    for (const int place : busy) {
        if (m_clock.elapsed() - m_progressMs.value(place) >= ReadTimeout)
            stalled(place);
    }
    askLostAgain();
    startNext();
}

QList<ChunkFetcher::Job> ChunkFetcher::reconnect(int place)
{
    const QList<Job> jobs = withdraw(place);
    QNetworkAccessManager *network = m_networks.take(place);
    if (network && network == m_shared) {
        network->clearConnectionCache();
        m_shared = nullptr;
    } else if (network) {
        network->deleteLater();
    }
    return jobs;
}

// Qt may lose a request it was handed as a connection closed (seen as an HTTP/2 server sent
// GOAWAY): the request is never sent, and nothing but its time-out ends it. Requests to a place
// are sent in the order they were made, so one still unsent while a later one was answered is
// such a loss once that has lasted a while.
void ChunkFetcher::overtake(const Running &answered)
{
    if (!answered.sent)
        return;
    for (Running &running : m_running) {
        if (running.place == answered.place && running.order < answered.order && !running.sent
            && running.overtakenMs < 0)
            running.overtakenMs = m_clock.elapsed();
    }
}

void ChunkFetcher::askLostAgain()
{
    for (auto running = m_running.begin(); running != m_running.end();) {
        if (running->overtakenMs < 0 || m_clock.elapsed() - running->overtakenMs < LostAfter) {
            ++running;
            continue;
        }
        // The host never saw it: no request to count.
        --m_requests;
        m_waitingJobs.push_front(rest(*running));
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
    }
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
    const bool idle = m_running.isEmpty() && m_checking == 0 && m_pausing == 0;
    const bool done = m_waitingJobs.empty() || m_failure;
    if (!m_ended && idle && done) {
        m_ended = true;
        if (m_round)
            m_round->end();
    }
}
