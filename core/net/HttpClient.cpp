#include "core/net/HttpClient.h"

#include "core/Wait.h"
#include "core/fs/SystemText.h"
#include "core/net/FetchRequest.h"
#include "core/net/RangeReply.h"
#include "core/net/WriteBehind.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QElapsedTimer>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 readAhead = 1 << 20;

qint64 announcedLength(const QNetworkReply &reply)
{
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

HttpResponse responseOf(const QNetworkReply &reply)
{
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.etag = QString::fromLatin1(reply.rawHeader("ETag"));
    response.lastModified = QString::fromLatin1(reply.rawHeader("Last-Modified"));
    response.contentLength = announcedLength(reply);
    const RangeReply range = RangeReply::read(response.status, reply.rawHeader("Content-Range"), response.contentLength);
    if (range.body == RangeReply::Body::Part)
        response.rangeStart = range.first;
    response.totalLength = range.total;
    return response;
}

} // namespace

QString HttpResponse::validator() const
{
    return etag.isEmpty() || etag.startsWith(u"W/"_s) ? lastModified : etag;
}

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    FetchFailure::keepCertificateRefusals(*m_network);
    // Application-wide: every request of the program honours the proxy the system names.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void HttpClient::Get(const QString &url, QIODevice &sink, FetchRequest::Caching caching)
{
    run(m_network->get(FetchRequest::make(url, 0, caching)), [&sink](const HttpResponse &) -> QIODevice & { return sink; },
        0);
}

HttpClient::RangeAnswer HttpClient::GetRange(const QString &url, qint64 offset,
                                             const QString &validator, const SinkChooser &sinkFor,
                                             FetchRequest::Caching caching)
{
    return run(m_network->get(FetchRequest::range(url, offset, -1, validator, 0, caching)), sinkFor, offset);
}

void HttpClient::Head(const QString &url, FetchRequest::Caching caching)
{
    run(m_network->head(FetchRequest::make(url, 0, caching)), {}, 0);
}

void HttpClient::Disconnect()
{
    if (m_running) {
        m_disconnected = true;
        m_running->abort();
    }
}

class HttpClient::Transfer
{
public:
    Transfer(HttpClient &client, QNetworkReply *reply, const SinkChooser &sinkFor, qint64 offset);

    void watchTimeouts();
    void takeBodyAsItArrives();
    void wait();
    void finishBody();
    RangeAnswer outcome();

private:
    struct LaterDelete
    {
        void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
    };

    void fail(const FetchFailure &why);
    void checkSpeed();
    void startBody();
    void takeBody();
    void writeAvailable();

    HttpClient &m_client;
    const SinkChooser &m_sinkFor;
    const qint64 m_offset;
    std::unique_ptr<QNetworkReply, LaterDelete> m_reply;
    // The first failure seen is the transfer's: what ends it later only follows from it.
    std::optional<FetchFailure> m_failure;
    QTimer m_connectTimer;
    QTimer m_readTimer;
    // A trickle keeps the read time-out away for ever; each window must bring its share.
    qint64 m_arrived = 0;
    qint64 m_arrivedBeforeWindow = 0;
    QTimer m_speedTimer;
    QTimer m_silenceTicks;
    QElapsedTimer m_sinceBytes;
    QIODevice *m_sink = nullptr;
    qint64 m_received = 0;
    // The body is written off this thread, which paints the window: a disk the system holds
    // back (writing out a build, say) must not freeze it. Progress counts what is written.
    WriteBehind m_writer;
    qint64 m_written = 0;
    std::exception_ptr m_sinkChoiceError;
    LocalWait m_replied;
};

HttpClient::Transfer::Transfer(HttpClient &client, QNetworkReply *reply, const SinkChooser &sinkFor,
                               qint64 offset)
    : m_client(client)
    , m_sinkFor(sinkFor)
    , m_offset(offset)
    , m_reply(reply)
{
    // The network is read no further ahead than this: memory stays flat whatever the size.
    m_reply->setReadBufferSize(readAhead);
}

void HttpClient::Transfer::fail(const FetchFailure &why)
{
    if (!m_failure)
        m_failure = why;
    m_reply->abort();
}

void HttpClient::Transfer::watchTimeouts()
{
    QNetworkReply *reply = m_reply.get();
    m_connectTimer.setSingleShot(true);
    QObject::connect(&m_connectTimer, &QTimer::timeout, reply,
                     [this] { fail(FetchFailure::timedOut(true)); });
    m_readTimer.setSingleShot(true);
    QObject::connect(&m_readTimer, &QTimer::timeout, reply,
                     [this] { fail(FetchFailure::timedOut(false)); });
    QObject::connect(&m_speedTimer, &QTimer::timeout, reply, [this] { checkSpeed(); });
    QObject::connect(&m_silenceTicks, &QTimer::timeout, reply, [this] {
        if (const qint64 silent = m_sinceBytes.elapsed(); silent >= FetchDefaults::silentShownAfterS * 1000)
            emit m_client.silent(m_reply->url().authority(), int(silent / 1000));
    });
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, &m_connectTimer,
                     [this] { m_connectTimer.start(m_client.ConnectTimeout); });
    QObject::connect(reply, &QNetworkReply::requestSent, &m_connectTimer, [this] {
        m_connectTimer.stop();
        m_readTimer.start(m_client.ReadTimeout);
        m_sinceBytes.start();
        m_silenceTicks.start(1000);
        if (m_client.MinimumSpeed > 0)
            m_speedTimer.start(m_client.MinimumSpeedWindow);
    });
}

