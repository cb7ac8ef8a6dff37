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
        m_waitingJobs.push_back({{}, std::make_shared<const PackToFetch>(pack)});
    for (const ChunkRef &chunk : chunks)
        m_waitingJobs.push_back({chunk, nullptr});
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
    const QList<int> places = m_pool->usable();
    QHash<int, int> busy;
    for (const Running &running : std::as_const(m_running))
        ++busy[running.place];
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
    end();
}

std::optional<ChunkFetcher::Job> ChunkFetcher::takeNext()
{
    int packsBusy = m_checkingPacks;
    for (const Running &running : std::as_const(m_running))
        packsBusy += running.job.pack ? 1 : 0;
    for (auto job = m_waitingJobs.begin(); job != m_waitingJobs.end(); ++job) {
        if (job->pack && packsBusy >= std::max(PacksAtOnce, int(m_pool->usable().size())))
            continue;
        const Job taken = *job;
        m_waitingJobs.erase(job);
        return taken;
    }
    return std::nullopt;
}

int ChunkFetcher::parallel(int place) const
{
    return m_http2.contains(place) ? ParallelOverHttp2 : Parallel;
}

QNetworkAccessManager &ChunkFetcher::network(int place)
{
    QNetworkAccessManager *&network = m_networks[place];
    if (!network)
        network = new QNetworkAccessManager(this);
    return *network;
}

void ChunkFetcher::start(const Job &job, int place)
{
    const QString store = m_pool->address(place);
    // Its time without progress counts from its first request on.
    if (!busyPlaces().contains(place))
        m_progressMs[place] = m_clock.elapsed();
    const QString path = job.pack ? StoreLayout::packPath(job.pack->pack.hash)
                                  : StoreLayout::chunkPath(job.chunk.hash);
    QNetworkReply *reply = network(place).get(FetchRequest::make(store + path, ReadTimeout));
    ++m_requests;
    // Never more than the frame the index declares: a bigger answer is cut off at once.
    reply->setReadBufferSize(storedSize(job) + 1);
    m_running.insert(reply, {job, place, ++m_made});
    const auto sent = [this, reply] {
        if (const auto running = m_running.find(reply); running != m_running.end())
            running->sent = true;
    };
    connect(reply, &QNetworkReply::requestSent, this, sent);
    connect(reply, &QNetworkReply::metaDataChanged, this, sent);
    const auto frame = std::make_shared<QByteArray>();
    frame->reserve(storedSize(job));
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, frame, job, place] {
        const QByteArray data = reply->readAll();
        // An error page is no frame; the end of the reply tells the error.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        if (frame->size() + data.size() > storedSize(job)) {
            m_running.remove(reply);
            abandonReply(reply, this);
            return failed(job, place,
                          FetchFailure::damaged(u"sent a %1 larger than the index declares"_s.arg(kindOf(job)),
                                                u"the store's %1 is larger than the index declares"_s.arg(named(job))));
        }
        frame->append(data);
        m_progressMs[place] = m_clock.elapsed();
        m_received += data.size();
        m_pool->served(place, data.size());
        emit received(m_received);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, frame, job, place] {
        const auto running = m_running.constFind(reply);
        if (running == m_running.cend())
            return;
        overtake(*running);
        m_running.erase(running);
        reply->deleteLater();
        m_progressMs[place] = m_clock.elapsed();
        if (reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
            m_http2.insert(place);
        frame->append(reply->readAll());
        replied(reply, job, place, std::move(*frame));
    });
}

void ChunkFetcher::replied(QNetworkReply *reply, const Job &job, int place, QByteArray frame)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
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
        return failed(job, place, failure.retold(failure.isMissing()
                                                     ? u"the store has no %1"_s.arg(named(job))
                                                     : u"the %1 could not be fetched: %2"_s.arg(named(job), failure.message())));
    }
    ++m_checking;
    if (job.pack)
        ++m_checkingPacks;
    ChunkFetcher *fetcher = this; // outlives the workers: see the destructor
    const ChunkCache cache = m_cache;
    QThreadPool &workers = job.pack ? m_packUnpacker : *QThreadPool::globalInstance();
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
    for (auto chunk = job.pack->pack.chunks.crbegin(); chunk != job.pack->pack.chunks.crend(); ++chunk) {
        if (job.pack->wanted.contains(chunk->hash) && !QFileInfo::exists(m_cache.path(chunk->hash)))
            m_waitingJobs.push_front({*chunk, nullptr});
    }
}

void ChunkFetcher::checked(const Job &job, int place, const QString &problem, bool hashMismatch)
{
    --m_checking;
    if (job.pack)
        --m_checkingPacks;
    if (m_failure)
        return end();
    if (hashMismatch)
        return failed(job, place, FetchFailure::damaged(u"sent a damaged %1"_s.arg(kindOf(job)),
                                                        u"the store's %1 does not match its hash, twice"_s.arg(named(job))));
    if (!problem.isEmpty())
        return fail(FetchFailure(FetchFailure::Kind::Local,
                                 u"%1 could not be written to %2: %3"_s.arg(
                                     (job.pack ? u"A chunk of the "_s : u"the "_s) + named(job),
                                     QDir::toNativeSeparators(m_cache.folder()), problem)));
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
    switch (next.action) {
    case SourcePool::Next::Action::GiveUp:
        return fail(failure);
    case SourcePool::Next::Action::Switch:
    case SourcePool::Next::Action::Again:
        m_waitingJobs.push_front(job);
        break;
    case SourcePool::Next::Action::Retry:
        ++m_pausing;
        QTimer::singleShot(next.pauseMs, this, [this, again = Job{job.chunk, job.pack, job.attempt + 1}] {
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
        jobs.append(running->job);
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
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
    if (QNetworkAccessManager *network = m_networks.take(place))
        network->deleteLater();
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
        m_waitingJobs.push_front(running->job);
        QNetworkReply *reply = running.key();
        running = m_running.erase(running);
        abandonReply(reply, this);
    }
}

void ChunkFetcher::stalled(int place)
{
    const QList<Job> jobs = reconnect(place);
    const FetchFailure timedOut = FetchFailure::timedOut(false);
    for (const Job &job : jobs)
        failed(job, place, timedOut.retold(u"the %1 could not be fetched: %2"_s.arg(
                               named(job), timedOut.message())));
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
