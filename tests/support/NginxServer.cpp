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
        // Made by the shell functions that make the Windows tests' certificates.
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(u"bash"_s, {u"-c"_s, u"source \"$0\" && make_authority \"$1\" && issue_certificate \"$1\" server server"_s,
                                  QStringLiteral(VARN_CERTIFICATES), m_dir.path()});
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            error = u"The test's certificates could not be made: "_s + process.errorString() + u' '
                    + QString::fromLocal8Bit(process.readAll());
            return;
        }
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificates(QSslCertificate::fromPath(certificate()));
        QSslConfiguration::setDefaultConfiguration(trusting);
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

QString NginxServer::writeConfiguration(const QStringList &options, const QString &path)
{
    // Written by the script the shell tests and the bench use too, so that every nginx here is
    // set up alike.
    QProcess script;
    script.setStandardOutputFile(path);
    script.start(QStringLiteral(VARN_NGINX_CONFIG), options);
    if (script.waitForFinished(30000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0)
        return {};
    return u"%1 failed: %2 %3"_s.arg(script.program(), script.errorString(),
                                    QString::fromLocal8Bit(script.readAllStandardError()));
}

bool NginxServer::start(const Settings &settings)
{
    const QDir prefix(m_dir.path());
    m_port = TestHttpServer::closedPort();
    QStringList options{u"--listen"_s, u"127.0.0.1:%1"_s.arg(m_port),
                        u"--log"_s, u"access.log"_s, u"$server_protocol $request_method $request_uri"_s,
                        u"--log"_s, u"connections.log"_s, u"$connection $request_method $request_uri"_s};
    if (settings.https) {
        const ThrowAwayAuthority &authority = ThrowAwayAuthority::instance();
        if (!authority.error.isEmpty()) {
            m_error = authority.error;
            return false;
        }
        m_scheme = u"https"_s;
        options << u"--tls"_s << authority.serverCertificate() << authority.serverKey();
    }
    if (settings.bytesPerSecond > 0)
        options << u"--rate"_s << QString::number(settings.bytesPerSecond);
    if (settings.requestsPerConnection > 0)
        options << u"--requests"_s << QString::number(settings.requestsPerConnection);
    const QString conf = prefix.filePath(u"nginx.conf"_s);
    if (!prefix.mkpath(u"www"_s) || !prefix.mkpath(u"tmp"_s)) {
        m_error = u"Cannot make the nginx folders in "_s + prefix.path();
        return false;
    }
    if (m_error = writeConfiguration(options, conf); !m_error.isEmpty())
        return false;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program(), {u"-p"_s, prefix.path() + u'/', u"-c"_s, conf, u"-e"_s,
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
