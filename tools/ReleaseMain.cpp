// varn-release: builds a release for the update server from a folder per component.
//
// Each component folder holds the package's files as they land in the sourcemods folder
// (varngame/..., with varngame/version.txt naming the component's version). The tool packs each
// folder with 7-Zip, adds the updater executable, writes updatevarn.cfg with the files'
// addresses under the base URL, their sizes and SHA-256 hashes, optionally an expiry date, signs
// it with minisign when asked (updatevarn.cfg.minisig), and prints what to upload. Beside each
// file over 8 MiB it writes the file's piece list (FILE.pieces), which the manifest names too.
// Everything is built aside first: on any error the output folder is left as it was.
//
// With --tree it also publishes the newest version's files as a chunk store that grows from
// release to release: each file cut into content-defined chunks, each chunk a zstd frame named by
// its SHA-256, and a tree index listing every file's chunks and the files gone since earlier
// releases. Packs hold the same chunks again, a few zstd frames that one request each fetches:
// the whole tree's for a fresh installation, and those new since the version before for an
// update from it. Chunks are written as they are cut, each under its final name only once complete; a
// release that fails leaves only such chunks behind, which nothing names and nothing harms.

#include "VarnConfig.h"
#include "core/Exception.h"
#include "core/program/ProgramImage.h"
#include "core/net/FetchDefaults.h"
#include "core/net/PieceList.h"
#include "core/store/Chunker.h"
#include "core/store/Parallel.h"
#include "core/store/StoreLayout.h"
#include "core/store/StorePruning.h"
#include "core/store/StoreTrees.h"
#include "core/store/TreeIndex.h"
#include "core/store/Zstd.h"
#include "core/text/Counted.h"
#include "core/text/Manifest.h"
#include "core/text/TextFile.h"
#include "core/text/VersionOrder.h"
#include "core/trust/Sha256.h"
#include "platform/Platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <optional>
#include <cstdio>
#include <exception>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

struct ComponentFolder
{
    Component index;
    QString option;
    QString label;
};

const ComponentFolder components[] = {{Base, u"base"_s, u"Base"_s},
                                {Patch, u"patch"_s, u"Patch"_s},
                                {Fix, u"fix"_s, u"Fix"_s}};

QString versionIn(const QString &folder, const QString &label)
{
    if (!QFileInfo(folder).isDir())
        throw Exception(label + u" folder \""_s + folder + u"\" does not exist"_s);
    const QString versionFile = folder + u"/varngame/version.txt"_s;
    QStringList versions;
    if (QFileInfo(versionFile).isFile())
        versions = TextFile::valuesNamed(TextFile::load(versionFile), u"version"_s);
    if (versions.isEmpty() || versions.last().isEmpty())
        throw Exception(label + u" has no version: \""_s + versionFile
                        + u"\" needs a line version=..."_s);
    return versions.last();
}

// `quick`: 7-Zip's fastest level, for a test release made in seconds, at the cost of larger
// packages.
void pack(const QString &sevenZip, const QString &folder, const QString &archive, bool quick)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{u"a"_s, u"-bd"_s, u"-y"_s, archive, u"."_s};
    if (quick)
        arguments.append(u"-mx1"_s);
    process.start(sevenZip, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"7-Zip could not pack \""_s + folder + u"\":\n"_s
                        + QString::fromLocal8Bit(process.readAll()));
}

// The published file's size and SHA-256, as the updater checks its download.
void describe(ComponentUpdate &update, const QString &file)
{
    QFile published(file);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!published.open(QIODevice::ReadOnly) || !hash.addData(&published))
        throw Exception(u"Cannot read \""_s + file + u"\": "_s + published.errorString());
    update.Size = published.size();
    update.SHA256 = hash.result();
}

// A file over this size is fetched in ranges from several places at once (each place asks for
// 8 MiB at a time), where its piece list lets the updater check each piece as it lands.
constexpr qint64 piecesAbove = FetchDefaults::piecedAbove;
const QString piecesSuffix = u".pieces"_s;

