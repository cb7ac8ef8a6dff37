#include "core/net/FreeSpace.h"

#include "core/text/SizeText.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

using namespace Qt::StringLiterals;

namespace FreeSpace {

qint64 available(const QString &folder)
{
    QFileInfo existing(QDir::cleanPath(QDir(folder).absolutePath()));
    while (!existing.exists() && !existing.isRoot())
        existing.setFile(existing.absolutePath());
    const QStorageInfo storage(existing.absoluteFilePath());
    return storage.isValid() ? storage.bytesAvailable() : -1;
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
    return free >= 0 && needed > free ? shortageMessage(folder, needed, free) : QString();
}

} // namespace FreeSpace
