#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Debian's nginx on a loopback port with a throw-away configuration, serving a temporary
// folder: a real web server's ranges, ETags and Last-Modified for the tests. Everything it
// writes (pid, logs, temporary files) stays in its temporary folder; it stops with the object.
class NginxServer
{
public:
    struct Settings
    {
        // Each connection is held to this rate, as an overloaded host would; 0: no limit.
        qint64 bytesPerSecond = 0;
        // TLS with HTTP/2 offered through ALPN, as real hosts serve; the certificate comes from
        // a certificate authority made for this test process, which the process then trusts.
        bool https = false;
        // Requests on one connection before the server closes it (over HTTP/2 with a GOAWAY);
        // 0: nginx's default (1000).
        int requestsPerConnection = 0;
    };

    NginxServer();
    ~NginxServer();

    // Whether nginx is installed; a test skips without it.
    static bool installed();
    static QString program();

    // Starts it; false when it did not come up, with the reason in error().
    bool start(const Settings &settings);
    bool start() { return start(Settings()); }
    QString error() const { return m_error; }

    // The folder it serves; files put there are served at "/name".
    QString root() const;
    int port() const { return m_port; }
    QString url(const QString &path) const;

    // The requests served so far, in order: "HTTP/2.0 GET /store/chunks/..." (the protocol as
    // nginx names it, then the request's method and path).
    QStringList requests() const;
    // The same, each after the number nginx gave its connection: "3 GET /store/chunks/...".
    QStringList requestsByConnection() const;

private:
    // Why the configuration of `options` (scripts/nginx-config's) could not be written to
    // `path`; empty once it is.
    static QString writeConfiguration(const QStringList &options, const QString &path);
    QStringList logLines(const QString &log) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_scheme = QStringLiteral("http");
    QString m_error;
};