// Writes the piece list of the published `file` beside it and names it in the record.
void writePieces(ComponentUpdate &update, const QString &file)
{
    QFile published(file);
    std::optional<PieceList> pieces;
    if (published.open(QIODevice::ReadOnly))
        pieces = PieceListFormat::ofFile(published);
    if (!pieces)
        throw Exception(u"Cannot read \""_s + file + u"\": "_s + published.errorString());
    const QByteArray text = PieceListFormat::write(*pieces);
    TextFile::saveBytes(file + piecesSuffix, text);
    Sha256 hash;
    hash.addData(text);
    update.Pieces = {update.File + piecesSuffix, text.size(), hash.result()};
}

// The count an option gives, of `unit` ("days"), from `least` to `most`.
int countOption(const QCommandLineParser &options, const QString &name, const QString &unit, int least,
                int most)
{
    const QString value = options.value(name);
    const std::optional<qint64> count = TextFile::decimalValue(value);
    if (!count || *count < least || *count > most)
        throw Exception(u"--%1 needs a number of %2 from %3 to %4, not \"%5\""_s.arg(
            name, unit, QString::number(least), QString::number(most), value));
    return int(*count);
}

QDate today()
{
    return QDateTime::currentDateTimeUtc().date();
}

// minisign runs on this terminal, so that it can ask the secret key's password.
void sign(const QString &minisign, const QString &secretKey, const QString &manifest)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(minisign, {u"-S"_s, u"-s"_s, secretKey, u"-m"_s, manifest});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"minisign could not sign the manifest with \""_s + secretKey + u"\""_s);
}

// Every entry under `root` that is not a folder, with its path relative to `root`.
QList<std::pair<QString, QFileInfo>> entriesUnder(const QString &root)
{
    QList<std::pair<QString, QFileInfo>> entries;
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry = walk.nextFileInfo();
        if (entry.isSymLink() || !entry.isDir())
            entries.append({QDir(root).relativeFilePath(entry.filePath()), entry});
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return entries;
}

// A folder option as one absolute path without a trailing '/', so that a folder given relative
// to the working folder or absolute, with or without the slash, makes the same release: the
// paths of the files under it are taken relative to it.
QString folderOption(const QCommandLineParser &options, const QString &name)
{
    const QString given = options.value(name);
    return given.isEmpty() ? given : QDir::cleanPath(QFileInfo(given).absoluteFilePath());
}

// The names of a package's files, checked as those of a tree are (and as the updater checks the
// package's listing), so that a package that some players could not install is refused here.
void checkPackageNames(const QString &folder, const QString &label)
{
    TreePaths paths;
    for (const auto &[path, entry] : entriesUnder(folder)) {
        if (const QString problem = paths.add(path, TreePaths::Kind::File); !problem.isEmpty())
            throw Exception(u"The "_s + label + u" package cannot be published: "_s + problem);
    }
}

// The files of the tree, checked as a published index will be checked, so that a tree that
// players could not install is refused before anything is written.
QList<TreeFile> treeFiles(const QString &folder, TreePaths &paths)
{
    QList<TreeFile> files;
    for (const auto &[path, entry] : entriesUnder(folder)) {
        if (entry.isSymLink())
            throw Exception(u"Tree entry \""_s + path
                            + u"\" is a link: only plain files and folders can be published"_s);
        if (!entry.isFile())
            throw Exception(u"Tree entry \""_s + path + u"\" is not a plain file"_s);
        if (const QString problem = paths.add(path, TreePaths::Kind::File); !problem.isEmpty())
            throw Exception(u"The tree cannot be published: "_s + problem);
        TreeFile file;
        file.path = path;
        files.append(file);
    }
    return files;
}

// A pattern that matches nothing is refused: a typo would silently leave the players' own file
// to be overwritten.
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

// zstd's level for what the store publishes. Every player fetches these frames, and they
// decompress as fast as frames of level 3: the release pays once, in time spread over every core,
// for about a twentieth fewer bytes on every installation. Chunks are too small for the levels
// above to find much more (level 19: a third of a percent fewer bytes, for twice the time).
constexpr int publishedLevel = 15;
// With --quick: zstd's default, a few seconds of work for each 100 MB instead of half a minute.
constexpr int quickLevel = 3;

