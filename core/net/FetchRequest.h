#pragma once

#include <QNetworkRequest>
#include <QString>

// Every request the updater sends is made here: one agent, redirects that never lead from https
// to http, what a shared cache may answer, and a read time-out.
namespace FetchRequest {

// Whether a shared cache between the player and the host (a school's proxy, a CDN's edge) may
// answer the request.
enum class Caching {
    // The answer must come from the host ("Cache-Control: no-cache"): what the file says is not
    // fixed by anything signed (the manifest, its signature, a package without a SHA-256), or a
    // cache's copy of it was damaged.
    Fresh,
    // A cache may answer: the signed manifest or an index it names fixes the content by its
    // hash, and every byte is checked as it arrives.
    Shared,
};
// For a file whose content a hash fixes: Shared, or Fresh for the one request that goes past
// the caches after a cache's copy was damaged (SourcePool::Next::pastCaches).
constexpr Caching fixedContent(bool pastCaches)
{
    return pastCaches ? Caching::Fresh : Caching::Shared;
}

// `readTimeoutMs`: the transfer ends after this long without data (0: the caller watches).
QNetworkRequest make(const QString &url, int readTimeoutMs = 0, Caching caching = Caching::Fresh);
// The bytes [first, end) of the file (`end` -1: to its end), as they lie in the file: the body is
// not compressed on the way. With `validator` (If-Range), a server whose file changed sends the
// whole new file instead.
QNetworkRequest range(const QString &url, qint64 first, qint64 end, const QString &validator = {},
                      int readTimeoutMs = 0, Caching caching = Caching::Fresh);

// What a "Content-Range" header names: "bytes 100-199/1000" or "bytes */1000". The first byte
// of the body and the file's size, -1 where the header does not give them.
struct ContentRange
{
    qint64 first = -1;
    qint64 total = -1;
};
ContentRange contentRange(const QByteArray &value);

} // namespace FetchRequest
