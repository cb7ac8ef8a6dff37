#pragma once

#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/FetchRequest.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// What the server answered to a GET or HEAD, as far as a download needs it.
struct HttpResponse
{
    int status = 0; // 0 until headers arrive
    QString etag; // as sent, quotes and a weak W/ included; empty when none
    QString lastModified; // as sent; empty when none
    qint64 contentLength = -1; // the body's announced length; -1 when none
    qint64 rangeStart = 0; // the body's first byte within the file: non-zero only for a 206
    qint64 totalLength = -1; // the whole file: Content-Range's total (206, 416), else Content-Length

    // What If-Range may name: a strong ETag, else Last-Modified; empty when the response has
    // neither (a weak ETag cannot be used for ranges).
    QString validator() const;
};

// The window's HTTP client. Calls are synchronous: each returns when its reply has ended, and
// the window goes on handling events meanwhile (a local event loop), so a click can reach a
// handler in the middle of a transfer and call Disconnect(). Redirects are followed and cookies
// kept between requests. Requests go through the system's proxy settings (on Linux http_proxy,
// https_proxy and no_proxy); Qt never sends loopback addresses (localhost, 127.0.0.1) through a
// proxy.
class HttpClient : public QObject
{
    Q_OBJECT

public:
    explicit HttpClient(QObject *parent = nullptr);

    // Milliseconds from the start of the connection until the request is sent.
    int ConnectTimeout = FetchDefaults::connectTimeoutMs;
    // Milliseconds without any data from the server.
    int ReadTimeout = FetchDefaults::readTimeoutMs;
    // A transfer that brings fewer than MinimumSpeed bytes per second during MinimumSpeedWindow
    // milliseconds is broken (TooSlow); 0 turns the check off. Counted from the request.
    qint64 MinimumSpeed = 1024;
    int MinimumSpeedWindow = 30000;

    // How the server answered GetRange().
    enum class RangeAnswer {
        Continued, // 206: the body continues the file at the asked offset
        WholeFile, // 200: the range was ignored or the validator no longer matches: the body is
                   // the whole file from byte 0 (always so for offset 0)
        NotSatisfiable, // 416: no body was written; Response().totalLength is the file's size
                        // when the server told it
    };
    // Picks the device a body is written to, once the headers are in and before the first byte
    // of the body; it may throw (an Exception) to end the transfer with that error.
    using SinkChooser = std::function<QIODevice &(const HttpResponse &)>;

    // Writes the response body into `sink` as it arrives. Throws a FetchFailure on failure. Here and in
    // GetRange() the sink is written on a thread of the client's own until the call returns, and
    // the work signals count what it has written. Only a file whose content a hash fixes may be
    // asked with `caching` Shared (see FetchRequest::Caching).
    void Get(const QString &url, QIODevice &sink,
             FetchRequest::Caching caching = FetchRequest::Caching::Fresh);
    // GETs the file from byte `offset` on ("Range: bytes=offset-"; no Range for 0), provided the
    // file still matches `validator` ("If-Range"; none when empty). The body is not compressed on
    // the way, so offsets are file offsets. The work signals count the whole file: workBegin gets
    // its total size and work() the bytes up to where the body has reached, offset included.
    // Throws on failure as Get() does; a 206 that starts elsewhere than `offset` is WrongPart.
    RangeAnswer GetRange(const QString &url, qint64 offset, const QString &validator,
                         const SinkChooser &sinkFor,
                         FetchRequest::Caching caching = FetchRequest::Caching::Fresh);
    // Throws on failure; ContentLength() then tells the announced size.
    void Head(const QString &url, FetchRequest::Caching caching = FetchRequest::Caching::Fresh);
    // The running or last response.
    const HttpResponse &Response() const { return m_response; }
    // The length the server announced for the running or last response; -1 when it announced
    // none.
    qint64 ContentLength() const { return m_response.contentLength; }
    // Ends the running transfer; its call throws a Cancelled FetchFailure.
    void Disconnect();
    // The manager of the client's connections, which stay open between its requests: another
    // loop may send requests over them too, while the client is not fetching.
    QNetworkAccessManager &network() const { return *m_network; }

signals:
    // Around the body of a GET: the announced size (0 when unknown), the bytes received so far,
    // and the end. For GetRange() both count the whole file: the file's size, and the offset
    // plus the bytes received.
    void workBegin(qint64 announcedSize);
    void work(qint64 received);
    void workEnd();
    // Once a second while the server has sent nothing for `seconds` (at least a few) though the
    // request was sent.
    void silent(const QString &host, int seconds);

private:
    class Transfer;

    RangeAnswer run(QNetworkReply *reply, const SinkChooser &sinkFor, qint64 offset);

    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_running;
    HttpResponse m_response;
    bool m_disconnected = false; // the running transfer was ended by Disconnect()
};