// The chunks this release adds to the store, shared by the threads that cut files, so that a
// chunk two files hold is written and counted once.
class NewChunks
{
public:
    // True when the chunk `hash` is this thread's to write, its frame being `storedSize` bytes;
    // otherwise `storedSize` becomes that of the frame another thread writes.
    bool claim(const QByteArray &hash, qint32 &storedSize)
    {
        const std::lock_guard lock(m_lock);
        const auto claimed = m_sizes.constFind(hash);
        if (claimed != m_sizes.cend()) {
            storedSize = *claimed;
            return false;
        }
        m_sizes.insert(hash, storedSize);
        return true;
    }

private:
    std::mutex m_lock;
    QHash<QByteArray, qint32> m_sizes;
};

// Cuts the file into chunks, stores those the store lacks, and fills in its size, hash and
// chunks. Returns how many chunks were new.
int storeFile(TreeFile &file, const QString &source, const QString &store,
              const ChunkingParameters &chunking, NewChunks &newChunks, int level)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw Exception(u"Cannot read \""_s + source + u"\": "_s + input.errorString());
    Sha256 whole;
    QList<qint32> storedSizes;
    int added = 0;
    const std::optional<ScannedFile> scanned = scanChunks(
        input, chunking, [&](QByteArrayView bytes, const QByteArray &hash) {
            whole.addData(bytes);
            const QString target = store + u'/' + StoreLayout::chunkPath(hash);
            const QFileInfo existing(target);
            if (existing.isFile()) {
                storedSizes.append(qint32(existing.size()));
                return;
            }
            const QByteArray frame = Zstd::compress(bytes, level);
            storedSizes.append(qint32(frame.size()));
            if (!newChunks.claim(hash, storedSizes.last()))
                return;
            QDir().mkpath(existing.path());
            TextFile::saveBytes(target, frame); // a temporary file renamed once complete
            ++added;
        });
    if (!scanned)
        throw Exception(u"Cannot read \""_s + source + u"\": "_s + input.errorString());
    file.size = scanned->size;
    file.sha256 = whole.result();
    file.chunks = scanned->chunks;
    for (qsizetype i = 0; i < file.chunks.size(); ++i)
        file.chunks[i].storedSize = storedSizes[i];
    return added;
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

// The files that players may hold from earlier releases: those of this release's packages and
// of every index the store has published.
QSet<QString> earlierFiles(const QStringList &packageFolders, const QList<TreeIndex> &trees)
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
    return paths;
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

// The bytes of a pack before compression: as far as its frame's window reaches, so that the frame
// finds any repeat within it.
constexpr qint64 packBytes = qint64(1) << Zstd::PackWindowLog;

// Reads the run's chunks from the tree in `folder`, checked against their hashes: the tree must not
// change while it is published.
QByteArray runBytesOf(const QList<FirstChunk> &run, const QList<TreeFile> &files, const QString &folder)
{
    QByteArray bytes;
    QFile input;
    for (const FirstChunk &packed : run) {
        const QString source = folder + u'/' + files[packed.file].path;
        if (input.fileName() != source) {
            input.close();
            input.setFileName(source);
            if (!input.open(QIODevice::ReadOnly))
                throw Exception(u"Cannot read \""_s + source + u"\": "_s + input.errorString());
        }
        if (!input.seek(packed.offset))
            throw Exception(u"Cannot read \""_s + source + u"\": "_s + input.errorString());
        const QByteArray chunk = input.read(packed.chunk.size);
        Sha256 hash;
        hash.addData(chunk);
        if (chunk.size() != packed.chunk.size || hash.result() != packed.chunk.hash)
            throw Exception(u"\""_s + source + u"\" changed while it was published"_s);
        bytes += chunk;
    }
    return bytes;
}

// Compresses `chunks` as packs, cut as packRuns() cuts them, and stores those the store lacks.
// Packs are named by their frame's hash, so a release that repeats an earlier one's run adds
// nothing.
QList<ChunkPack> storePacks(const QList<FirstChunk> &chunks, const QList<TreeFile> &files,
                            const QString &folder, const QString &store, int level)
{
    const QList<QList<FirstChunk>> runs = packRuns(chunks, packBytes);
    QList<ChunkPack> packs(runs.size());
    ChunkPack *const each = packs.data();
    // A pack's compression holds a few hundred MB: two at a time are enough to keep two cores busy.
    forEachOnThreads(2, runs.size(), [&](qsizetype i) {
        const QByteArray frame = Zstd::compressPack(runBytesOf(runs[i], files, folder), level);
        Sha256 hash;
        hash.addData(frame);
        ChunkPack &pack = each[i];
        pack.hash = hash.result();
        pack.storedSize = frame.size();
        for (const FirstChunk &packed : runs[i])
            pack.chunks.append(packed.chunk);
        const QString target = store + u'/' + StoreLayout::packPath(pack.hash);
        if (!QFileInfo(target).isFile()) {
            QDir().mkpath(QFileInfo(target).path());
            TextFile::saveBytes(target, frame); // a temporary file renamed once complete
        }
    });
    return packs;
}

