#include "tests/support/TestHttpServer.h"

#include <QTcpServer>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct TestHttpServer::State
{
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::map<std::string, httplib::Server::Handler> routes;
    std::condition_variable stopping;
    bool stopped = false;
    QStringList requests;
    std::map<std::string, httplib::Headers> lastHeaders;
    std::map<std::string, QStringList> rangesAsked;

    void route(const QString &path, httplib::Server::Handler handler)
    {
        std::lock_guard lock(mutex);
        routes[path.toStdString()] = std::move(handler);
    }

    // Sleeps up to `ms`, or less when the server stops; returns whether it is still running.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex);
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped; });
    }
};

TestHttpServer::TestHttpServer()
    : d(std::make_unique<State>())
{
    // One route that looks the path up, so a test can replace or withdraw what a path serves.
    d->server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        httplib::Server::Handler handler;
        {
            // Logged on arrival: a client may have its answer before a logger after it runs.
            std::lock_guard lock(d->mutex);
            d->requests.append(QString::fromStdString(request.method + ' ' + request.path));
            d->lastHeaders[request.path] = request.headers;
            if (request.method == "GET")
                d->rangesAsked[request.path].append(
                    QString::fromStdString(request.get_header_value("Range")));
            const auto route = d->routes.find(request.path);
            if (route != d->routes.end())
                handler = route->second;
        }
        if (handler)
            handler(request, response);
        else
            response.status = 404;
    });
    // One request per connection: an idle kept-alive connection would hold up stopping.
    d->server.set_keep_alive_max_count(1);
    d->port = d->server.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the thread accepts.
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // A stop() that comes before the thread listens is lost, and join() would wait for ever.
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopped = true;
    }
    d->stopping.notify_all();
    d->server.stop();
    d->thread.join();
}

QString TestHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(d->port).arg(path);
}

void TestHttpServer::serve(const QString &path, const QByteArray &body)
{
    d->route(path, [body](const httplib::Request &, httplib::Response &response) {
        response.set_content(body.toStdString(), "application/octet-stream");
    });
}

void TestHttpServer::serveWithoutLength(const QString &path, const QByteArray &body)
{
    d->route(path, [body](const httplib::Request &, httplib::Response &response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [body](size_t offset, httplib::DataSink &sink) {
                if (offset < size_t(body.size()))
                    sink.write(body.constData() + offset, size_t(body.size()) - offset);
                else
                    sink.done();
                return true;
            });
    });
}

void TestHttpServer::trickle(const QString &path, const QByteArray &body, int chunk, int pauseMs,
                             bool announceLength)
{
    State *state = d.get();
    d->route(path, [=](const httplib::Request &, httplib::Response &response) {
        auto piece = [=](size_t offset, httplib::DataSink &sink) {
            if (offset > 0 && !state->pause(pauseMs))
                return false;
            const size_t length = std::min(size_t(chunk), size_t(body.size()) - offset);
            sink.write(body.constData() + offset, length);
            if (!announceLength && offset + length == size_t(body.size()))
                sink.done();
            return true;
        };
        if (announceLength)
            response.set_content_provider(
                size_t(body.size()), "application/octet-stream",
                [=](size_t offset, size_t, httplib::DataSink &sink) { return piece(offset, sink); });
        else
            response.set_chunked_content_provider(
                "application/octet-stream",
                [=](size_t offset, httplib::DataSink &sink) { return piece(offset, sink); });
    });
}

void TestHttpServer::serveGenerated(const QString &path, qint64 size)
{
    d->route(path, [size](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(
            size_t(size), "application/octet-stream",
            [](size_t offset, size_t length, httplib::DataSink &sink) {
                std::string block(std::min<size_t>(length, 64 * 1024), char('a' + offset % 26));
                sink.write(block.data(), block.size());
                return true;
            });
    });
}

void TestHttpServer::withdraw(const QString &path)
{
    std::lock_guard lock(d->mutex);
    d->routes.erase(path.toStdString());
}

void TestHttpServer::redirect(const QString &path, const QString &target)
{
    d->route(path, [target](const httplib::Request &, httplib::Response &response) {
        response.set_redirect(target.toStdString());
    });
}

void TestHttpServer::respondWithStatus(const QString &path, int status)
{
    d->route(path, [status](const httplib::Request &, httplib::Response &response) {
        response.status = status;
    });
}

void TestHttpServer::closeEarly(const QString &path, int announced, int sent)
{
    d->route(path, [=](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(
            size_t(announced), "application/octet-stream",
            [=](size_t offset, size_t, httplib::DataSink &sink) {
                if (offset >= size_t(sent))
                    return false; // drops the connection
                const std::string part(size_t(sent) - offset, 'x');
                sink.write(part.data(), part.size());
                return true;
            });
    });
}

