/*
 * Answers HTTP on the loopback with plain blocking code. A listener in the `acceptor` thread hands
 * each accepted descriptor to a new std::thread, which reads one request, looks up the Handler for
 * its path, writes the Response and closes. The public methods that set up a path do little more
 * than store a Handler closure, which runs later on a connection's thread. The routes and logs are
 * shared under one mutex, while `stopped` and `stopping` let the destructor end waiting
 * connections before it joins their threads.
 */
#include "tests/support/TestHttpServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// Blocking socket calls return this often to see whether the server stops.
constexpr int pollMs = 50;

QByteArray reasonPhrase(int status)
{
    // Built once, on the first call, and only read afterwards, so the connection threads can share
    // it without a lock.
    static const std::map<int, QByteArray> phrases{
        {200, "OK"}, {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {410, "Gone"}, {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const auto phrase = phrases.find(status);
    return phrase == phrases.end() ? QByteArray() : phrase->second; // a status line may go without
}

// Header names are case-insensitive; the first of repeated headers counts.
QByteArray headerIn(const Headers &headers, QByteArrayView name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    // An absent header looks the same as an empty one to a caller that tests isEmpty(), as
    // serveFile does with If-Range.
    return {};
}

struct Request
{
    QByteArray method;
    QString path; // decoded, without the query, as routes name it
    Headers headers;

    QByteArray header(QByteArrayView name) const { return headerIn(headers, name); }
};

// A response body as it goes out, in chunks when no length is announced. Each write waits until
// the system has taken the bytes: memory stays flat whatever the size, and a client that goes
// away or the server stopping ends the writes.
class Body
{
public:
    // Keeps references only, so the socket and the flag must outlive it; answer() holds it on the
    // stack beside the socket.
    Body(QTcpSocket &socket, bool chunked, const std::atomic_bool &stopped)
        : m_socket(socket)
        , m_chunked(chunked)
        , m_stopped(stopped)
    {
    }

    // False once the connection is gone.
    bool write(const QByteArray &bytes)
    {
        if (!m_chunked)
            return send(bytes);
        if (bytes.isEmpty())
            return true; // an empty chunk would end the body
        // A chunk is its size in hexadecimal, a line break, the bytes and another line break: 26
        // bytes go out behind "1a".
        return send(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
    }

    // The zero-sized chunk tells the client that the body is complete. answer() leaves it out when
    // the body function returned false, so a broken chunked response can be told from a finished
    // one.
    bool end() { return !m_chunked || send("0\r\n\r\n"); }

    // Unframed, as the head goes.
    bool send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0) {
            // A false result may be a mere timeout with a slow client, so it ends the loop only
            // when the connection is gone or the server stops; otherwise the wait starts again.
            if (!m_socket.waitForBytesWritten(pollMs)
                && (m_socket.state() != QAbstractSocket::ConnectedState || m_stopped))
                return false;
        }
        return true;
    }

private:
    QTcpSocket &m_socket;
    const bool m_chunked;
    const std::atomic_bool &m_stopped;
};

// What a Handler returns: the head as data, the body as a function that writes it piece by piece.
// Handlers fill the fields by position, as in Response{302, headers}, so their order matters. With
// the length left out, the response announces "Content-Length: 0" and has no body.
struct Response
{
    static constexpr qint64 chunked = -1;
    static constexpr qint64 untilClose = -2; // no length: the body ends with the connection

    int status = 200;
    Headers headers = {};
    qint64 length = 0; // Content-Length, or one of the above
    // Sent for a GET only; false drops the connection before the body ends.
    std::function<bool(Body &)> body = {};
};

using Handler = std::function<Response(const Request &)>;

Response ok(qint64 length, std::function<bool(Body &)> body,
            const QByteArray &type = "application/octet-stream")
{
    return {200, {{"Content-Type", type}}, length, std::move(body)};
}

std::function<bool(Body &)> whole(const QByteArray &body)
{
    // Captures the bytes by value, because the function runs on a connection's thread, long after
    // the caller's argument may be gone.
    return [body](Body &out) { return out.write(body); };
}

// The request head up to its blank line, from as many reads as it takes; nothing when the
// client goes or the server stops first.
std::optional<Request> readRequest(QTcpSocket &socket, const std::atomic_bool &stopped)
{
    QByteArray head;
    // Searches everything gathered so far and not just the latest read, so a blank line split
    // between two reads is still found. After a mere timeout readAll() adds nothing and the loop
    // waits again.
    while (!head.contains("\r\n\r\n")) {
        if (!socket.waitForReadyRead(pollMs)
            && (socket.state() != QAbstractSocket::ConnectedState || stopped))
            return {};
        head += socket.readAll();
    }
    // Splitting at the line feed leaves a carriage return on the lines, which the trimmed() calls
    // below take off.
    QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    // "GET /x HTTP/1.1" has three parts. With any other count the caller gets nothing and closes
    // the connection without an answer or a log entry.
    if (requestLine.size() != 3)
        return {};
    const QByteArray &target = requestLine[1];
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" becomes "/a?b".
    const qsizetype query = target.indexOf('?');
    const QByteArray path = query < 0 ? target : target.left(query);
    Request request{requestLine[0], QString::fromUtf8(QByteArray::fromPercentEncoding(path)), {}};
    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(':');
        // Only the first colon separates, so a value such as "localhost:80" stays whole. Lines
        // with no colon, or with nothing before it, are dropped.
        if (colon > 0)
            request.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return request;
}

// Hands on the descriptor of each connection it accepts, in the thread it lives in.
class Listener : public QTcpServer
{
public:
    explicit Listener(std::function<void(qintptr)> accepted)
        : m_accepted(std::move(accepted))
    {
    }

protected:
    // Replaces QTcpServer's own handling, which would create the socket in this thread. A
    // QTcpSocket has to be used in the thread it belongs to, so only the bare descriptor is passed
    // on.
    void incomingConnection(qintptr descriptor) override { m_accepted(descriptor); }

private:
    std::function<void(qintptr)> m_accepted;
};

} // namespace

// Shared by the test's thread, the acceptor and the connection threads. The mutex guards the
// routes and the logs; `port` is written once, before the constructor returns, and is read without
// it.
struct TestHttpServer::State
{
    QThread acceptor;
    Listener *listener = nullptr; // lives in `acceptor`
    quint16 port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    // Atomic because readRequest and Body::send read it without the lock. Setting it under the
    // lock keeps a waiter from testing it, missing the notification and then sleeping on.
    std::atomic_bool stopped = false; // set under `mutex`, for `stopping`
    // Finished threads stay here too, until the destructor joins them.
    std::vector<std::thread> connections; // one for each, answered with blocking calls
    std::map<QString, Handler> routes;
    QStringList requests;
    std::map<QString, Headers> lastHeaders;
    // One entry for each GET, an empty string where it had no Range header; a HEAD adds none.
    std::map<QString, QStringList> rangesAsked;

    void route(const QString &path, Handler handler)
    {
        std::lock_guard lock(mutex);
        // Replaces an earlier handler for the path. A request that already took its copy finishes
        // with the old one.
        routes[path] = std::move(handler);
    }

    // Sleeps up to `ms`, or less when the server stops; returns whether it is still running.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, true once stopped, hence the negation. The mutex
        // is released during the wait, so other requests go on.
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return bool(stopped); });
    }

    void waitForStop()
    {
        std::unique_lock lock(mutex);
        stopping.wait(lock, [this] { return bool(stopped); });
    }

    // One request, then the connection closes as its socket goes.
    void answer(qintptr descriptor)
    {
        // Created here so that it belongs to this connection's thread; its destructor closes the
        // connection on each way out.
        QTcpSocket socket;
        if (!socket.setSocketDescriptor(descriptor))
            return;
        const std::optional<Request> request = readRequest(socket, stopped);
        if (!request)
            return;
        const bool head = request->method == "HEAD";
        // Copied under the lock but called after it is released. Body functions call pause() and
        // waitForStop(), which lock the same mutex and would deadlock, and withdraw() may erase
        // the route while the copy is in use.
        Handler handler;
        {
            // Logged on arrival: a client may have its answer before a logger after it runs.
            std::lock_guard lock(mutex);
            requests.append(QString::fromLatin1(request->method) + u' ' + request->path);
            lastHeaders[request->path] = request->headers;
            if (request->method == "GET")
                rangesAsked[request->path].append(QString::fromUtf8(request->header("Range")));
            const auto route = routes.find(request->path);
            // Methods other than GET and HEAD are logged as well but find no handler, so they get
            // 404 even on a known path.
            if (route != routes.end() && (head || request->method == "GET"))
                handler = route->second;
        }
        const Response response = handler ? handler(*request) : Response{404};

        QByteArray status = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                            + reasonPhrase(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            status += name + ": " + value + "\r\n";
        if (response.length >= 0)
            status += "Content-Length: " + QByteArray::number(response.length) + "\r\n";
        else if (response.length == Response::chunked)
            status += "Transfer-Encoding: chunked\r\n";
        // One request per connection: an idle kept-alive connection would hold up stopping.
        status += "Connection: close\r\n\r\n";
        Body body(socket, response.length == Response::chunked, stopped);
        // A HEAD gets the same head as a GET, with its length, but no body. When the body function
        // returns false, end() is skipped and the connection closes on an unfinished response.
        if (body.send(status) && !head && response.body && response.body(body))
            body.end();
    }
};

