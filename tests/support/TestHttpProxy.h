#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// A forward HTTP proxy on 127.0.0.1 for the tests, running in a thread of its own. Whatever host
// a request names, the proxy connects to that port on 127.0.0.1: a test can address a server by
// a name only the proxy knows ("http://varn.test:PORT/"), so the request can succeed through the
// proxy alone, and nothing leaves the machine. Each connection carries one request.
class TestHttpProxy
{
public:
    TestHttpProxy();
    ~TestHttpProxy();

    // "http://127.0.0.1:PORT", as http_proxy names it.
    QString url() const;
    // The request lines that came through, as clients sent them: "GET http://varn.test:80/x".
    QStringList requests() const;
    // The response to the next request loses its connection after `bodyBytes` bytes of its body,
    // as a network that breaks down would do it.
    void cutNextResponse(qint64 bodyBytes);

private:
    struct State;
    std::unique_ptr<State> d;
};

// Makes `proxy` the system's proxy for plain HTTP (http_proxy, no no_proxy) while it lives, as a
// user's environment would: Qt reads these at each request.
class SystemProxy
{
public:
    explicit SystemProxy(const TestHttpProxy &proxy);
    ~SystemProxy();

private:
    QByteArray m_httpProxy;
    QByteArray m_noProxy;
};
