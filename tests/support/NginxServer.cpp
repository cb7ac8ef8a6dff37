#include "tests/support/NginxServer.h"

#include "tests/support/TestHttpServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace {

// One process, no user switching (the tests may run as root), every path inside the prefix.
constexpr auto configuration = R"(daemon off;
master_process off;
user root root;
worker_processes 1;
pid nginx.pid;
error_log error.log;
events { worker_connections 64; }
http {
    access_log access.log;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%1;
        root www;
        %2
    }
}
)";

bool accepts(int port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    return probe.waitForConnected(100);
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Killed: a graceful stop waits for connections held to a rate, and a test server keeps
    // nothing worth a wait.
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString NginxServer::program()
{
    return u"/usr/sbin/nginx"_s;
}

bool NginxServer::installed()
{
    return QFileInfo(program()).isExecutable();
}

QString NginxServer::root() const
{
    return m_dir.filePath(u"www"_s);
}

QString NginxServer::url(const QString &path) const
{
    return u"http://127.0.0.1:%1%2"_s.arg(m_port).arg(path);
}

bool NginxServer::start(qint64 bytesPerSecond)
{
    const QDir prefix(m_dir.path());
    m_port = TestHttpServer::closedPort();
    QFile conf(prefix.filePath(u"nginx.conf"_s));
    if (!prefix.mkpath(u"www"_s) || !prefix.mkpath(u"tmp"_s) || !conf.open(QIODevice::WriteOnly)
        || conf.write(QString::fromLatin1(configuration)
                          .arg(m_port)
                          .arg(bytesPerSecond > 0 ? u"limit_rate %1;"_s.arg(bytesPerSecond) : QString())
                          .toUtf8()) < 0 || !conf.flush()) {
        m_error = u"Cannot write the nginx configuration in "_s + prefix.path();
        return false;
    }
    conf.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program(), {u"-p"_s, prefix.path() + u'/', u"-c"_s, conf.fileName(), u"-e"_s,
                                prefix.filePath(u"error.log"_s)});
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        if (accepts(m_port))
            return true;
        m_process.waitForFinished(50);
    }
    QFile log(prefix.filePath(u"error.log"_s));
    log.open(QIODevice::ReadOnly);
    m_error = u"nginx did not start: "_s + QString::fromLocal8Bit(m_process.readAll() + log.readAll());
    return false;
}