struct PublishedTree
{
    TreeRelease release;
    QByteArray index;       // compressed, for the store once the release is complete
    QString indexFile;      // in the store
    bool indexNew = false;  // not in the store before this release
    int files = 0;
    int chunks = 0;
    int newChunks = 0;
    int packs = 0;
    qint64 packBytes = 0;
    QString updateFrom;     // the version update packs serve, if any
    int updatePacks = 0;
    int updateChunks = 0;
    qint64 updatePackBytes = 0;
};

// The mirrors as the manifest will name them; one the updater would pass over is refused.
QStringList mirrorsOf(const QStringList &given)
{
    QStringList mirrors;
    for (const QString &mirror : given) {
        const QStringList read = Manifest::mirrors({u"Mirrors="_s + mirror});
        if (read.size() != 1 || mirror.contains(u';'))
            throw Exception(u"--mirror "_s + mirror + u" is no http or https folder"_s);
        if (!mirrors.contains(read.first()))
            mirrors += read;
    }
    return mirrors;
}

// Stores the tree's chunks and makes its index.
PublishedTree publishTree(const QString &folder, const QString &version, QList<TreeFile> files,
                          TreePaths &paths, const QStringList &packageFolders,
                          const QString &store, const QString &baseUrl, int level)
{
    PublishedTree published;
    TreeIndex index;
    index.version = version;
    const QList<TreeIndex> trees = storedTrees(store);
    const QSet<QString> earlier = earlierFiles(packageFolders, trees);
    // Compressing is the long part of a release: files are shared out among every core.
    NewChunks newChunks;
    std::atomic<int> added = 0;
    // The list shares its items with the caller's until it is first written to: it is made its
    // own here, once, before the threads write to it.
    TreeFile *const each = files.data();
    forEachOnThreads(std::thread::hardware_concurrency(), files.size(), [&](qsizetype i) {
        added += storeFile(each[i], folder + u'/' + each[i].path, store, index.chunking, newChunks, level);
    });
    published.newChunks = added;
    for (const TreeFile &file : files)
        published.chunks += int(file.chunks.size());
    // The tree's own files are refused here, and so are gone files that clash with it (a file
    // now a folder, a name now in another case): installing the tree's file replaces them.
    QStringList gone(earlier.cbegin(), earlier.cend());
    gone.sort();
    for (const QString &path : gone) {
        if (paths.add(path, TreePaths::Kind::Removed).isEmpty())
            index.removed.append(path);
    }
    published.files = int(files.size());
    index.files = std::move(files);
    index.packs = storePacks(firstChunks(index.files), index.files, folder, store, level);
    published.packs = int(index.packs.size());
    for (const ChunkPack &pack : std::as_const(index.packs))
        published.packBytes += pack.storedSize;
    if (const TreeIndex *previous = previousTree(trees, version)) {
        index.updatePacks = storePacks(addedSince(index.files, *previous), index.files, folder, store, level);
        published.updateFrom = previous->version;
    }
    published.updatePacks = int(index.updatePacks.size());
    for (const ChunkPack &pack : std::as_const(index.updatePacks)) {
        published.updateChunks += int(pack.chunks.size());
        published.updatePackBytes += pack.storedSize;
    }

    const QByteArray frame = Zstd::compress(TreeIndexFormat::write(index), level);
    Sha256 hashing;
    hashing.addData(frame);
    const QByteArray hash = hashing.result();
    published.index = frame;
    published.indexFile = store + u'/' + StoreLayout::treePath(hash);
    published.release = {version, baseUrl + u"store/"_s + StoreLayout::treePath(hash), frame.size(), hash,
                         baseUrl + u"store/"_s};
    return published;
}

