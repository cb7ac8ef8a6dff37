#include "tests/support/TestHttpProxy.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <mutex>

namespace {

// One client connection: reads the request, sends it on in origin form to 127.0.0.1 at the
// port it names, and hands the response back, cut where the test asked.
class Relay : public QObject
{
public:
    // Told the request line; answers after how many body bytes the response is cut, -1 never.
    using RequestSeen = std::function<qint64(const QByteArray &requestLine)>;

    Relay(QTcpSocket *client, RequestSeen seen, QObject *parent)
        : QObject(parent)
        , m_client(client)
        , m_upstream(new QTcpSocket(this))
        , m_seen(std::move(seen))
    {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this] { readRequest(); });
        connect(client, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_upstreamReached = true;
            m_upstream->write(m_request);
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { relayResponse(); });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] { upstreamEnded(); });
        // The server closing its side after the response is reported here too.
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] { upstreamEnded(); });
    }

private:
    void readRequest()
    {
        if (!m_request.isEmpty()) {
            m_upstream->write(m_client->readAll()); // a request body
            return;
        }
        m_incoming += m_client->readAll();
        const qsizetype headEnd = m_incoming.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        QList<QByteArray> lines = m_incoming.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
        if (requestLine.size() != 3) {
            m_client->abort();
            return;
        }
        const QUrl target = QUrl::fromEncoded(requestLine[1]);
        m_cutAfter = m_seen(requestLine[0] + ' ' + requestLine[1]);
        QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
        m_request = requestLine[0] + ' ' + (path.isEmpty() ? "/" : path) + ' ' + requestLine[2]
                    + "\r\n";
        // One request per connection, whatever the client hoped for.
        for (const QByteArray &line : lines) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name != "connection" && name != "proxy-connection" && name != "keep-alive")
                m_request += line.trimmed() + "\r\n";
        }
        m_request += "Connection: close\r\n\r\n" + m_incoming.mid(headEnd + 4);
        m_upstream->connectToHost(QHostAddress::LocalHost, quint16(target.port(80)));
    }

    void upstreamEnded()
    {
        if (m_cut)
            return; // the client's side closes on its own time
        if (m_upstreamReached)
            relayResponse();
        else
            m_client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        m_client->disconnectFromHost();
    }

    void relayResponse()
    {
        if (m_cut)
            return;
        m_pending += m_upstream->readAll();
        if (m_cutAfter >= 0 && m_allowed < 0) {
            const qsizetype headEnd = m_pending.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            m_allowed = headEnd + 4 + m_cutAfter;
        }
        const qint64 piece = m_allowed < 0 ? m_pending.size()
                                           : std::min<qint64>(m_pending.size(), m_allowed - m_written);
        m_client->write(m_pending.left(piece));
        m_pending.remove(0, piece);
        m_written += piece;
        if (m_allowed >= 0 && m_written >= m_allowed) {
            m_cut = true;
            m_upstream->abort();
            // The client reads what came before the connection goes: when a body and the end of
            // its connection reach Qt in one burst, Qt may send the GET again by itself.
            QTimer::singleShot(200, m_client, [client = m_client] { client->disconnectFromHost(); });
        }
    }

    QTcpSocket *m_client;
    QTcpSocket *m_upstream;
    RequestSeen m_seen;
    QByteArray m_incoming;
    QByteArray m_request;
    QByteArray m_pending;
    qint64 m_cutAfter = -1;
    qint64 m_allowed = -1; // response bytes, head included, that reach the client; -1 all
    qint64 m_written = 0;
    bool m_upstreamReached = false;
    bool m_cut = false;
};

} // namespace

struct TestHttpProxy::State
{
    QThread thread;
    QObject *home = nullptr; // lives in the thread; the server and the relays hang from it
    quint16 port = 0;

    mutable std::mutex mutex;
    QStringList requests;
    qint64 nextCut = -1;

    qint64 seen(const QByteArray &requestLine)
    {
        std::lock_guard lock(mutex);
        requests.append(QString::fromLatin1(requestLine));
        return std::exchange(nextCut, -1);
    }
};

TestHttpProxy::TestHttpProxy()
    : d(std::make_unique<State>())
{
    d->thread.start();
    d->home = new QObject;
    d->home->moveToThread(&d->thread);
    State *state = d.get();
    QMetaObject::invokeMethod(
        d->home,
        [state] {
            auto *server = new QTcpServer(state->home);
            server->listen(QHostAddress::LocalHost);
            state->port = server->serverPort();
            QObject::connect(server, &QTcpServer::newConnection, server, [state, server] {
                while (QTcpSocket *client = server->nextPendingConnection())
                    new Relay(client, [state](const QByteArray &line) { return state->seen(line); },
                              state->home);
            });
        },
        Qt::BlockingQueuedConnection);
}

TestHttpProxy::~TestHttpProxy()
{
    QObject *home = d->home;
    QMetaObject::invokeMethod(home, [home] { delete home; }, Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
}

QString TestHttpProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

QStringList TestHttpProxy::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

void TestHttpProxy::cutNextResponse(qint64 bodyBytes)
{
    std::lock_guard lock(d->mutex);
    d->nextCut = bodyBytes;
}

SystemProxy::SystemProxy(const TestHttpProxy &proxy)
    : m_httpProxy(qgetenv("http_proxy"))
    , m_noProxy(qgetenv("no_proxy"))
{
    qputenv("http_proxy", proxy.url().toUtf8());
    qunsetenv("no_proxy");
}

SystemProxy::~SystemProxy()
{
    for (const auto &[name, value] : {std::pair{"http_proxy", m_httpProxy}, {"no_proxy", m_noProxy}}) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
}
