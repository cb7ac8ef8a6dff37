#include "core/net/HttpClient.h"

#include "core/Wait.h"
#include "core/net/FetchRequest.h"
#include "core/net/WriteBehind.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <exception>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 readAhead = 1 << 20;

qint64 announcedLength(const QNetworkReply &reply)
{
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

// "bytes 100-199/1000" or "bytes */1000": the first byte and the total, -1 where not given.
std::pair<qint64, qint64> contentRange(const QByteArray &value)
{
    const QByteArray range = value.trimmed();
    const qsizetype slash = range.indexOf('/');
    if (!range.startsWith("bytes ") || slash < 0)
        return {-1, -1};
    bool ok = false;
    qint64 total = range.mid(slash + 1).toLongLong(&ok);
    if (!ok)
        total = -1;
    const QByteArray span = range.mid(6, slash - 6).trimmed();
    qint64 first = span.left(span.indexOf('-')).toLongLong(&ok);
    if (!ok || !span.contains('-'))
        first = -1;
    return {first, total};
}

HttpResponse responseOf(const QNetworkReply &reply)
{
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.etag = QString::fromLatin1(reply.rawHeader("ETag"));
    response.lastModified = QString::fromLatin1(reply.rawHeader("Last-Modified"));
    response.contentLength = announcedLength(reply);
    const auto [first, total] = contentRange(reply.rawHeader("Content-Range"));
    if (response.status == 206) {
        response.rangeStart = first;
        response.totalLength = total;
    } else if (response.status == 416) {
        response.totalLength = total;
    } else {
        response.totalLength = response.contentLength;
    }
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
    // Application-wide: every request of the program honours the proxy the system names.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void HttpClient::Get(const QString &url, QIODevice &sink)
{
    run(m_network->get(FetchRequest::make(url)), [&sink](const HttpResponse &) -> QIODevice & { return sink; },
        0);
}

HttpClient::RangeAnswer HttpClient::GetRange(const QString &url, qint64 offset,
                                             const QString &validator, const SinkChooser &sinkFor)
{
    return run(m_network->get(FetchRequest::range(url, offset, -1, validator)), sinkFor, offset);
}

void HttpClient::Head(const QString &url)
{
    run(m_network->head(FetchRequest::make(url)), {}, 0);
}

void HttpClient::Disconnect()
{
    if (m_running) {
        m_disconnected = true;
        m_running->abort();
    }
}

HttpClient::RangeAnswer HttpClient::run(QNetworkReply *reply, const SinkChooser &sinkFor,
                                        qint64 offset)
{
    // The network is read no further ahead than this: memory stays flat whatever the size.
    reply->setReadBufferSize(readAhead);
    m_running = reply;
    m_disconnected = false;
    m_response = {};
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply, [](QNetworkReply *r) { r->deleteLater(); });

    // The first failure seen is the transfer's: what ends it later only follows from it.
    std::optional<FetchFailure> failure;
    const auto fail = [&](const FetchFailure &why) {
        if (!failure)
            failure = why;
        reply->abort();
    };
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    connect(&connectTimer, &QTimer::timeout, reply, [&] { fail(FetchFailure::timedOut(true)); });
    QTimer readTimer;
    readTimer.setSingleShot(true);
    connect(&readTimer, &QTimer::timeout, reply, [&] { fail(FetchFailure::timedOut(false)); });
    // A trickle keeps the read time-out away for ever; each window must bring its share.
    qint64 arrived = 0;
    qint64 arrivedBeforeWindow = 0;
    QTimer speedTimer;
    connect(&speedTimer, &QTimer::timeout, reply, [&] {
        if ((arrived - arrivedBeforeWindow) * 1000 < MinimumSpeed * MinimumSpeedWindow)
            fail(FetchFailure::tooSlow(MinimumSpeed, MinimumSpeedWindow));
        arrivedBeforeWindow = arrived;
    });
    connect(reply, &QNetworkReply::socketStartedConnecting, &connectTimer,
            [&] { connectTimer.start(ConnectTimeout); });
    connect(reply, &QNetworkReply::requestSent, &connectTimer, [&] {
        connectTimer.stop();
        readTimer.start(ReadTimeout);
        if (MinimumSpeed > 0)
            speedTimer.start(MinimumSpeedWindow);
    });

    QIODevice *sink = nullptr;
    qint64 received = 0;
    // The body is written off this thread, which paints the window: a disk the system holds
    // back (writing out a build, say) must not freeze it. Progress counts what is written.
    WriteBehind writer;
    qint64 written = 0;
    std::exception_ptr sinkChoiceError;
    // Only a success status has a body of ours: an error page is none.
    auto startBody = [&] {
        m_response = responseOf(*reply);
        if (!sinkFor || m_response.status < 200 || m_response.status >= 300)
            return;
        if (m_response.status == 206 && m_response.rangeStart != offset)
            return fail(FetchFailure::wrongPart());
        try {
            sink = &sinkFor(m_response);
        } catch (...) {
            sinkChoiceError = std::current_exception();
            reply->abort();
            return;
        }
        emit workBegin(std::max<qint64>(m_response.totalLength, 0));
    };
    auto takeBody = [&] {
        if (const QString failed = writer.failure(); !failed.isEmpty()) {
            if (!failure)
                fail({FetchFailure::Kind::Local, failed});
            return;
        }
        readTimer.start(ReadTimeout);
        if (!sink && !failure && !sinkChoiceError)
            startBody();
        if (!sink || failure) {
            arrived += reply->readAll().size();
            return;
        }
        // A reply that has ended holds no more than its read buffer.
        while (reply->bytesAvailable() > 0 && (reply->isFinished() || !writer.full())) {
            QByteArray data = writer.read(*reply, readAhead);
            if (data.isEmpty())
                return;
            arrived += data.size();
            received += data.size();
            const qint64 size = data.size();
            writer.post(
                std::move(data),
                [sink](const QByteArray &piece) {
                    return sink->write(piece) == piece.size() ? QString() : sink->errorString();
                },
                [&, size] {
                    written += size;
                    emit work(m_response.rangeStart + written);
                });
        }
    };
    connect(reply, &QNetworkReply::readyRead, this, takeBody);
    // Room again: what the reply holds is taken, and the wait for it was the disk's, not the
    // server's.
    connect(&writer, &WriteBehind::written, this, [&] {
        if (!reply->isFinished())
            takeBody();
    });

    LocalWait replied;
    connect(reply, &QNetworkReply::finished, this, [&] { replied.end(); });
    if (reply->isFinished())
        replied.end();
    // The application quitting ends the transfer too, though nobody cancelled it (a download may
    // go on at the next start).
    if (!replied.wait())
        fail(FetchFailure::quitting());
    if (reply->bytesAvailable() > 0)
        takeBody();
    // The reply has ended: only the disk is waited for now.
    connectTimer.stop();
    readTimer.stop();
    speedTimer.stop();
    writer.finish();
    if (!failure && !writer.failure().isEmpty())
        failure = FetchFailure(FetchFailure::Kind::Local, writer.failure());
    // An empty body still has its sink: the caller may have to truncate a file.
    if (!sink && !failure && !sinkChoiceError && reply->error() == QNetworkReply::NoError)
        startBody();
    if (sink)
        emit workEnd();

    m_response = responseOf(*reply);
    const QNetworkReply::NetworkError error = reply->error();
    // A body that ends before its announced length is a broken connection, however the
    // reply reports it: a cut package or updater must never pass for a complete one.
    const bool truncated = error == QNetworkReply::NoError && sink
                           && m_response.contentLength >= 0 && received != m_response.contentLength
                           && !reply->hasRawHeader("Content-Encoding");
    // Qt may send a GET again by itself after its connection broke, for a reply that has ended
    // already; the caller decides whether and from where to ask again, so the connections of a
    // failed transfer are dropped, and such a request with them.
    if (error != QNetworkReply::NoError || truncated || failure || sinkChoiceError)
        m_network->clearConnectionCache();
    if (sinkChoiceError)
        std::rethrow_exception(sinkChoiceError);
    if (failure)
        throw *failure;
    if (truncated)
        throw FetchFailure::closed();
    if (error == QNetworkReply::NoError)
        return m_response.status == 206 ? RangeAnswer::Continued : RangeAnswer::WholeFile;
    if (m_response.status == 416 && offset > 0)
        return RangeAnswer::NotSatisfiable;
    throw FetchFailure::ofReply(*reply, m_disconnected ? FetchFailure::Kind::Cancelled
                                                       : FetchFailure::Kind::TimedOut);
}