// The Linux build's updater to offer, named for its processor; a file that is no Linux program
// is refused, since every Linux updater would refuse it after the download.
std::optional<std::pair<ComponentUpdate, QString>> linuxUpdater(const QCommandLineParser &options,
                                                                const QString &baseUrl)
{
    const bool file = options.isSet(u"updater-linux"_s);
    if (file != options.isSet(u"updater-linux-version"_s))
        throw Exception(u"--updater-linux and --updater-linux-version go together"_s);
    if (!file)
        return std::nullopt;
    const QString path = options.value(u"updater-linux"_s);
    QFile program(path);
    if (!program.open(QIODevice::ReadOnly))
        throw Exception(u"Cannot read \""_s + path + u"\": "_s + program.errorString());
    const ProgramImage::Kind kind = ProgramImage::read(program.read(ProgramImage::headSize));
    if (kind.format != ProgramImage::Format::Elf || kind.architecture.isEmpty())
        throw Exception(u"--updater-linux "_s + path + u" is no Linux program (it is "_s
                        + ProgramImage::describe(kind) + u')');
    ComponentUpdate update;
    update.Version = options.value(u"updater-linux-version"_s);
    update.File = baseUrl + u"VarnUpdater-"_s + update.Version + u"-linux-"_s + kind.architecture;
    return std::pair{update, path};
}

