#include "TreePublishing.h"

#include "core/Exception.h"
#include "core/fs/FileFailure.h"
#include "core/store/StoreTrees.h"
#include "core/store/StoreWriter.h"
#include "core/store/Zstd.h"
#include "core/text/VersionOrder.h"
#include "ReleaseFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace TreePublishing {

namespace {

// zstd's level for what the store publishes. Every player fetches these frames, and they
// decompress as fast as frames of level 3: the release pays once, in time spread over every core,
// for about a twentieth fewer bytes on every installation. Chunks are too small for the levels
// above to find much more (level 19: a third of a percent fewer bytes, for twice the time).
constexpr int publishedLevel = 15;
// With --quick: zstd's default, a few seconds of work for each 100 MB instead of half a minute.
constexpr int quickLevel = 3;

// The bytes of a pack before compression: as far as its frame's window reaches, so that the frame
// finds any repeat within it.
constexpr qint64 packBytes = qint64(1) << Zstd::PackWindowLog;

void markKept(QList<TreeFile> &files, const QStringList &patterns)
{
    for (const QString &pattern : patterns) {
        // A path glob: '*' and '?' stay within one name.
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        bool matched = false;
        for (TreeFile &file : files) {
            if (glob.match(file.path).hasMatch()) {
                file.keep = true;
                matched = true;
            }
        }
        if (!matched)
            throw Exception(u"--keep "_s + pattern + u" matches no file of the tree"_s);
    }
}

// Every index the store has published; one that does not read as one is told and passed over.
QList<TreeIndex> storedTrees(const QString &store)
{
    const StoreTrees::Listing listing = StoreTrees::read(store);
    for (const QString &path : listing.unreadable)
        std::fprintf(stderr, "varn-release: %s is no tree index; the files gone since it are not known\n",
                     qPrintable(QDir(store).filePath(path)));
    QList<TreeIndex> trees;
    for (const StoreTrees::Published &tree : listing.trees)
        trees.append(tree.index);
    return trees;
}

// The files that players may hold from earlier releases, sorted: those of this release's
// packages and of every index the store has published.
QStringList earlierFiles(const QStringList &packageFolders, const QList<TreeIndex> &trees)
{
    QSet<QString> paths;
    for (const QString &folder : packageFolders) {
        for (const auto &entry : entriesUnder(folder))
            paths.insert(entry.first);
    }
    for (const TreeIndex &index : trees) {
        for (const TreeFile &file : index.files)
            paths.insert(file.path);
    }
    QStringList sorted(paths.cbegin(), paths.cend());
    sorted.sort();
    return sorted;
}

// The store's newest tree of a version below `version`, if any: the one its players update from.
const TreeIndex *previousTree(const QList<TreeIndex> &trees, const QString &version)
{
    const TreeIndex *previous = nullptr;
    for (const TreeIndex &tree : trees) {
        if (VersionOrder::isBelow(tree.version, version)
            && (!previous || VersionOrder::isBelow(previous->version, tree.version)))
            previous = &tree;
    }
    return previous;
}

void countPacks(const QList<ChunkPack> &packs, int &count, int &chunks, qint64 &bytes)
{
    count = int(packs.size());
    for (const ChunkPack &pack : packs) {
        chunks += int(pack.chunks.size());
        bytes += pack.storedSize;
    }
}

} // namespace

Plan plan(const QString &folder, const QString &version, const QStringList &keep)
{
    Plan planned{folder, version, {}, {}};
    for (const auto &[path, entry] : entriesUnder(folder)) {
        if (entry.isSymLink())
            throw Exception(u"Tree entry \""_s + path
                            + u"\" is a link: only plain files and folders can be published"_s);
        if (!entry.isFile())
            throw Exception(u"Tree entry \""_s + path + u"\" is not a plain file"_s);
        if (const std::optional<QString> problem = planned.paths.add(path, TreePaths::Kind::File))
            throw Exception(u"The tree cannot be published: "_s + *problem);
        TreeFile file;
        file.path = path;
        planned.files.append(file);
    }
    markKept(planned.files, keep);
    return planned;
}

Published stage(Plan plan, const QStringList &packageFolders, const QString &store, const QString &baseUrl,
                bool quick)
{
    const QString folder = plan.folder;
    StoreWriter::Folder sink(store);
    StoreWriter writer(sink, [folder](const QString &path) -> std::unique_ptr<QIODevice> {
        auto file = std::make_unique<QFile>(folder + u'/' + path);
        if (!file->open(QIODevice::ReadOnly))
            throw FileFailure::of(FileFailure::Action::Read, *file);
        return file;
    }, quick ? quickLevel : publishedLevel);
    Published published;
    TreeIndex index;
    index.version = plan.version;
    const QList<TreeIndex> trees = storedTrees(store);
    published.newChunks = writer.storeFiles(plan.files, index.chunking);
    for (const TreeFile &file : std::as_const(plan.files))
        published.chunks += int(file.chunks.size());
    // The tree's own files are refused here, and so are gone files that clash with it (a file
    // now a folder, a name now in another case): installing the tree's file replaces them.
    for (const QString &path : earlierFiles(packageFolders, trees)) {
        if (!plan.paths.add(path, TreePaths::Kind::Removed))
            index.removed.append(path);
    }
    published.files = int(plan.files.size());
    index.files = std::move(plan.files);
    index.packs = writer.storePacks(firstChunks(index.files), index.files, packBytes);
    int packedChunks = 0;
    countPacks(index.packs, published.packs, packedChunks, published.packBytes);
    if (const TreeIndex *previous = previousTree(trees, plan.version)) {
        index.updatePacks = writer.storePacks(addedSince(index.files, *previous), index.files, packBytes);
        published.updateFrom = previous->version;
    }
    countPacks(index.updatePacks, published.updatePacks, published.updateChunks, published.updatePackBytes);

    const StoreWriter::IndexFrame frame = writer.indexFrame(index);
    published.index = frame.frame;
    published.indexFile = store + u'/' + frame.path;
    published.release = {plan.version, baseUrl + u"store/"_s + frame.path, frame.frame.size(), frame.hash,
                         baseUrl + u"store/"_s};
    return published;
}

} // namespace TreePublishing
