#pragma once

#include <QProcess>
#include <QString>
#include <QtTest>

// A file or folder nothing may rename or create in, even root: the file a running game holds
// open on Windows. Released when it goes.
class Immutable
{
public:
    explicit Immutable(const QString &path)
        : m_path(path)
    {
        m_set = chattr(QStringLiteral("+i"));
    }
    ~Immutable() { release(); }
    Immutable(const Immutable &) = delete;
    Immutable &operator=(const Immutable &) = delete;

    bool isSet() const { return m_set; }
    void release()
    {
        if (m_set)
            chattr(QStringLiteral("-i"));
        m_set = false;
    }

private:
    bool chattr(const QString &flag) const
    {
        QProcess process;
        process.start(QStringLiteral("chattr"), {flag, m_path});
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    QString m_path;
    bool m_set = false;
};

#define SKIP_UNLESS_IMMUTABLE(immutable)                                                        \
    if (!(immutable).isSet())                                                                   \
        QSKIP("chattr +i does not work here (needs root and a file system with the immutable flag)");
