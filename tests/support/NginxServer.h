#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's nginx on a loopback port with a throw-away configuration, serving a temporary
// folder: a real web server's ranges, ETags and Last-Modified for the tests. Everything it
// writes (pid, logs, temporary files) stays in its temporary folder; it stops with the object.
class NginxServer
{
public:
    NginxServer();
    ~NginxServer();

    // Whether nginx is installed; a test skips without it.
    static bool installed();
    static QString program();

    // Starts it; false when it did not come up, with the reason in error(). With
    // `bytesPerSecond` each connection is held to that rate, as an overloaded host would.
    bool start(qint64 bytesPerSecond = 0);
    QString error() const { return m_error; }

    // The folder it serves; files put there are served at "/name".
    QString root() const;
    int port() const { return m_port; }
    QString url(const QString &path) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};
