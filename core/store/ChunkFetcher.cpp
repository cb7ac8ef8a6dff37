#include "core/store/ChunkFetcher.h"

#include "core/net/AbandonReply.h"
#include "core/net/Mirrors.h"
#include "core/store/Zstd.h"
#include "core/trust/Sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThreadPool>
#include <QTimer>

using namespace Qt::StringLiterals;

ChunkFetcher::ChunkFetcher(const QString &store, const ChunkCache &cache, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_cache(cache)
    , m_network(new QNetworkAccessManager(this))
    , m_measure(new QTimer(this))
{
    m_measure->setInterval(PlaceSpeeds::windowMs);
    connect(m_measure, &QTimer::timeout, this, &ChunkFetcher::measure);
}

ChunkFetcher::~ChunkFetcher()
{
    cancel();
    // The workers post their results to this object: none may still be running when it goes.
    QThreadPool::globalInstance()->waitForDone();
}

QString ChunkFetcher::address(const QString &store, const QByteArray &hash)
{
    const QString hex = QString::fromLatin1(hash.toHex());
    return store + u"chunks/"_s + hex.left(2) + u'/' + hex + u".zst"_s;
}

ChunkFetcher::Result ChunkFetcher::fetch(const QList<ChunkRef> &chunks)
{
    m_waiting.clear();
    for (const ChunkRef &chunk : chunks)
        m_waiting.push_back({chunk});
    m_result = {};
    m_received = 0;
    m_ended = false;
    if (m_waiting.empty())
        return m_result;
    QEventLoop loop;
    m_loop = &loop;
    m_speeds.clear();
    if (m_mirrors)
        m_measure->start();
    startNext();
    if (!m_ended)
        loop.exec();
    m_measure->stop();
    m_loop = nullptr;
    // A quit() of the application ends the loop early, and no later loop would run: nothing
    // may go on writing.
    if (!m_ended && m_result.outcome == Result::Outcome::Fetched)
        m_result = {Result::Outcome::Canceled, u"the program is ending"_s};
    cancel();
    QThreadPool::globalInstance()->waitForDone();
    // The workers' last results, delivered now so that none arrives in a later fetch().
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return m_result;
}

void ChunkFetcher::cancel()
{
    if (m_result.outcome == Result::Outcome::Fetched && (!m_waiting.empty() || !m_running.isEmpty()))
        m_result = {Result::Outcome::Canceled, u"the download was canceled"_s};
    m_waiting.clear();
    const QList<QNetworkReply *> replies = m_running.keys();
    m_running.clear();
    for (QNetworkReply *reply : replies) {
        abandonReply(reply, this);
    }
    end();
}

void ChunkFetcher::startNext()
{
    const QList<int> sources = m_mirrors ? m_mirrors->usableFor(m_store) : QList<int>{0};
    QHash<int, int> busy;
    for (const Running &running : std::as_const(m_running))
        ++busy[running.source];
    // Frames waiting for a worker count too, so memory stays within a few dozen frames.
    const qsizetype limit = Parallel * sources.size();
    // One request at a time to each place in turn, so that each has its share from the start.
    for (bool started = true; started;) {
        started = false;
        for (const int source : sources) {
            if (m_waiting.empty() || m_running.size() + m_checking >= limit + 2
                || m_running.size() >= limit || busy[source] >= Parallel)
                continue;
            const Job job = m_waiting.front();
            m_waiting.pop_front();
            start(job, source);
            ++busy[source];
            started = true;
        }
    }
    end();
}

void ChunkFetcher::start(const Job &job, int source)
{
    const QString store = m_mirrors ? m_mirrors->address(source, m_store) : m_store;
    QNetworkRequest request(QUrl(address(store, job.chunk.hash)));
    request.setTransferTimeout(ReadTimeout);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network->get(request);
    // Never more than the frame the index declares: a bigger answer is cut off at once.
    reply->setReadBufferSize(qint64(job.chunk.storedSize) + 1);
    m_running.insert(reply, {job, source});
    const auto buffer = std::make_shared<QByteArray>();
    buffer->reserve(job.chunk.storedSize);
    const QString hex = QString::fromLatin1(job.chunk.hash.toHex());
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, buffer, job, source, hex] {
        const QByteArray data = reply->readAll();
        // An error page is no frame; the end of the reply tells the error.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        if (buffer->size() + data.size() > job.chunk.storedSize) {
            m_running.remove(reply);
            abandonReply(reply, this);
            if (!failOver(job, source, u"sent a chunk larger than the index declares"_s))
                fail(Result::Outcome::StoreFailed,
                     u"the store's chunk %1 is larger than the index declares"_s.arg(hex));
            return;
        }
        buffer->append(data);
        m_received += data.size();
        m_speeds.received(source, data.size());
        if (m_mirrors)
            m_mirrors->served(source, data.size());
        emit received(m_received);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, buffer, job, source, hex] {
        if (!m_running.remove(reply))
            return;
        reply->deleteLater();
        buffer->append(reply->readAll());
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            const bool missing = status == 404 || status == 410;
            QString what = u"failed (%1)"_s.arg(reply->errorString());
            if (status >= 400)
                what = u"answered HTTP/1.1 %1 %2"_s.arg(status).arg(
                    reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
            else if (reply->error() == QNetworkReply::RemoteHostClosedError)
                what = u"closed the connection"_s;
            else if (status == 0)
                what = u"did not answer"_s;
            if (failOver(job, source, what))
                return;
            if (!missing && job.attempt < Attempts) {
                Job again = job;
                ++again.attempt;
                m_waiting.push_back(again);
                startNext();
                return;
            }
            fail(Result::Outcome::StoreFailed,
                 missing ? u"the store has no chunk %1"_s.arg(hex)
                         : u"the chunk %1 could not be fetched: %2"_s.arg(hex, reply->errorString()));
            return;
        }
        ++m_checking;
        ChunkFetcher *fetcher = this;  // outlives the workers: see the destructor
        const ChunkCache cache = m_cache;
        QThreadPool::globalInstance()->start([fetcher, cache, job, source, frame = std::move(*buffer)] {
            QString problem;
            bool mismatch = false;
            const std::optional<QByteArray> bytes = Zstd::decompress(frame, job.chunk.size);
            if (!bytes) {
                mismatch = true;
            } else {
                Sha256 digest;
                digest.addData(*bytes);
                mismatch = digest.result() != job.chunk.hash;
                if (!mismatch)
                    problem = cache.store(job.chunk.hash, *bytes);
            }
            QMetaObject::invokeMethod(fetcher, [fetcher, job, source, problem, mismatch] {
                fetcher->checked(job, source, problem, mismatch);
            }, Qt::QueuedConnection);
        });
    });
}

