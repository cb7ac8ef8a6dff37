#include "core/store/FolderScan.h"

#include "core/store/Parallel.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace FolderScan {

namespace {

// A file written in the last moments may change again within the same tick of its time stamp.
constexpr qint64 settledAfterMs = 3000;

struct Candidate
{
    QString path;     // relative to the sourcemods folder
    qint64 size = 0;
    qint64 modified = -1;
};

QList<Candidate> listFiles(const QString &sourcemods)
{
    QList<Candidate> files;
    const QDir root(sourcemods);
    QDirIterator entries(root.filePath(u"varngame"_s), QDir::Files | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo info = entries.fileInfo();
        if (info.isSymbolicLink())
            continue;  // never followed: it could lead anywhere
        files.append({root.relativeFilePath(info.filePath()), info.size(),
                      info.lastModified().toMSecsSinceEpoch()});
    }
    std::sort(files.begin(), files.end(),
              [](const Candidate &a, const Candidate &b) { return a.path < b.path; });
    return files;
}

} // namespace

TreeIndex scan(const QString &sourcemods, const ChunkingParameters &chunking,
               const TreeIndex &cache, const Progress &progress, const std::atomic_bool *stop)
{
    const QList<Candidate> candidates = listFiles(sourcemods);
    QHash<QString, const TreeFile *> cached;
    if (cache.chunking == chunking) {
        for (const TreeFile &file : cache.files)
            cached.insert(file.path, &file);
    }
    qint64 total = 0;
    for (const Candidate &candidate : candidates)
        total += candidate.size;

    TreeIndex result;
    result.version = u"local"_s;  // not a release: what this folder held when it was read
    result.chunking = chunking;
    result.files.resize(candidates.size());
    const qint64 settledBefore = QDateTime::currentMSecsSinceEpoch() - settledAfterMs;
    std::atomic<qsizetype> next{0};
    std::atomic<qint64> done{0};
    const auto work = [&] {
        for (qsizetype i = next++; i < candidates.size(); i = next++) {
            if (stop && *stop)
                return;
            const Candidate &candidate = candidates[i];
            TreeFile &file = result.files[i];
            const TreeFile *known = cached.value(candidate.path);
            if (known && known->modified >= 0 && known->modified == candidate.modified
                && known->size == candidate.size) {
                file = *known;
            } else {
                file.path = candidate.path;
                file.size = -1;
                QFile content(QDir(sourcemods).filePath(candidate.path));
                if (content.open(QIODevice::ReadOnly)) {
                    if (std::optional<ScannedFile> scanned = scanChunks(content, chunking)) {
                        file.size = scanned->size;
                        file.chunks = std::move(scanned->chunks);
                        // A file that changed while it was read gets no time: it is read again.
                        if (file.size == candidate.size && candidate.modified < settledBefore)
                            file.modified = candidate.modified;
                    }
                }
            }
            const qint64 sum = done += candidate.size;
            if (progress)
                progress(sum, total);
        }
    };
    runOnThreads(4, work);
    return result;
}

TreeIndex loadCache(const QString &file)
{
    QFile stored(file);
    if (!stored.open(QIODevice::ReadOnly))
        return {};
    TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(stored.readAll());
    return parsed.index ? std::move(*parsed.index) : TreeIndex{};
}

bool saveCache(const QString &file, const TreeIndex &cache)
{
    // Only what a later scan can take unread is worth keeping, and only what the index reader
    // takes: a player's own file may bear a name no release may (one Windows cannot hold, on
    // Linux), and the reader would refuse the whole cache for it. Such a file is read again.
    TreeIndex kept = cache;
    std::sort(kept.files.begin(), kept.files.end(),
              [](const TreeFile &a, const TreeFile &b) { return a.path < b.path; });
    TreePaths readable;
    kept.files.removeIf([&readable](const TreeFile &entry) {
        return entry.modified < 0 || !readable.add(entry.path, TreePaths::Kind::File).isEmpty();
    });
    QDir().mkpath(QFileInfo(file).path());
    QSaveFile stored(file);
    const QByteArray text = TreeIndexFormat::write(kept);
    return stored.open(QIODevice::WriteOnly) && stored.write(text) == text.size() && stored.commit();
}

} // namespace FolderScan