void TestHttpServer::stall(const QString &path)
{
    State *state = d.get();
    d->route(path, [=](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(
            1, "application/octet-stream", [=](size_t, size_t, httplib::DataSink &) {
                state->pause(60000);
                return false;
            });
    });
}

void TestHttpServer::cookieCheck(const QString &setPath, const QString &checkPath)
{
    d->route(setPath, [](const httplib::Request &, httplib::Response &response) {
        response.set_header("Set-Cookie", "session=varn; Path=/");
        response.set_content("set", "text/plain");
    });
    d->route(checkPath, [](const httplib::Request &request, httplib::Response &response) {
        if (request.get_header_value("Cookie").find("session=varn") == std::string::npos)
            response.status = 403;
        else
            response.set_content("ok", "text/plain");
    });
}

namespace {

// The first byte of "bytes=N-" or "bytes=N-M"; -1 for anything else.
qint64 rangeStart(const std::string &range)
{
    const QByteArray value = QByteArray::fromStdString(range).trimmed();
    const qsizetype dash = value.indexOf('-');
    if (!value.startsWith("bytes=") || dash < 0 || value.contains(','))
        return -1;
    bool ok = false;
    const qint64 first = value.mid(6, dash - 6).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

void TestHttpServer::serveFile(const QString &path, const File &file)
{
    State *state = d.get();
    auto faultsArmed = std::make_shared<std::atomic_bool>(true);
    d->route(path, [=](const httplib::Request &request, httplib::Response &response) {
        // httplib would cut the body to the Range by itself, whatever the status; this route
        // answers ranges on its own terms.
        const_cast<httplib::Request &>(request).ranges.clear();
        const qint64 size = file.body.size();
        if (!file.etag.isEmpty())
            response.set_header("ETag", file.etag.toStdString());
        if (!file.lastModified.isEmpty())
            response.set_header("Last-Modified", file.lastModified.toStdString());
        response.set_header("Accept-Ranges", file.ranges ? "bytes" : "none");

        const std::string ifRange = request.get_header_value("If-Range");
        const bool sameFile = ifRange.empty() || (!file.etag.isEmpty() && ifRange == file.etag.toStdString())
                              || (!file.lastModified.isEmpty() && ifRange == file.lastModified.toStdString());
        const qint64 first = file.ranges && sameFile ? rangeStart(request.get_header_value("Range")) : -1;
        if (first >= size) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        const qint64 start = std::max<qint64>(first, 0);
        if (first >= 0) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(start) + '-'
                                                     + std::to_string(size - 1) + '/'
                                                     + std::to_string(size));
        }
        const bool faulty = request.method == "GET" && faultsArmed->exchange(false);
        const qint64 cutAt = faulty ? file.cutAt : -1;
        const qint64 stallAt = faulty ? file.stallAt : -1;
        response.set_content_provider(
            size_t(size - start), "application/octet-stream",
            [=](size_t offset, size_t length, httplib::DataSink &sink) {
                const qint64 sent = qint64(offset);
                if (cutAt >= 0 && sent >= cutAt) {
                    // The client reads what came before the connection goes: when a body and
                    // the end of its connection reach Qt in one burst, Qt may send the GET
                    // again by itself, and that request's bytes would count here too.
                    state->pause(200);
                    return false; // drops the connection
                }
                if (stallAt >= 0 && sent >= stallAt) {
                    state->pause(60000);
                    return false;
                }
                // Paced as over a network, for the same reason.
                if (sent > 0 && !state->pause(1))
                    return false;
                qint64 piece = std::min<qint64>(qint64(length), 16 * 1024);
                for (const qint64 limit : {cutAt, stallAt}) {
                    if (limit >= 0)
                        piece = std::min(piece, limit - sent);
                }
                return sink.write(file.body.constData() + start + sent, size_t(piece));
            });
    });
}

QStringList TestHttpServer::rangesAsked(const QString &path) const
{
    std::lock_guard lock(d->mutex);
    const auto asked = d->rangesAsked.find(path.toStdString());
    return asked == d->rangesAsked.end() ? QStringList() : asked->second;
}

QStringList TestHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

QString TestHttpServer::lastHeader(const QString &path, const QString &header) const
{
    std::lock_guard lock(d->mutex);
    const auto headers = d->lastHeaders.find(path.toStdString());
    if (headers == d->lastHeaders.end())
        return {};
    const auto value = headers->second.find(header.toStdString());
    return value == headers->second.end() ? QString() : QString::fromStdString(value->second);
}

int TestHttpServer::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // closed again when `probe` goes
}