void HttpClient::Transfer::checkSpeed()
{
    const qint64 leastSpeed = m_client.MinimumSpeed;
    const int window = m_client.MinimumSpeedWindow;
    if ((m_arrived - m_arrivedBeforeWindow) * 1000 < leastSpeed * window)
        fail(FetchFailure::tooSlow(leastSpeed, window));
    m_arrivedBeforeWindow = m_arrived;
}

void HttpClient::Transfer::takeBodyAsItArrives()
{
    QObject::connect(m_reply.get(), &QNetworkReply::readyRead, &m_client, [this] { takeBody(); });
    // Room again: what the reply holds is taken, and the wait for it was the disk's, not the
    // server's.
    QObject::connect(&m_writer, &WriteBehind::written, &m_client, [this] {
        if (!m_reply->isFinished())
            takeBody();
    });
}

// Only a success status has a body of ours: an error page is none.
void HttpClient::Transfer::startBody()
{
    HttpResponse &response = m_client.m_response;
    response = responseOf(*m_reply);
    if (!m_sinkFor || response.status < 200 || response.status >= 300)
        return;
    if (response.status == 206 && response.rangeStart != m_offset)
        return fail(FetchFailure::wrongPart());
    try {
        m_sink = &m_sinkFor(response);
    } catch (...) {
        m_sinkChoiceError = std::current_exception();
        m_reply->abort();
        return;
    }
    emit m_client.workBegin(std::max<qint64>(response.totalLength, 0));
}

void HttpClient::Transfer::takeBody()
{
    if (const QString failed = m_writer.failure(); !failed.isEmpty()) {
        if (!m_failure)
            fail({FetchFailure::Kind::Local, failed});
        return;
    }
    m_readTimer.start(m_client.ReadTimeout);
    m_sinceBytes.start();
    if (!m_sink && !m_failure && !m_sinkChoiceError)
        startBody();
    if (!m_sink || m_failure) {
        m_arrived += m_reply->readAll().size();
        return;
    }
    writeAvailable();
}

void HttpClient::Transfer::writeAvailable()
{
    // A reply that has ended holds no more than its read buffer.
    while (m_reply->bytesAvailable() > 0 && (m_reply->isFinished() || !m_writer.full())) {
        QByteArray data = m_writer.read(*m_reply, readAhead);
        if (data.isEmpty())
            return;
        m_arrived += data.size();
        m_received += data.size();
        const qint64 size = data.size();
        m_writer.post(
            std::move(data),
            [sink = m_sink](const QByteArray &piece) {
                // The sink's own words: a download's file already tells which file and why.
                const std::optional<FileFailure> unwritten = writeWhole(*sink, piece);
                return unwritten ? unwritten->systemText() : QString();
            },
            [this, size] {
                m_written += size;
                emit m_client.work(m_client.m_response.rangeStart + m_written);
            });
    }
}

void HttpClient::Transfer::wait()
{
    QObject::connect(m_reply.get(), &QNetworkReply::finished, &m_client,
                     [this] { m_replied.end(); });
    if (m_reply->isFinished())
        m_replied.end();
    // The application quitting ends the transfer too, though nobody cancelled it (a download may
    // go on at the next start).
    if (!m_replied.wait())
        fail(FetchFailure::quitting());
}

void HttpClient::Transfer::finishBody()
{
    if (m_reply->bytesAvailable() > 0)
        takeBody();
    // The reply has ended: only the disk is waited for now.
    m_connectTimer.stop();
    m_readTimer.stop();
    m_speedTimer.stop();
    m_silenceTicks.stop();
    m_writer.finish();
    if (!m_failure && !m_writer.failure().isEmpty())
        m_failure = FetchFailure(FetchFailure::Kind::Local, m_writer.failure());
    // An empty body still has its sink: the caller may have to truncate a file.
    if (!m_sink && !m_failure && !m_sinkChoiceError && m_reply->error() == QNetworkReply::NoError)
        startBody();
    if (m_sink)
        emit m_client.workEnd();
}

HttpClient::RangeAnswer HttpClient::Transfer::outcome()
{
    HttpResponse &response = m_client.m_response;
    response = responseOf(*m_reply);
    const QNetworkReply::NetworkError error = m_reply->error();
    // A body that ends before its announced length is a broken connection, however the
    // reply reports it: a cut package or updater must never pass for a complete one.
    const bool truncated = error == QNetworkReply::NoError && m_sink
                           && response.contentLength >= 0 && m_received != response.contentLength
                           && !m_reply->hasRawHeader("Content-Encoding");
    // Qt may send a GET again by itself after its connection broke, for a reply that has ended
    // already; the caller decides whether and from where to ask again, so the connections of a
    // failed transfer are dropped, and such a request with them.
    if (error != QNetworkReply::NoError || truncated || m_failure || m_sinkChoiceError)
        m_client.m_network->clearConnectionCache();
    if (m_sinkChoiceError)
        std::rethrow_exception(m_sinkChoiceError);
    if (m_failure)
        throw *m_failure;
    if (truncated)
        throw FetchFailure::closed();
    if (error == QNetworkReply::NoError)
        return response.status == 206 ? RangeAnswer::Continued : RangeAnswer::WholeFile;
    if (response.status == 416 && m_offset > 0)
        return RangeAnswer::NotSatisfiable;
    throw FetchFailure::ofReply(*m_reply, m_client.m_disconnected ? FetchFailure::Kind::Cancelled
                                                                  : FetchFailure::Kind::TimedOut);
}

HttpClient::RangeAnswer HttpClient::run(QNetworkReply *reply, const SinkChooser &sinkFor,
                                        qint64 offset)
{
    m_running = reply;
    m_disconnected = false;
    m_response = {};
    Transfer transfer(*this, reply, sinkFor, offset);
    transfer.watchTimeouts();
    transfer.takeBodyAsItArrives();
    transfer.wait();
    transfer.finishBody();
    return transfer.outcome();
}
