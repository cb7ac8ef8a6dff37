#pragma once

#include "core/Exception.h"

#include <QObject>
#include <QPointer>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// Failures of a transfer. The classes tell apart what the program reports differently.
class HttpError : public Exception // any failure of the client, an HTTP error status included
{
public:
    using Exception::Exception;
};

class HttpConnectionClosed : public HttpError // the peer closed the connection
{
public:
    using HttpError::HttpError;
};

class HttpSocketError : public HttpError // refused, unreachable, host not found, timed out
{
public:
    using HttpError::HttpError;
};

// The window's HTTP client. Calls are synchronous: each returns when its reply has ended, and
// the window goes on handling events meanwhile (a local event loop), so a click can reach a
// handler in the middle of a transfer and call Disconnect(). Redirects are followed and cookies
// kept between requests.
class HttpClient : public QObject
{
    Q_OBJECT

public:
    explicit HttpClient(QObject *parent = nullptr);

    // Milliseconds from the start of the connection until the request is sent.
    int ConnectTimeout = 15000;
    // Milliseconds without any data from the server.
    int ReadTimeout = 30000;

    // Writes the response body into `sink` as it arrives. Throws on failure.
    void Get(const QString &url, QIODevice &sink);
    // Throws on failure; ContentLength() then tells the announced size.
    void Head(const QString &url);
    // The length the server announced for the running or last response; -1 when it announced
    // none.
    qint64 ContentLength() const { return m_contentLength; }
    // Ends the running transfer; its call throws HttpError.
    void Disconnect();

signals:
    // Around the body of a GET: the announced size (0 when unknown), the bytes received so far,
    // and the end.
    void workBegin(qint64 announcedSize);
    void work(qint64 received);
    void workEnd();

private:
    void run(QNetworkReply *reply, QIODevice *sink);

    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_running;
    qint64 m_contentLength = -1;
};
