/*
 * Answers whether a number of bytes fits on the disk behind a folder that may not exist yet. Each
 * question first goes through storageOf(), which finds an existing path to ask the system about;
 * check() then compares and words the shortage.
 */
#include "core/net/FreeSpace.h"

#include "core/text/SizeText.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

using namespace Qt::StringLiterals;

namespace FreeSpace {

namespace {

// The file system that holds `folder`, or would once it is made.
QStorageInfo storageOf(const QString &folder)
{
    QFileInfo existing(QDir::cleanPath(QDir(folder).absolutePath()));
    // Climbs one parent at a time: for /data/new/sub with only /data made, it stops at /data. The
    // root ends the loop even if it does not exist.
    while (!existing.exists() && !existing.isRoot())
        existing.setFile(existing.absolutePath());
    return QStorageInfo(existing.absoluteFilePath());
}

} // namespace

qint64 available(const QString &folder)
{
    const QStorageInfo storage = storageOf(folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

bool sameFileSystem(const QString &first, const QString &second)
{
    const QStorageInfo one = storageOf(first);
    const QStorageInfo other = storageOf(second);
    return one.isValid() && other.isValid() && one.rootPath() == other.rootPath()
           && one.device() == other.device();
}

QString shortageMessage(const QString &folder, qint64 needed, qint64 free)
{
    auto megabytes = [](qint64 bytes) { return SizeText::megabytes(double(bytes) / 1048576.0); };
    return u"Not enough free space in \"%1\": %2MB needed, %3MB free."_s.arg(
        QDir::toNativeSeparators(folder), megabytes(needed), megabytes(free));
}

QString check(const QString &folder, qint64 needed)
{
    const qint64 free = available(folder);
    // An unknown free space (-1) counts as enough, and so does an exact fit.
    return free >= 0 && needed > free ? shortageMessage(folder, needed, free) : QString();
}

} // namespace FreeSpace
