#include "core/HttpClient.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 readAhead = 1 << 20;

QNetworkRequest requestFor(const QString &url)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    request.setRawHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    return request;
}

qint64 announcedLength(const QNetworkReply &reply)
{
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

bool isSocketError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

} // namespace

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
}

void HttpClient::Get(const QString &url, QIODevice &sink)
{
    run(m_network->get(requestFor(url)), &sink);
}

void HttpClient::Head(const QString &url)
{
    run(m_network->head(requestFor(url)), nullptr);
}

void HttpClient::Disconnect()
{
    if (m_running)
        m_running->abort();
}

void HttpClient::run(QNetworkReply *reply, QIODevice *sink)
{
    // The network is read no further ahead than this: memory stays flat whatever the size.
    reply->setReadBufferSize(readAhead);
    m_running = reply;
    m_contentLength = -1;
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply, [](QNetworkReply *r) { r->deleteLater(); });

    QString timedOut;
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    connect(&connectTimer, &QTimer::timeout, reply, [&] {
        timedOut = u"Connect timed out."_s;
        reply->abort();
    });
    QTimer readTimer;
    readTimer.setSingleShot(true);
    connect(&readTimer, &QTimer::timeout, reply, [&] {
        timedOut = u"Read timed out."_s;
        reply->abort();
    });
    connect(reply, &QNetworkReply::socketStartedConnecting, &connectTimer,
            [&] { connectTimer.start(ConnectTimeout); });
    connect(reply, &QNetworkReply::requestSent, &connectTimer, [&] {
        connectTimer.stop();
        readTimer.start(ReadTimeout);
    });

    bool bodyStarted = false;
    qint64 received = 0;
    QString sinkError;
    auto takeBody = [&] {
        readTimer.start(ReadTimeout);
        const QByteArray data = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!sink || status < 200 || status >= 300 || !sinkError.isEmpty())
            return; // an error page is no body of ours
        if (!bodyStarted) {
            bodyStarted = true;
            m_contentLength = announcedLength(*reply);
            emit workBegin(std::max<qint64>(m_contentLength, 0));
        }
        if (sink->write(data) != data.size()) {
            sinkError = sink->errorString();
            reply->abort();
            return;
        }
        received += data.size();
        emit work(received);
    };
    connect(reply, &QNetworkReply::readyRead, this, takeBody);

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // The application quitting ends local loops at once: that ends the transfer too.
    if (!reply->isFinished())
        reply->abort();
    if (reply->bytesAvailable() > 0)
        takeBody();
    if (bodyStarted)
        emit workEnd();

    m_contentLength = announcedLength(*reply);
    const QNetworkReply::NetworkError error = reply->error();
    if (!timedOut.isEmpty())
        throw HttpSocketError(timedOut);
    if (!sinkError.isEmpty())
        throw HttpError(sinkError);
    // A body that ends before its announced length is a broken connection, however the
    // reply reports it: a cut package or updater must never pass for a complete one.
    if (error == QNetworkReply::NoError) {
        const bool truncated = sink && m_contentLength >= 0 && received != m_contentLength
                               && !reply->hasRawHeader("Content-Encoding");
        if (!truncated)
            return;
        throw HttpConnectionClosed(u"Connection Closed Gracefully."_s);
    }
    if (error == QNetworkReply::OperationCanceledError)
        throw HttpError(u"Disconnected."_s);
    if (error == QNetworkReply::RemoteHostClosedError)
        throw HttpConnectionClosed(u"Connection Closed Gracefully."_s);
    if (isSocketError(error))
        throw HttpSocketError(reply->errorString());
    // Its status would only name the last redirect.
    if (error == QNetworkReply::TooManyRedirectsError)
        throw HttpError(u"The server sent too many redirects."_s);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        throw HttpError(u"HTTP/1.1 "_s + QString::number(status) + u' ' + reason);
    }
    throw HttpError(reply->errorString());
}
