#include "core/store/FolderScan.h"

#include "core/fs/FolderWalk.h"
#include "core/store/Parallel.h"

#include <QDateTime>
#include <QDir>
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

// Whether `folder` ("varngame/...") holds a file or a removed path of `release`; in any letter
// case, as Windows reads it.
bool holdsReleasePaths(const TreeIndex &release, const QString &folder)
{
    const QString prefix = folder + u'/';
    const auto under = [&prefix](const QString &path) { return path.startsWith(prefix, Qt::CaseInsensitive); };
    return std::any_of(release.files.begin(), release.files.end(), [&](const TreeFile &file) { return under(file.path); })
           || std::any_of(release.removed.begin(), release.removed.end(), under);
}

// The files under varngame, sorted; or, in `found`, the folder of the release's that cannot be read.
std::optional<QList<Candidate>> listFiles(const QString &sourcemods, const TreeIndex &release, Scan &found)
{
    const QDir root(sourcemods);
    // Walked again past each unreadable folder of the player's: a walk ends at the first.
    QSet<QString> passedBy;
    FolderWalk::Listing listing = FolderWalk::walk(root.filePath(u"varngame"_s));
    while (!listing.complete()) {
        if (listing.unread.isEmpty() || passedBy.contains(listing.unread)
            || holdsReleasePaths(release, u"varngame/"_s + listing.unread)) {
            found.failure = listing.failure;
            return std::nullopt;
        }
        passedBy.insert(listing.unread);
        found.leftUnread.append(*listing.failure);
        listing = FolderWalk::walk(root.filePath(u"varngame"_s), passedBy);
    }
    QList<Candidate> files;
    for (const FolderWalk::Entry &entry : listing.entries) {
        // A link is never followed: it could lead anywhere.
        if (entry.kind != FolderWalk::Kind::File)
            continue;
        const QFileInfo info(root.filePath(u"varngame/"_s + entry.path));
        files.append({u"varngame/"_s + entry.path, info.size(), info.lastModified().toMSecsSinceEpoch()});
    }
    std::sort(files.begin(), files.end(),
              [](const Candidate &a, const Candidate &b) { return a.path < b.path; });
    return files;
}

// Cuts the candidate into `file`'s chunks; a file that changed while it was read gets no time.
std::optional<FileFailure> readFile(const QString &sourcemods, const Candidate &candidate,
                                    const ChunkingParameters &chunking, qint64 settledBefore, TreeFile &file)
{
    file.path = candidate.path;
    QFile content(QDir(sourcemods).filePath(candidate.path));
    std::optional<ScannedFile> scanned;
    if (content.open(QIODevice::ReadOnly))
        scanned = scanChunks(content, chunking);
    if (!scanned)
        return FileFailure::of(FileFailure::Action::Read, content);
    file.size = scanned->size;
    file.chunks = std::move(scanned->chunks);
    if (file.size == candidate.size && candidate.modified < settledBefore)
        file.modified = candidate.modified;
    return std::nullopt;
}

} // namespace

Scan scan(const QString &sourcemods, const TreeIndex &release, const TreeIndex &cache,
          const Progress &progress, const std::atomic_bool *stop)
{
    Scan found;
    const std::optional<QList<Candidate>> listed = listFiles(sourcemods, release, found);
    if (!listed)
        return found;
    const QList<Candidate> &candidates = *listed;
    QHash<QString, const TreeFile *> cached;
    if (cache.chunking == release.chunking) {
        for (const TreeFile &file : cache.files)
            cached.insert(file.path, &file);
    }
    qint64 total = 0;
    for (const Candidate &candidate : candidates)
        total += candidate.size;

    TreeIndex result;
    result.version = u"local"_s;  // not a release: what this folder held when it was read
    result.chunking = release.chunking;
    result.files.resize(candidates.size());
    const qint64 settledBefore = QDateTime::currentMSecsSinceEpoch() - settledAfterMs;
    std::atomic<qsizetype> next{0};
    std::atomic<qint64> done{0};
    std::atomic_bool failed{false}; // the first thread to set it tells why
    const auto work = [&] {
        for (qsizetype i = next++; i < candidates.size(); i = next++) {
            if ((stop && *stop) || failed)
                return;
            const Candidate &candidate = candidates[i];
            const TreeFile *known = cached.value(candidate.path);
            if (known && known->modified >= 0 && known->modified == candidate.modified
                && known->size == candidate.size) {
                result.files[i] = *known;
            } else if (std::optional<FileFailure> unread =
                           readFile(sourcemods, candidate, release.chunking, settledBefore, result.files[i])) {
                if (!failed.exchange(true))
                    found.failure = std::move(unread);
                return;
            }
            const qint64 sum = done += candidate.size;
            if (progress)
                progress(sum, total);
        }
    };
    runOnThreads(4, work);
    if (!failed)
        found.index = std::move(result);
    return found;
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
        return entry.modified < 0 || readable.add(entry.path, TreePaths::Kind::File).has_value();
    });
    QDir().mkpath(QFileInfo(file).path());
    QSaveFile stored(file);
    const QByteArray text = TreeIndexFormat::write(kept);
    return stored.open(QIODevice::WriteOnly) && stored.write(text) == text.size() && stored.commit();
}

} // namespace FolderScan
