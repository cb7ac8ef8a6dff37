#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A programmable HTTP server on 127.0.0.1 for the tests, running in a thread of its own.
// Unknown paths answer 404. Every request is logged as "METHOD /path".
class TestHttpServer
{
public:
    TestHttpServer();
    ~TestHttpServer();

    QString url(const QString &path) const;

    // GET and HEAD, with Content-Length.
    void serve(const QString &path, const QByteArray &body);
    // GET and HEAD, chunked: no Content-Length.
    void serveWithoutLength(const QString &path, const QByteArray &body);
    // Sends `body` in pieces of `chunk` bytes, pausing `pauseMs` between them.
    void trickle(const QString &path, const QByteArray &body, int chunk, int pauseMs);
    void redirect(const QString &path, const QString &target);
    // Announces `announced` bytes, sends `sent` of them, then closes the connection.
    void closeEarly(const QString &path, int announced, int sent);
    // Answers with headers, then sends nothing until the server stops.
    void stall(const QString &path);
    // Sets a cookie; a request to `checkPath` answers 200 only if the cookie came back.
    void cookieCheck(const QString &setPath, const QString &checkPath);

    QStringList requests() const;
    // The value of a header of the last request to `path`.
    QString lastHeader(const QString &path, const QString &header) const;

    // A loopback port on which nothing listens.
    static int closedPort();

private:
    struct State;
    std::unique_ptr<State> d;
};