bool ChunkFetcher::failOver(const Job &job, int source, const QString &what)
{
    if (!m_mirrors || m_result.outcome != Result::Outcome::Fetched)
        return false;
    // Its other requests may fail after it was dropped: their chunks go elsewhere, unsaid.
    const bool dropped = !m_mirrors->usableFor(m_store).contains(source)
                         || m_mirrors->drop(source, m_store, what) >= 0;
    if (!dropped)
        return false;
    m_waiting.push_front(job);
    startNext();
    return true;
}

void ChunkFetcher::checked(const Job &job, int source, const QString &problem, bool hashMismatch)
{
    --m_checking;
    if (m_result.outcome != Result::Outcome::Fetched) {
        end();
        return;
    }
    const QString hex = QString::fromLatin1(job.chunk.hash.toHex());
    if (hashMismatch && failOver(job, source, u"sent a damaged chunk"_s)) {
        return;
    } else if (hashMismatch && !job.refetched) {
        Job again = job;
        again.refetched = true;
        m_waiting.push_front(again);
    } else if (hashMismatch) {
        return fail(Result::Outcome::StoreFailed,
                    u"the store's chunk %1 does not match its hash, twice"_s.arg(hex));
    } else if (!problem.isEmpty()) {
        return fail(Result::Outcome::CacheFailed,
                    u"the chunk %1 could not be written to %2: %3"_s.arg(
                        hex, QDir::toNativeSeparators(m_cache.folder()), problem));
    }
    startNext();
}

void ChunkFetcher::measure()
{
    QList<int> busy;
    for (const Running &running : std::as_const(m_running))
        busy.append(running.source);
    for (const int slow : m_speeds.windowPassed(busy)) {
        if (m_mirrors->drop(slow, m_store, u"is too slow"_s) < 0)
            continue;
        for (auto running = m_running.begin(); running != m_running.end();) {
            if (running->source != slow) {
                ++running;
                continue;
            }
            m_waiting.push_front(running->job);
            QNetworkReply *reply = running.key();
            running = m_running.erase(running);
            abandonReply(reply, this);
        }
    }
    startNext();
}

void ChunkFetcher::fail(Result::Outcome outcome, const QString &reason)
{
    if (m_result.outcome == Result::Outcome::Fetched)
        m_result = {outcome, reason};
    cancel();
}

void ChunkFetcher::end()
{
    const bool idle = m_running.isEmpty() && m_checking == 0;
    const bool done = m_waiting.empty() || m_result.outcome != Result::Outcome::Fetched;
    if (!m_ended && idle && done) {
        m_ended = true;
        if (m_loop)
            m_loop->quit();
    }
}