int run(const QCommandLineParser &options)
{
    QString baseUrl = options.value(u"base-url"_s);
    if (!baseUrl.endsWith(u'/'))
        baseUrl += u'/';
    const QString out = folderOption(options, u"out"_s);

    ComponentUpdates updates;
    QStringList packageFolders;
    for (const ComponentFolder &component : components) {
        const QString folder = folderOption(options, component.option);
        packageFolders.append(folder);
        ComponentUpdate &update = updates[component.index];
        update.Version = versionIn(folder, component.label);
        checkPackageNames(folder, component.label);
        update.Type = u"Auto"_s;
        update.File = baseUrl + component.option + u'-' + update.Version + u".7z"_s;
    }
    // Every check asks the updater file's size, so a release always names one: the current
    // updater, or a newer one to offer.
    const QString updater = options.value(u"updater"_s);
    if (!QFileInfo(updater).isFile())
        throw Exception(u"Updater \""_s + updater + u"\" does not exist"_s);
    updates[Updater].Version = options.value(u"updater-version"_s);
    updates[Updater].Type = u"Auto"_s;
    updates[Updater].File = baseUrl + u"VarnUpdater-"_s + updates[Updater].Version + u".exe"_s;
    std::optional<std::pair<ComponentUpdate, QString>> linuxBuild = linuxUpdater(options, baseUrl);
    QStringList changelog;
    if (options.isSet(u"changelog"_s))
        changelog = TextFile::load(options.value(u"changelog"_s));

    const QDate expires = options.isSet(u"expires"_s)
                              ? today().addDays(countOption(options, u"expires"_s, u"days"_s, 0, 36500))
                              : QDate();
    const QStringList mirrors = mirrorsOf(options.values(u"mirror"_s));

    const bool withTree = options.isSet(u"tree"_s);
    if (!withTree && (options.isSet(u"store"_s) || options.isSet(u"keep"_s)))
        throw Exception(u"--store and --keep belong to a release with --tree"_s);
    const QString treeFolder = folderOption(options, u"tree"_s);
    const QString store = options.isSet(u"store"_s) ? folderOption(options, u"store"_s) : out + u"/store"_s;
    QString treeVersion;
    TreePaths treePaths;
    QList<TreeFile> tree;
    if (withTree) {
        treeVersion = versionIn(treeFolder, u"Tree"_s);
        tree = treeFiles(treeFolder, treePaths);
        markKept(tree, options.values(u"keep"_s));
    }

    const QString sevenZip = createSystemPlatform()->sevenZipProgram();
    if (sevenZip.isEmpty())
        throw Exception(u"7-Zip's command line (7z, 7zz or 7za) is not installed"_s);
    const QString secretKey = options.value(u"sign"_s);
    QString minisign;
    if (options.isSet(u"sign"_s)) {
        minisign = QStandardPaths::findExecutable(u"minisign"_s);
        if (minisign.isEmpty())
            throw Exception(u"minisign, which signs the manifest, is not installed"_s);
        if (!QFileInfo(secretKey).isFile())
            throw Exception(u"Secret key \""_s + secretKey + u"\" does not exist"_s);
    }

    QDir().mkpath(QFileInfo(out).absolutePath());
    QTemporaryDir staging(QFileInfo(out).absolutePath() + u"/.varn-release-XXXXXX"_s);
    if (!staging.isValid())
        throw Exception(u"Cannot create a folder beside \""_s + out + u"\""_s);
    QStringList files;
    const auto publish = [&](ComponentUpdate &update, const QString &name) {
        describe(update, staging.filePath(name));
        files.append(name);
        if (update.Size > piecesAbove) {
            writePieces(update, staging.filePath(name));
            files.append(name + piecesSuffix);
        }
    };
    for (qsizetype i = 0; i < std::ssize(components); ++i) {
        ComponentUpdate &update = updates[components[i].index];
        const QString name = update.File.sliced(baseUrl.size());
        pack(sevenZip, packageFolders[i], staging.filePath(name), options.isSet(u"quick"_s));
        publish(update, name);
    }
    const QString updaterName = updates[Updater].File.sliced(baseUrl.size());
    if (!QFile::copy(updater, staging.filePath(updaterName)))
        throw Exception(u"Cannot copy \""_s + updater + u"\""_s);
    publish(updates[Updater], updaterName);
    QStringList manifest = Manifest::write(updates, changelog, expires);
    if (linuxBuild) {
        auto &[update, path] = *linuxBuild;
        const QString name = update.File.sliced(baseUrl.size());
        if (!QFile::copy(path, staging.filePath(name)))
            throw Exception(u"Cannot copy \""_s + path + u"\""_s);
        publish(update, name);
        manifest += Manifest::linuxUpdaterLines(update);
    }
    std::optional<PublishedTree> published;
    if (withTree) {
        published = publishTree(treeFolder, treeVersion, tree, treePaths, packageFolders, store, baseUrl,
                                options.isSet(u"quick"_s) ? quickLevel : publishedLevel);
        manifest += Manifest::treeLines(published->release);
    }
    manifest += Manifest::mirrorLines(mirrors);
    TextFile::save(staging.filePath(u"updatevarn.cfg"_s), manifest);
    files.append(u"updatevarn.cfg"_s);
    if (!minisign.isEmpty()) {
        sign(minisign, secretKey, staging.filePath(u"updatevarn.cfg"_s));
        files.append(u"updatevarn.cfg.minisig"_s);
    }

    try {
        if (published && !QFileInfo::exists(published->indexFile)) {
            QDir().mkpath(QFileInfo(published->indexFile).path());
            TextFile::saveBytes(published->indexFile, published->index);
            published->indexNew = true;
        }
        if (!QDir().mkpath(out))
            throw Exception(u"Cannot create \""_s + out + u"\""_s);
        for (const QString &name : files) {
            const QString target = QDir(out).filePath(name);
            QFile::remove(target);
            if (!QFile::rename(staging.filePath(name), target))
                throw Exception(u"Cannot move \""_s + name + u"\" into \""_s + out + u"\""_s);
        }
    } catch (const Exception &) {
        // No manifest names it, and a later release would take its files for earlier ones.
        if (published && published->indexNew)
            QFile::remove(published->indexFile);
        throw;
    }

    std::printf("Upload these files of %s to %s\n", qPrintable(QDir(out).absolutePath()),
                qPrintable(baseUrl));
    for (const QString &name : files)
        std::printf("  %s\n", qPrintable(name));
    std::printf("The manifest belongs at %supdatevarn.cfg, the address the updater asks.\n",
                qPrintable(baseUrl));
    if (!minisign.isEmpty())
        std::printf("Its signature updatevarn.cfg.minisig goes beside it.\n");
    if (published) {
        std::printf("The tree of version %s: %d files in %d chunks, %d of them new to the store; a fresh\n"
                    "installation fetches %d packs of %.2f MB in all.\n",
                    qPrintable(treeVersion), published->files, published->chunks, published->newChunks,
                    published->packs, double(published->packBytes) / 1e6);
        if (published->updatePacks > 0)
            std::printf("An update from version %s fetches the %s new since it in %s of %.2f MB.\n",
                        qPrintable(published->updateFrom),
                        qPrintable(counted(published->updateChunks, u"chunk", u"chunks")),
                        qPrintable(counted(published->updatePacks, u"pack", u"packs")),
                        double(published->updatePackBytes) / 1e6);
        std::printf("Upload the store %s to %sstore/ too, before the manifest (files already there\n"
                    "never change); this release's index is %s.\n",
                    qPrintable(QDir(store).absolutePath()), qPrintable(baseUrl),
                    qPrintable(StoreLayout::treePath(published->release.sha256)));
    }
    for (const QString &mirror : mirrors)
        std::printf("Copy the same files to the mirror %s, under the same names.\n", qPrintable(mirror));
    return 0;
}

