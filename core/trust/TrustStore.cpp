/*
 * Keeps one number that only grows: remember compares with the stored value before it writes, and
 * newestTimestamp reads it back, with 0 standing for none.
 */
#include "core/trust/TrustStore.h"

#include "core/text/TextFile.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace TrustStore {

namespace {

// The file holds one short line; a larger one is not ours to read whole.
constexpr qint64 readLimit = 4096;

QString pathIn(const QString &folder)
{
    return QDir(folder).filePath(fileName());
}

} // namespace

QString fileName()
{
    return u"Trust.cfg"_s;
}

qint64 newestTimestamp(const QString &folder)
{
    QFile file(pathIn(folder));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QStringList values = TextFile::valuesNamed(TextFile::decode(file.read(readLimit)),
                                                     u"Timestamp"_s);
    // Of several Timestamp lines the last one counts.
    return values.isEmpty() ? 0 : TextFile::decimalValue(values.last()).value_or(0);
}

void remember(const QString &folder, qint64 timestamp)
{
    // Returning before mkpath means an equal or older timestamp does not even create the folder.
    if (timestamp <= newestTimestamp(folder))
        return;
    // The result is not checked: if the folder is missing, the save below throws.
    QDir().mkpath(folder);
    TextFile::save(pathIn(folder), {u"Timestamp="_s + QString::number(timestamp)});
}

} // namespace TrustStore
