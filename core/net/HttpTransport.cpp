/*
 * Runs many HTTP requests side by side, each known to the caller only by a number. get() starts a
 * reply on the connections of its place and files it in m_running; the reply's signals are passed
 * on with that number, and the caller then asks for the head, the bytes and the result. An entry
 * stays until end() takes it out, also after the reply has finished.
 */
#include "core/net/HttpTransport.h"

#include "core/net/AbandonReply.h"
#include "core/net/FetchRequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <algorithm>

HttpTransport::HttpTransport(QObject *parent)
    : Transport(parent)
{
}

HttpTransport::~HttpTransport()
{
    // Runs before the members are destroyed, so m_connections still exists while the replies are
    // given up.
    for (const Running &running : std::as_const(m_running))
        abandonReply(running.reply, this);
}

quint64 HttpTransport::get(const Request &request)
{
    const FetchRequest::Caching caching = FetchRequest::fixedContent(request.pastCaches);
    QNetworkRequest made = request.ranged
        ? FetchRequest::range(request.url, request.first, request.end, {}, request.readTimeoutMs, caching)
        : FetchRequest::make(request.url, request.readTimeoutMs, caching);
    made.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, request.pipelined);
    QNetworkReply *reply = m_connections.network(request.place).get(made);
    reply->setReadBufferSize(request.readBuffer);
    // Numbers start at 1 and are not reused, so a late call with an ended number finds no entry
    // instead of another request.
    const quint64 id = ++m_made;
    m_running.insert(id, {reply, request.place});
    // Over HTTP/2 Qt may never say requestSent: the head's arrival says it was.
    connect(reply, &QNetworkReply::requestSent, this, [this, id] { emit sent(id); });
    // sent can therefore come more than once for one request, and listeners must bear the repeat.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id] { emit sent(id); });
    connect(reply, &QNetworkReply::readyRead, this, [this, id] { emit readable(id); });
    connect(reply, &QNetworkReply::finished, this, [this, id] { emit finished(id); });
    return id;
}

RangeReply HttpTransport::head(quint64 request) const
{
    // The number must come from get() and not have been through end(): the reply is used without a
    // null check, as in http2(), isFinished() and failure(). Before the headers are in, the status
    // reads as 0.
    const QNetworkReply *reply = m_running.value(request).reply;
    return RangeReply::read(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                            reply->rawHeader("Content-Range"));
}

bool HttpTransport::http2(quint64 request) const
{
    return m_running.value(request).reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
}

qint64 HttpTransport::available(quint64 request) const
{
    const QNetworkReply *reply = m_running.value(request).reply;
    // A reply Qt ended for its time-out is closed: nothing more is read from it.
    return reply && reply->isOpen() ? reply->bytesAvailable() : 0;
}

qint64 HttpTransport::read(quint64 request, char *into, qint64 most)
{
    QNetworkReply *reply = m_running.value(request).reply;
    // QIODevice's -1 for an error becomes 0, so 0 does not tell why no bytes came; isFinished()
    // and failure() do.
    return reply && reply->isOpen() ? std::max<qint64>(reply->read(into, most), 0) : 0;
}

bool HttpTransport::isFinished(quint64 request) const
{
    return m_running.value(request).reply->isFinished();
}

std::optional<FetchFailure> HttpTransport::failure(quint64 request) const
{
    const QNetworkReply &reply = *m_running.value(request).reply;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without a Qt error still fails on another status, such as 204. Ask once the reply
    // has finished: before the headers the status is 0, which counts as a failure too.
    if (reply.error() == QNetworkReply::NoError && (status == 200 || status == 206))
        return std::nullopt;
    return FetchFailure::ofReply(reply);
}

void HttpTransport::end(quint64 request)
{
    // Taken out first, so that the search below sees only the other requests. A second end() finds
    // nothing and returns.
    const Running running = m_running.take(request);
    if (!running.reply)
        return;
    if (running.reply->isFinished()) {
        running.reply->disconnect(this);
        // The deletion waits for the event loop, so the reply can still be asked for its manager
        // below.
        running.reply->deleteLater();
    } else {
        abandonReply(running.reply, this);
    }
    QNetworkAccessManager *network = running.reply->manager();
    m_connections.ended(network, std::any_of(m_running.cbegin(), m_running.cend(), [&](const Running &other) {
                            return other.reply->manager() == network;
                        }));
}

void HttpTransport::renew(quint64 request)
{
    // Looks the entry up without removing it: the request still needs its end().
    const Running running = m_running.value(request);
    if (running.reply)
        m_connections.renew(running.place, running.reply->manager());
}

void HttpTransport::drop(int place)
{
    m_connections.drop(place);
}
