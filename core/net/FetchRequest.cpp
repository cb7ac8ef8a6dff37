/*
 * Builds the requests the other network code sends, and reads the Content-Range header of an
 * answer. make() sets what all requests share, and range() adds the byte span on top of it, so a
 * change in make() reaches both. contentRange() stands apart and works on the header's bytes
 * alone.
 */
#include "core/net/FetchRequest.h"

namespace FetchRequest {

QNetworkRequest make(const QString &url, int readTimeoutMs, Caching caching)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    request.setRawHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    if (caching == Caching::Fresh) {
        // Every cache on the way asks the host again; Pragma for the HTTP/1.0 ones.
        request.setRawHeader("Cache-Control", "no-cache");
        request.setRawHeader("Pragma", "no-cache");
        // The two headers speak to caches on the network; this attribute makes Qt skip a cache of
        // its own.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    }
    // Where the server offers it (over https, through ALPN): many requests share one connection.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    // At 0 no time-out is set: HttpClient passes 0 and runs its own timers.
    if (readTimeoutMs > 0)
        request.setTransferTimeout(readTimeoutMs);
    return request;
}

QNetworkRequest range(const QString &url, qint64 first, qint64 end, const QString &validator,
                      int readTimeoutMs, Caching caching)
{
    QNetworkRequest request = make(url, readTimeoutMs, caching);
    // A compressed body would number its bytes differently from the file.
    request.setRawHeader("Accept-Encoding", "identity");
    if (first > 0 || end >= 0) {
        // HTTP counts the last byte in, `end` does not: 100 and 200 give "bytes=100-199", 100 and
        // -1 give "bytes=100-".
        request.setRawHeader("Range", "bytes=" + QByteArray::number(first) + '-'
                                          + (end >= 0 ? QByteArray::number(end - 1) : QByteArray()));
        if (!validator.isEmpty())
            request.setRawHeader("If-Range", validator.toLatin1());
    }
    return request;
}

ContentRange contentRange(const QByteArray &value)
{
    const QByteArray range = value.trimmed();
    const qsizetype slash = range.indexOf('/');
    if (!range.startsWith("bytes ") || slash < 0)
        return {};
    ContentRange named;
    bool ok = false;
    // A size sent as "*" does not parse, so total stays -1.
    if (const qint64 total = range.mid(slash + 1).toLongLong(&ok); ok)
        named.total = total;
    const QByteArray span = range.mid(6, slash - 6).trimmed();
    if (const qint64 first = span.left(span.indexOf('-')).toLongLong(&ok); ok && span.contains('-'))
        named.first = first;
    return named;
}

} // namespace FetchRequest