// A player who read the manifest before a release still finds what it named for this long: a
// window left open for days, a mirror that copies the store once a week.
constexpr int defaultGraceDays = 14;

QString sizeOf(const QList<StorePruning::StoreFile> &files, const QString &verb)
{
    qint64 bytes = 0;
    int chunks = 0, packs = 0, indexes = 0;
    for (const StorePruning::StoreFile &file : files) {
        bytes += file.size;
        (file.path.startsWith(u"chunks/"_s) ? chunks : file.path.startsWith(u"packs/"_s) ? packs : indexes)++;
    }
    return u"%1 %2 of %3 MB: %4, %5 and %6"_s.arg(
        verb, counted(files.size(), u"file", u"files"), QString::number(double(bytes) / 1e6, 'f', 2),
        counted(chunks, u"chunk", u"chunks"), counted(packs, u"pack", u"packs"),
        counted(indexes, u"tree index", u"tree indexes"));
}

// Removes from the store what the trees of the newest versions do not name, once unnamed for the
// grace period.
int prune(const QCommandLineParser &options)
{
    if (!options.isSet(u"store"_s) || !options.isSet(u"keep-versions"_s))
        throw Exception(u"--prune needs --store and --keep-versions"_s);
    const QString store = folderOption(options, u"store"_s);
    const int keep = countOption(options, u"keep-versions"_s, u"versions"_s, 1, 1000000);
    const int grace = options.isSet(u"grace"_s) ? countOption(options, u"grace"_s, u"days"_s, 0, 36500)
                                                : defaultGraceDays;
    if (!QFileInfo(store).isDir())
        throw Exception(u"Store \""_s + store + u"\" does not exist"_s);
    const StoreTrees::Listing listing = StoreTrees::read(store);
    if (!listing.unreadable.isEmpty())
        throw Exception(u"Nothing was pruned: "_s + QDir(store).filePath(listing.unreadable.first())
                        + u" is no tree index, so what it names is not known. Restore it, or remove it "
                          u"if no manifest names it."_s);
    if (listing.trees.isEmpty())
        throw Exception(u"Store \""_s + store + u"\" holds no tree index"_s);
    QFile marks(QDir(store).filePath(StorePruning::marksFile));
    QByteArray marked;
    if (marks.exists()) {
        if (!marks.open(QIODevice::ReadOnly))
            throw Exception(u"Cannot read \""_s + marks.fileName() + u"\": "_s + marks.errorString());
        marked = marks.readAll();
    }
    const StorePruning::Plan plan = StorePruning::plan(StorePruning::listFiles(store), listing.trees,
                                                       StorePruning::readMarks(marked), today(), keep, grace);
    const bool dryRun = options.isSet(u"dry-run"_s);
    const auto listed = [](const QStringList &versions) {
        return versions.size() < 2 ? versions.join(QString())
                                   : versions.first(versions.size() - 1).join(u", "_s) + u" and "_s + versions.last();
    };
    std::printf("Kept: the trees of %s %s, and all they name.\n",
                plan.keptVersions.size() == 1 ? "version" : "versions", qPrintable(listed(plan.keptVersions)));
    if (!plan.droppedVersions.isEmpty())
        std::printf("Not kept: the trees of %s %s.\n", plan.droppedVersions.size() == 1 ? "version" : "versions",
                    qPrintable(listed(plan.droppedVersions)));
    if (plan.remove.isEmpty())
        std::printf("Nothing to remove.\n");
    else
        std::printf("%s.\n", qPrintable(sizeOf(plan.remove, dryRun ? u"Would remove"_s : u"Removes"_s)));
    if (!plan.waiting.isEmpty())
        std::printf("%s, named by no kept tree, stay until %s: a grace of %s from the day a prune first found "
                    "them unnamed.\n",
                    qPrintable(sizeOf(plan.waiting, u"These"_s)),
                    qPrintable(plan.nextRemoval.toString(Qt::ISODate)), qPrintable(counted(grace, u"day", u"days")));
    if (!dryRun) {
        StorePruning::carryOut(store, plan);
        if (!plan.remove.isEmpty())
            std::printf("Remove them from the hosts and mirrors that serve the store too: a copy that deletes "
                        "what the store no longer holds (rsync --delete) does it.\n");
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"varn-release"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARN_VERSION_TEXT));

    QCommandLineParser options;
    options.setApplicationDescription(
        u"Builds a Varn release: one 7-Zip package per component folder and the manifest "
        u"updatevarn.cfg that the updater reads."_s);
    options.addHelpOption();
    options.addVersionOption();
    options.addOptions({
        {u"base-url"_s, u"Address under which the files will be served."_s, u"url"_s},
        {u"out"_s, u"Folder that receives the files to upload."_s, u"folder"_s},
        {u"base"_s, u"Folder of the Base package."_s, u"folder"_s},
        {u"patch"_s, u"Folder of the Patch package."_s, u"folder"_s},
        {u"fix"_s, u"Folder of the Fix package."_s, u"folder"_s},
        {u"changelog"_s, u"Text file, one changelog line per line."_s, u"file"_s},
        {u"updater"_s, u"The updater executable to offer: the current one, or a newer one."_s, u"file"_s},
        {u"updater-version"_s, u"That updater's version."_s, u"version"_s},
        {u"updater-linux"_s, u"The Linux updater to offer Linux players: the program file of the "
                             u"Linux download, which replaces itself with it."_s, u"file"_s},
        {u"updater-linux-version"_s, u"That Linux updater's version."_s, u"version"_s},
        {u"expires"_s, u"The manifest expires this many days from today (UTC)."_s, u"days"_s},
        {u"sign"_s, u"Signs the manifest with this minisign secret key; minisign asks its password."_s,
         u"secret-key-file"_s},
        {u"tree"_s, u"Folder holding varngame/ exactly as the newest version has it: published as a "
                    u"chunk store beside the packages."_s, u"folder"_s},
        {u"store"_s, u"The chunk store, which grows from release to release (default: OUT/store)."_s,
         u"folder"_s},
        {u"keep"_s, u"A file of the tree that players change and updates never overwrite: a path or a "
                    u"glob such as varngame/cfg/*.cfg ('*' stays within a name). Repeatable."_s,
         u"pattern"_s},
        {u"quick"_s, u"Packs with 7-Zip's fastest level and compresses the store at zstd's default: a "
                     u"test release made in seconds, with larger packages and chunks."_s},
        {u"prune"_s, u"With --store and --keep-versions: removes from the store what none of the trees of "
                      u"the newest versions names, once it has been unnamed for the grace period."_s},
        {u"keep-versions"_s, u"With --prune: how many of the newest versions' trees to keep."_s, u"count"_s},
        {u"grace"_s, u"With --prune: the days a file named by no kept tree stays (default 14; 0 removes it "
                     u"at once)."_s, u"days"_s},
        {u"dry-run"_s, u"With --prune: only says what it would remove."_s},
        {u"mirror"_s, u"Another address that serves the same files as the base URL (an http or "
                      u"https folder); updaters fetch from all of them. Repeatable."_s, u"url"_s},
    });
    options.process(app);
    const bool pruning = options.isSet(u"prune"_s);
    for (const QString &required : {u"base-url"_s, u"out"_s, u"base"_s, u"patch"_s, u"fix"_s,
                                    u"updater"_s, u"updater-version"_s}) {
        if (!pruning && !options.isSet(required)) {
            std::fprintf(stderr, "varn-release: --%s is required (see --help)\n", qPrintable(required));
            return 2;
        }
    }
    try {
        return pruning ? prune(options) : run(options);
    } catch (const Exception &error) {
        std::fprintf(stderr, "varn-release: %s\n", qPrintable(error.message()));
        return 1;
    }
}