TestHttpServer::TestHttpServer()
    : d(std::make_unique<State>())
{
    // The State is on the heap and its address stays put, so the listener, threads and handlers
    // can hold a plain pointer; the destructor ends them all before it is freed.
    State *state = d.get();
    d->listener = new Listener([state](qintptr descriptor) {
        std::lock_guard lock(state->mutex);
        state->connections.emplace_back([state, descriptor] { state->answer(descriptor); });
    });
    // Moved before it listens, so that its socket is set up in the acceptor's thread and
    // connections are reported there.
    d->listener->moveToThread(&d->acceptor);
    d->acceptor.start();
    QMetaObject::invokeMethod(
        d->listener,
        [state] {
            // No port is given, so the system picks a free one. The blocking call has the
            // constructor wait until it is known, and url() is usable at once.
            state->listener->listen(QHostAddress::LocalHost);
            state->port = state->listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

TestHttpServer::~TestHttpServer()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopped = true;
    }
    d->stopping.notify_all();
    Listener *listener = d->listener;
    // The order matters. A QObject is deleted in its own thread, and this blocking call needs that
    // thread's event loop, so it comes before quit(). With the listener gone no connection can be
    // added, and the loop below walks a vector that no longer changes.
    QMetaObject::invokeMethod(
        listener, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
    d->acceptor.quit();
    d->acceptor.wait();
    // A std::thread destroyed unjoined would terminate the program, and these threads still use
    // the State.
    for (std::thread &connection : d->connections)
        connection.join();
}

QString TestHttpServer::url(const QString &path) const
{
    // The path goes in last, so a "%20" in it isn't taken for a place marker by a later arg().
    return u"http://127.0.0.1:%1%2"_s.arg(d->port).arg(path);
}

void TestHttpServer::serve(const QString &path, const QByteArray &body)
{
    d->route(path, [body](const Request &) { return ok(body.size(), whole(body)); });
}

void TestHttpServer::serveWithoutLength(const QString &path, const QByteArray &body)
{
    d->route(path, [body](const Request &) { return ok(Response::chunked, whole(body)); });
}

void TestHttpServer::trickle(const QString &path, const QByteArray &body, int chunk, int pauseMs,
                             bool announceLength)
{
    State *state = d.get();
    d->route(path, [=](const Request &) {
        return ok(announceLength ? body.size() : Response::chunked, [=](Body &out) {
            // With 10 bytes and a `chunk` of 4 the pieces are 4, 4 and 2, with two pauses between
            // them. `chunk` must be above zero, or the offset would not advance.
            for (qsizetype offset = 0; offset < body.size(); offset += chunk) {
                if (offset > 0 && !state->pause(pauseMs))
                    return false;
                if (!out.write(body.mid(offset, chunk)))
                    return false;
            }
            return true;
        });
    });
}

void TestHttpServer::serveGenerated(const QString &path, qint64 size)
{
    d->route(path, [size](const Request &) {
        return ok(size, [size](Body &out) {
            constexpr qint64 block = 64 * 1024;
            for (qint64 offset = 0; offset < size; offset += block) {
                // The bytes depend on the offset alone, so repeated requests get the same body.
                // Each block repeats one letter: 'a' at 0, 'q' at 65536 (remainder 16), 'g' at
                // 131072 (remainder 6). The last block is cut to what is left.
                if (!out.write(QByteArray(std::min(block, size - offset), char('a' + offset % 26))))
                    return false;
            }
            return true;
        });
    });
}

void TestHttpServer::withdraw(const QString &path)
{
    std::lock_guard lock(d->mutex);
    // The path answers 404 from now on, while its logged requests and headers stay.
    d->routes.erase(path);
}

void TestHttpServer::redirect(const QString &path, const QString &target)
{
    d->route(path, [target](const Request &) {
        return Response{302, {{"Location", target.toUtf8()}}};
    });
}

void TestHttpServer::serveErrorPage(const QString &path, int status, const QByteArray &page)
{
    d->route(path, [=](const Request &) {
        return Response{status, {{"Content-Type", "text/html"}}, page.size(), whole(page)};
    });
}

void TestHttpServer::respondWithStatus(const QString &path, int status, const Headers &headers)
{
    d->route(path, [status, headers](const Request &) { return Response{status, headers}; });
}

void TestHttpServer::closeEarly(const QString &path, int announced, int sent)
{
    d->route(path, [=](const Request &) {
        // Nothing announced is no length at all, so a HEAD tells no size either.
        return ok(announced > 0 ? announced : Response::untilClose, [sent](Body &out) {
            // The result doesn't matter, since the connection ends either way. With 100 announced
            // and 40 sent the client misses 60 bytes; with 0 announced, the close is the regular
            // end of the body.
            out.write(QByteArray(sent, 'x'));
            return false;
        });
    });
}

void TestHttpServer::stall(const QString &path)
{
    State *state = d.get();
    d->route(path, [state](const Request &) {
        // One byte is announced so that the client has something to wait for; a length of 0 would
        // make the response complete with its head.
        return ok(1, [state](Body &) {
            state->waitForStop();
            return false;
        });
    });
}

void TestHttpServer::cookieCheck(const QString &setPath, const QString &checkPath)
{
    d->route(setPath, [](const Request &) {
        const QByteArray body = "set";
        Response response = ok(body.size(), whole(body), "text/plain");
        response.headers.emplaceBack("Set-Cookie", "session=varn; Path=/");
        return response;
    });
    d->route(checkPath, [](const Request &request) {
        const QByteArray body = "ok";
        // Looks anywhere in the header, as a client may send several cookies in one line.
        if (!request.header("Cookie").contains("session=varn"))
            return Response{403};
        return ok(body.size(), whole(body), "text/plain");
    });
}

namespace {

// The first byte of "bytes=N-" or "bytes=N-M"; -1 for anything else.
qint64 rangeStart(const QByteArray &range)
{
    const QByteArray value = range.trimmed();
    const qsizetype dash = value.indexOf('-');
    if (!value.startsWith("bytes=") || dash < 0 || value.contains(','))
        return -1;
    bool ok = false;
    // In "bytes=100-" the dash is at 9, so three characters from 6 give 100. In "bytes=-500"
    // nothing stands before the dash, the conversion fails and the result is -1. An end such as
    // the 9 in "bytes=0-9" is not looked at.
    const qint64 first = value.mid(6, dash - 6).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

void TestHttpServer::serveFile(const QString &path, const File &file)
{
    State *state = d.get();
    // Behind shared pointers because answer() copies the handler for each request: the copies must
    // share one flag and one counter for the faults to wear off.
    auto faultsArmed = std::make_shared<std::atomic_bool>(true);
    auto busyLeft = std::make_shared<std::atomic_int>(file.busyAnswers);
    d->route(path, [=](const Request &request) {
        // fetch_sub returns the value before the subtraction: with `busyAnswers` at 2, GETs see 2,
        // 1 and 0, so two get 503 and the third is served. A HEAD doesn't count.
        if (request.method == "GET" && busyLeft->fetch_sub(1) > 0)
            return Response{503, {{"Retry-After", file.retryAfter}}};
        const qint64 size = file.body.size();
        Response response;
        if (!file.etag.isEmpty())
            response.headers.emplaceBack("ETag", file.etag);
        if (!file.lastModified.isEmpty())
            response.headers.emplaceBack("Last-Modified", file.lastModified);
        response.headers.emplaceBack("Accept-Ranges", file.ranges ? "bytes" : "none");

        const QByteArray ifRange = request.header("If-Range");
        // An If-Range that matches neither validator means the client holds part of another file,
        // so its range is ignored and the whole body goes out with 200.
        const bool sameFile = ifRange.isEmpty() || (!file.etag.isEmpty() && ifRange == file.etag)
                              || (!file.lastModified.isEmpty() && ifRange == file.lastModified);
        const qint64 first = file.ranges && sameFile ? rangeStart(request.header("Range")) : -1;
        // For a body of 1000 bytes, 999 still gets its last byte and 1000 gets 416. Without a
        // usable range `first` is -1 and never ends up here, even for an empty body.
        if (first >= size) {
            response.status = 416;
            response.headers.emplaceBack("Content-Range", "bytes */" + QByteArray::number(size));
            return response;
        }
        const qint64 start = std::max<qint64>(first, 0);
        if (first >= 0) {
            response.status = 206;
            // From 400 of 1000 bytes this reads "bytes 400-999/1000", and the length below is 600.
            // A range from 0 sends the whole body too, but as 206.
            response.headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(start) + '-'
                                                              + QByteArray::number(size - 1) + '/'
                                                              + QByteArray::number(size));
        }
        response.headers.emplaceBack("Content-Type", "application/octet-stream");
        response.length = size - start;
        // The exchange lets one GET alone take the faults, so a retry runs through. HEADs don't
        // reach it, and the 503 and 416 answers have returned before, so they leave the faults
        // armed.
        const bool faulty = request.method == "GET" && faultsArmed->exchange(false);
        const qint64 cutAt = faulty ? file.cutAt : -1;
        const qint64 stallAt = faulty ? file.stallAt : -1;
        response.body = [=](Body &out) {
            // `sent` counts this response's bytes and not the position in the file, so for a
            // resumed download the limits count from `start`. A limit at or past the response's
            // end never strikes.
            for (qint64 sent = 0; sent < size - start;) {
                if (cutAt >= 0 && sent >= cutAt) {
                    // The client reads what came before the connection goes: when a body and
                    // the end of its connection reach Qt in one burst, Qt may send the GET
                    // again by itself, and that request's bytes would count here too.
                    state->pause(200);
                    return false;
                }
                if (stallAt >= 0 && sent >= stallAt) {
                    state->waitForStop();
                    return false;
                }
                // Paced as over a network, for the same reason.
                if (sent > 0 && !state->pause(1))
                    return false;
                qint64 piece = std::min<qint64>(size - start - sent, 16 * 1024);
                // Shortens the piece to end exactly at a limit: with `cutAt` at 20000 the pieces
                // are 16384 and 3616. The checks above have returned once a limit is reached, so
                // the difference stays positive and the loop moves on.
                for (const qint64 limit : {cutAt, stallAt}) {
                    if (limit >= 0)
                        piece = std::min(piece, limit - sent);
                }
                if (!out.write(file.body.mid(start + sent, piece)))
                    return false;
                sent += piece;
            }
            return true;
        };
        return response;
    });
}

QStringList TestHttpServer::rangesAsked(const QString &path) const
{
    std::lock_guard lock(d->mutex);
    const auto asked = d->rangesAsked.find(path);
    return asked == d->rangesAsked.end() ? QStringList() : asked->second;
}

QStringList TestHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    // A copy taken under the lock, as connection threads may be appending.
    return d->requests;
}

QString TestHttpServer::lastHeader(const QString &path, const QString &header) const
{
    std::lock_guard lock(d->mutex);
    const auto headers = d->lastHeaders.find(path);
    if (headers == d->lastHeaders.end())
        return {};
    return QString::fromUtf8(headerIn(headers->second, header.toLatin1()));
}

int TestHttpServer::closedPort()
{
    QTcpServer probe;
    // The system picks the port here, so its number can be asked for only after this call.
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // closed again when `probe` goes
}
