#include "core/store/ChunkCache.h"

#include "core/text/Sha256Hex.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

QString ChunkCache::path(const QByteArray &hash) const
{
    return m_folder + u'/' + QString::fromLatin1(hash.toHex());
}

QString ChunkCache::store(const QByteArray &hash, QByteArrayView bytes) const
{
    if (!QDir().mkpath(m_folder))
        return u"the folder %1 cannot be created"_s.arg(QDir::toNativeSeparators(m_folder));
    // Renamed into place once written, so that no chunk cut short sits under a chunk's name. Not
    // synced: after a crash, checkedChunks() finds what the disk lost.
    const QString target = path(hash);
    QFile part(target + u".part"_s);
    if (!part.open(QIODevice::WriteOnly) || part.write(bytes.data(), bytes.size()) != bytes.size()) {
        const QString reason = part.errorString();
        part.remove();
        return reason;
    }
    part.close();
    QFile::remove(target);
    if (!part.rename(target)) {
        const QString reason = part.errorString();
        part.remove();
        return reason;
    }
    return {};
}

QSet<QByteArray> ChunkCache::checkedChunks() const
{
    QSet<QByteArray> chunks;
    const QDir folder(m_folder);
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Named in lower case, as path() names it.
        const std::optional<QByteArray> hash = Sha256Hex::parse(name.toLatin1());
        QFile chunk(folder.filePath(name));
        if (hash && hash->toHex() == name.toLatin1() && chunk.open(QIODevice::ReadOnly)
            && Sha256::matches(chunk, *hash)) {
            chunks.insert(*hash);
        } else {
            chunk.remove();
        }
    }
    return chunks;
}

bool ChunkCache::clear() const
{
    return QDir(m_folder).removeRecursively();
}
