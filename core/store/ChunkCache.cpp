/*
 * Keeps chunks as files named by their hash in one folder, with no list of them in memory. store()
 * writes a chunk and path() says where it lies; checkedChunks() reads the files again to learn
 * which are whole, and deletes the others. As that includes unfinished .part files, it must not
 * run while store() is writing.
 */
#include "core/store/ChunkCache.h"

#include "core/fs/Entries.h"
#include "core/fs/SystemText.h"
#include "core/text/Sha256Hex.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>

#include <filesystem>

using namespace Qt::StringLiterals;

QString ChunkCache::path(const QByteArray &hash) const
{
    // A 32-byte hash gives 64 lower-case hex digits.
    return m_folder + u'/' + QString::fromLatin1(hash.toHex());
}

std::optional<FileFailure> ChunkCache::store(const QByteArray &hash, QByteArrayView bytes) const
{
    std::error_code error;
    std::filesystem::create_directories(Entries::fileSystemPath(m_folder), error);
    if (error)
        return FileFailure::of(FileFailure::Action::Create, m_folder, error);
    // Renamed into place once written, so that no chunk cut short sits under a chunk's name. Not
    // synced: after a crash, checkedChunks() finds what the disk lost.
    const QString target = path(hash);
    QFile part(target + u".part"_s);
    std::optional<FileFailure> failure = part.open(QIODevice::WriteOnly)
                                             ? writeWhole(part, bytes)
                                             : std::optional(FileFailure::of(FileFailure::Action::Create, part));
    if (!failure) {
        part.close();
        // QFile::rename() does not replace an existing file, so an older copy has to go first.
        QFile::remove(target);
        if (!part.rename(target))
            failure = FileFailure::of(FileFailure::Action::Move, part);
    }
    if (failure)
        part.remove();
    return failure;
}

QSet<QByteArray> ChunkCache::checkedChunks() const
{
    QSet<QByteArray> chunks;
    const QDir folder(m_folder);
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Named in lower case, as path() names it.
        const std::optional<QByteArray> hash = Sha256Hex::parse(name.toLatin1());
        QFile chunk(folder.filePath(name));
        // The hash is turned back into hex and compared with the name, so a name in capitals is
        // refused even if its content fits.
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
    // The folder itself goes too; the next store() creates it again.
    return QDir(m_folder).removeRecursively();
}
