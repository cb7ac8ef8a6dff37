#include "tests/support/NginxServer.h"

#include "tests/support/TestHttpServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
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
    log_format requests '$server_protocol $request_method $request_uri';
    access_log access.log requests;
    log_format connections '$connection $request_method $request_uri';
    access_log connections.log connections;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%1%2;
        root www;
        %3
    }
}
)";

// OpenSSL's own configuration for the two certificates: an authority, and a server of 127.0.0.1
// it signs. Nothing is read from the system's OpenSSL configuration.
constexpr auto certificateConfiguration = R"([req]
distinguished_name = names
prompt = no
[names]
CN = Varn tests
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// A certificate authority made by the openssl program for this test process alone, and the
// certificate of 127.0.0.1 it signs. Made once, on the first https server, when the process
// also starts trusting it beside the system's authorities: only requests made in this process
// accept its servers. Its keys live in a temporary folder and go with the process.
class ThrowAwayAuthority
{
public:
    static const ThrowAwayAuthority &instance()
    {
        static const ThrowAwayAuthority authority;
        return authority;
    }

    QString error;
    QString certificate() const { return m_dir.filePath(u"authority.pem"_s); }
    QString serverCertificate() const { return m_dir.filePath(u"server.pem"_s); }
    QString serverKey() const { return m_dir.filePath(u"server.key"_s); }

private:
    ThrowAwayAuthority()
    {
        const QString configuration = m_dir.filePath(u"openssl.cnf"_s);
        QFile out(configuration);
        if (!out.open(QIODevice::WriteOnly) || out.write(certificateConfiguration) < 0 || !out.flush()) {
            error = u"Cannot write "_s + configuration;
            return;
        }
        out.close();
        const QStringList key{u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:P-256"_s, u"-nodes"_s};
        if (!openssl(QStringList{u"req"_s, u"-x509"_s, u"-config"_s, configuration, u"-extensions"_s,
                                 u"authority"_s, u"-subj"_s, u"/CN=Varn tests authority"_s, u"-days"_s,
                                 u"2"_s, u"-keyout"_s, m_dir.filePath(u"authority.key"_s), u"-out"_s,
                                 certificate()} + key)
            || !openssl(QStringList{u"req"_s, u"-new"_s, u"-config"_s, configuration, u"-subj"_s,
                                    u"/CN=127.0.0.1"_s, u"-keyout"_s, serverKey(), u"-out"_s,
                                    m_dir.filePath(u"server.csr"_s)} + key)
            || !openssl({u"x509"_s, u"-req"_s, u"-in"_s, m_dir.filePath(u"server.csr"_s), u"-CA"_s,
                         certificate(), u"-CAkey"_s, m_dir.filePath(u"authority.key"_s), u"-set_serial"_s,
                         u"2"_s, u"-days"_s, u"2"_s, u"-extfile"_s, configuration, u"-extensions"_s,
                         u"server"_s, u"-out"_s, serverCertificate()}))
            return;
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificates(QSslCertificate::fromPath(certificate()));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }

    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(u"openssl"_s, arguments);
        if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0)
            return true;
        error = u"openssl %1 failed: %2 %3"_s.arg(arguments.first(), process.errorString(),
                                                  QString::fromLocal8Bit(process.readAll()));
        return false;
    }

    QTemporaryDir m_dir;
};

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
    return u"%1://127.0.0.1:%2%3"_s.arg(m_scheme).arg(m_port).arg(path);
}

QStringList NginxServer::requests() const
{
    return logLines(u"access.log"_s);
}

QStringList NginxServer::requestsByConnection() const
{
    return logLines(u"connections.log"_s);
}

QStringList NginxServer::logLines(const QString &log) const
{
    QFile file(m_dir.filePath(log));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

bool NginxServer::start(const Settings &settings)
{
    const QDir prefix(m_dir.path());
    m_port = TestHttpServer::closedPort();
    QString listen;
    QStringList directives;
    if (settings.https) {
        const ThrowAwayAuthority &authority = ThrowAwayAuthority::instance();
        if (!authority.error.isEmpty()) {
            m_error = authority.error;
            return false;
        }
        m_scheme = u"https"_s;
        listen = u" ssl http2"_s;
        directives << u"ssl_certificate %1;"_s.arg(authority.serverCertificate())
                   << u"ssl_certificate_key %1;"_s.arg(authority.serverKey());
    }
    if (settings.bytesPerSecond > 0)
        directives << u"limit_rate %1;"_s.arg(settings.bytesPerSecond);
    if (settings.requestsPerConnection > 0)
        directives << u"keepalive_requests %1;"_s.arg(settings.requestsPerConnection);
    QFile conf(prefix.filePath(u"nginx.conf"_s));
    if (!prefix.mkpath(u"www"_s) || !prefix.mkpath(u"tmp"_s) || !conf.open(QIODevice::WriteOnly)
        || conf.write(QString::fromLatin1(configuration)
                          .arg(m_port)
                          .arg(listen, directives.join(u"\n        "_s))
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
