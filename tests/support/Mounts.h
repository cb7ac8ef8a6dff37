#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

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

// ext4 in a file of the test's, mounted over `folder` through a loop device, that can lose its
// power: cut() shuts it down as a power cut does (the log of its entries reaches the disk, data
// nobody synced does not), then mounts it again. Taken down when it goes. Where mounting is not
// allowed, mounted() is false.
class PowerCutDisk
{
public:
    explicit PowerCutDisk(const QString &folder, qint64 bytes = 64 << 20)
        : m_folder(folder), m_image(m_keep.filePath(QStringLiteral("ext4.img")))
    {
        QFile image(m_image);
        m_mounted = image.open(QIODevice::WriteOnly) && image.resize(bytes)
                    && QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), m_image}) == 0
                    && mountImage();
    }
    ~PowerCutDisk()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_folder});
    }
    PowerCutDisk(const PowerCutDisk &) = delete;
    PowerCutDisk &operator=(const PowerCutDisk &) = delete;

    bool mounted() const { return m_mounted; }

    bool cut()
    {
        // EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_LOGFLUSH, which the system's headers lack.
        const unsigned long shutDown = _IOR('X', 125, quint32);
        quint32 logFlush = 1;
        const int folder = ::open(qPrintable(m_folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool cut = folder >= 0 && ::ioctl(folder, shutDown, &logFlush) == 0;
        if (folder >= 0)
            ::close(folder);
        if (QProcess::execute(QStringLiteral("umount"), {m_folder}) != 0)
            return false;
        return cut && mountImage();
    }

private:
    bool mountImage()
    {
        m_mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), m_image, m_folder}) == 0;
        return m_mounted;
    }

    QTemporaryDir m_keep;
    QString m_folder;
    QString m_image;
    bool m_mounted = false;
};
