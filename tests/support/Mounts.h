#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

// `source` shown read-only at `target` through a bind mount, taken down again when it goes. The
// tests run as root, for whom permission bits do not keep anything from being written; a
// read-only mount does. Where mounting is not allowed, mounted() is false.
class ReadOnlyMount
{
public:
    ReadOnlyMount(const QString &source, const QString &target)
        : m_target(target)
    {
        QDir().mkpath(source);
        QDir().mkpath(target);
        m_mounted = ::mount(qPrintable(source), qPrintable(target), nullptr, MS_BIND, nullptr) == 0;
        if (m_mounted && ::mount(nullptr, qPrintable(target), nullptr,
                                 MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount(qPrintable(target));
            m_mounted = false;
        }
    }
    ~ReadOnlyMount()
    {
        if (m_mounted)
            ::umount(qPrintable(m_target));
    }
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;

    bool mounted() const { return m_mounted; }

private:
    QString m_target;
    bool m_mounted = false;
};

// A small tmpfs mounted over `folder`, holding what the folder held, taken down again (with
// what was written to it) when it goes: a disk that fills up. Where mounting is not allowed,
// mounted() is false.
class SmallDisk
{
public:
    SmallDisk(const QString &folder, qint64 bytes)
        : m_folder(folder)
    {
        const QString kept = m_keep.path();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), folder + QStringLiteral("/."), kept}) != 0)
            return;
        m_mounted = ::mount("tmpfs", qPrintable(folder), "tmpfs", 0,
                            qPrintable(QStringLiteral("size=%1").arg(bytes)))
                    == 0;
        if (m_mounted)
            QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), kept + QStringLiteral("/."), folder});
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount(qPrintable(m_folder));
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return m_mounted; }

private:
    QString m_folder;
    QTemporaryDir m_keep;
    bool m_mounted = false;
};
