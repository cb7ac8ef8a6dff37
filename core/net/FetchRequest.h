#pragma once

#include <QNetworkRequest>
#include <QString>

// Every request the updater sends is made here: one agent, redirects that never lead from https
// to http, nothing taken from a cache, and a read time-out.
namespace FetchRequest {

// `readTimeoutMs`: the transfer ends after this long without data (0: the caller watches).
QNetworkRequest make(const QString &url, int readTimeoutMs = 0);
// The bytes [first, end) of the file (`end` -1: to its end), as they lie in the file: the body is
// not compressed on the way. With `validator` (If-Range), a server whose file changed sends the
// whole new file instead.
QNetworkRequest range(const QString &url, qint64 first, qint64 end, const QString &validator = {},
                      int readTimeoutMs = 0);

// What a "Content-Range" header names: "bytes 100-199/1000" or "bytes */1000". The first byte
// of the body and the file's size, -1 where the header does not give them.
struct ContentRange
{
    qint64 first = -1;
    qint64 total = -1;
};
ContentRange contentRange(const QByteArray &value);

} // namespace FetchRequest
