#include "core/net/PieceList.h"
#include "core/store/StoreLayout.h"
#include "core/store/StoreTrees.h"
#include "core/store/TreeIndex.h"
#include "core/store/Zstd.h"
#include "core/text/Manifest.h"
#include "core/trust/ManifestTrust.h"
#include "core/text/TextFile.h"
#include "tests/support/MinisignTool.h"
#include "tests/support/Mounts.h"
#include "tests/support/WindowFixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>

#include <optional>
#include <random>

using namespace Qt::StringLiterals;

namespace {

// A component folder as the mod team keeps it.
void makeComponent(const QString &folder, const QByteArray &versionFile)
{
    QDir().mkpath(folder + u"/varngame/maps"_s);
    if (!versionFile.isNull())
        WindowFixture::writeFile(folder + u"/varngame/version.txt"_s, versionFile);
    WindowFixture::writeFile(folder + u"/varngame/maps/varn_harbour.bsp"_s, "BSP");
}

struct Run
{
    int exitCode;
    QString output;
};

// `input` is what a person types at the terminal, such as a secret key's password; relative
// folders are taken from `workingFolder`.
Run release(const QStringList &arguments, const QByteArray &path = qgetenv("PATH"),
            const QByteArray &input = QByteArray(), const QString &workingFolder = QString())
{
    QProcess process;
    process.setWorkingDirectory(workingFolder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, QString::fromLocal8Bit(path));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationDirPath() + u"/../tools/varn-release"_s, arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

const QString baseUrl = u"http://updates.example.com/varn/"_s;

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// A map of megabytes, so that it is cut into many chunks.
QByteArray mapBytes(qsizetype size)
{
    std::mt19937_64 random(5);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random() >> 56);
    return bytes;
}

// The newest version's files as the mod team keeps them.
void makeTree(const QString &folder)
{
    QDir().mkpath(folder + u"/varngame/cfg/sub"_s);
    QDir().mkpath(folder + u"/varngame/maps"_s);
    QDir().mkpath(folder + u"/varngame/materials"_s);
    WindowFixture::writeFile(folder + u"/varngame/version.txt"_s, "version=2.2\n");
    WindowFixture::writeFile(folder + u"/varngame/maps/varn_harbour.bsp"_s, mapBytes(2 * 1024 * 1024));
    WindowFixture::writeFile(folder + u"/varngame/cfg/autoexec.cfg"_s, "bind w +forward\n");
    WindowFixture::writeFile(folder + u"/varngame/cfg/config.cfg"_s, "volume 0.5\n");
    WindowFixture::writeFile(folder + u"/varngame/cfg/sub/deep.cfg"_s, "echo deep\n");
    WindowFixture::writeFile(folder + u"/varngame/materials/sky.vmt"_s, "\"Sky\" {}\n");
    WindowFixture::writeFile(folder + u"/varngame/empty.txt"_s, QByteArray());
}

// Every file under `folder` by its path relative to it, with its bytes.
QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        files.insert(QDir(folder).relativeFilePath(path), WindowFixture::readFile(path));
    }
    return files;
}

// The tree the manifest in `out` publishes, read as a client reads it: the index from its address
// under the store, checked against its size and hash.
std::optional<TreeIndex> publishedTree(const QString &out, const QString &store)
{
    const QStringList manifest = TextFile::load(out + u"/updatevarn.cfg"_s);
    const std::optional<TreeRelease> tree = Manifest::tree(manifest);
    if (!tree || tree->store != baseUrl + u"store/"_s || !tree->index.startsWith(tree->store))
        return std::nullopt;
    const QByteArray frame = WindowFixture::readFile(store + u'/' + tree->index.sliced(tree->store.size()));
    if (frame.size() != tree->size || sha256(frame) != tree->sha256)
        return std::nullopt;
    const std::optional<QByteArray> text = Zstd::decompress(frame, Zstd::declaredSize(frame).value_or(-1));
    if (!text)
        return std::nullopt;
    const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(*text);
    if (parsed.index && parsed.index->version != tree->version)
        return std::nullopt;
    return parsed.index;
}

QString chunkPath(const QString &store, const ChunkRef &chunk)
{
    const QString hex = QString::fromLatin1(chunk.hash.toHex());
    return store + u"/chunks/"_s + hex.first(2) + u'/' + hex + u".zst"_s;
}

// A file put together from the store's chunks as a client would; a null array when a chunk is
// missing, of another stored size, or not what its name says.
QByteArray reassembled(const QString &store, const TreeFile &file)
{
    QByteArray bytes = ""_ba;
    for (const ChunkRef &chunk : file.chunks) {
        const QByteArray frame = WindowFixture::readFile(chunkPath(store, chunk));
        const std::optional<QByteArray> data = Zstd::decompress(frame, chunk.size);
        if (frame.size() != chunk.storedSize || !data || sha256(*data) != chunk.hash)
            return QByteArray();
        bytes += *data;
    }
    return bytes;
}

QStringList pathsOf(const TreeIndex &index)
{
    QStringList paths;
    for (const TreeFile &file : index.files)
        paths.append(file.path);
    return paths;
}

// Each file of the index must be the tree's file, byte for byte, as the store holds it.
void verifyTree(const TreeIndex &index, const QString &store, const QString &tree)
{
    const QMap<QString, QByteArray> expected = filesIn(tree);
    QCOMPARE(pathsOf(index), expected.keys());
    for (const TreeFile &file : index.files) {
        const QByteArray bytes = reassembled(store, file);
        QVERIFY2(bytes == expected[file.path], qPrintable(file.path));
        QCOMPARE(file.size, bytes.size());
        QCOMPARE(file.sha256, sha256(bytes));
    }
    // The packs hold every chunk, and the update packs some, in frames named by their hash.
    QVERIFY(!index.packs.isEmpty());
    for (const ChunkPack &pack : index.packs + index.updatePacks) {
        QFile stored(store + u"/packs/"_s + QString::fromLatin1(pack.hash.toHex()) + u".zst"_s);
        QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
        const QByteArray frame = stored.readAll();
        QCOMPARE(frame.size(), pack.storedSize);
        QCOMPARE(sha256(frame), pack.hash);
        QList<qint32> sizes;
        for (const ChunkRef &chunk : pack.chunks)
            sizes.append(chunk.size);
        QVERIFY(Zstd::decompressPieces(frame, sizes, [&](qsizetype i, QByteArrayView bytes) {
            return sha256(bytes.toByteArray()) == pack.chunks[i].hash;
        }));
    }
}

QSet<QString> chunkFiles(const QString &store)
{
    const QMap<QString, QByteArray> files = filesIn(store + u"/chunks"_s);
    return QSet<QString>(files.keyBegin(), files.keyEnd());
}

// Spoils the release's sources in `work` before a run, and the PATH it runs with; false when it
// could not.
using Spoil = std::function<bool(const QDir &work, QByteArray &path)>;

Spoil nothingSpoilt()
{
    return [](const QDir &, QByteArray &) { return true; };
}

// Writes `file` of the sources (a path in `work`) with `bytes`.
Spoil writing(const QString &file, const QByteArray &bytes = "player")
{
    return [=](const QDir &work, QByteArray &) {
        QDir().mkpath(QFileInfo(work.filePath(file)).path());
        QFile out(work.filePath(file));
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    };
}

// Removes the file or folder `file` of the sources.
Spoil removing(const QString &file)
{
    return [=](const QDir &work, QByteArray &) {
        const QString path = work.filePath(file);
        return QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
    };
}

// The secret key minisign is given is no key.
const QByteArray notAKey = "untrusted comment: no key\nAAAA\n";

} // namespace

Q_DECLARE_METATYPE(Spoil)

class TestRelease : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;

    QStringList standardArguments(const QString &out) const
    {
        return {u"--base-url"_s, u"http://updates.example.com/varn"_s, u"--out"_s, out,
                u"--base"_s, m_work.filePath(u"base"_s), u"--patch"_s, m_work.filePath(u"patch"_s),
                u"--fix"_s, m_work.filePath(u"fix"_s), u"--changelog"_s, m_work.filePath(u"changes.txt"_s),
                u"--updater"_s, m_work.filePath(u"VarnUpdater.exe"_s), u"--updater-version"_s, u"2.0.0.57"_s};
    }

private slots:
    void init()
    {
        QDir(m_work.path()).removeRecursively();
        QDir().mkpath(m_work.path());
        makeComponent(m_work.filePath(u"base"_s), "version=2.0\r\n");
        makeComponent(m_work.filePath(u"patch"_s), "version=2.1\r\n");
        makeComponent(m_work.filePath(u"fix"_s), "version=2.1.3\n");
        WindowFixture::writeFile(m_work.filePath(u"changes.txt"_s), "Fixed the lighthouse.\nNew map: varn_harbour\n");
        WindowFixture::writeFile(m_work.filePath(u"VarnUpdater.exe"_s), "MZ new updater");
        makeTree(m_work.filePath(u"tree"_s));
    }

    void publishesTheTree()
    {
        const QString out = m_work.filePath(u"upload"_s);
        const QString tree = m_work.filePath(u"tree"_s);
        // A file the packages had and the tree has not.
        WindowFixture::writeFile(m_work.filePath(u"base/varngame/maps/varn_lighthouse.bsp"_s), "BSP");
        const Run run = release(standardArguments(out) + QStringList{u"--tree"_s, tree, u"--keep"_s,
                                                                     u"varngame/cfg/*.cfg"_s});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(u"Upload the store "_s + out + u"/store to "_s + baseUrl + u"store/"_s),
                 qPrintable(run.output));

        const std::optional<TreeIndex> index = publishedTree(out, out + u"/store"_s);
        QVERIFY(index);
        QCOMPARE(index->version, u"2.2"_s);
        QCOMPARE(index->chunking, ChunkingParameters());
        verifyTree(*index, out + u"/store"_s, tree);
        QVERIFY(index->files[pathsOf(*index).indexOf(u"varngame/maps/varn_harbour.bsp"_s)].chunks.size() > 10);
        QStringList kept;
        for (const TreeFile &file : index->files) {
            if (file.keep)
                kept.append(file.path);
        }
        QCOMPARE(kept, (QStringList{u"varngame/cfg/autoexec.cfg"_s, u"varngame/cfg/config.cfg"_s}));
        QCOMPARE(index->removed, QStringList{u"varngame/maps/varn_lighthouse.bsp"_s});

        // An updater that knows nothing of trees reads the same release as before.
        ComponentUpdates updates;
        const QStringList manifest = TextFile::load(out + u"/updatevarn.cfg"_s);
        QCOMPARE(Manifest::read(manifest, updates), u"Fixed the lighthouse.\r\nNew map: varn_harbour\r\n"_s);
        QCOMPARE(updates[Fix].Version, u"2.1.3"_s);
        QCOMPARE(updates[Patch].File, baseUrl + u"patch-2.1.7z"_s);
        for (const ComponentUpdate &update : updates)
            QVERIFY(!update.ChecksMalformed && update.Size > 0);
    }

    // Linux players are offered the Linux program, named for its processor, under keys of their
    // own that every updater before them skips.
    void offersALinuxUpdater()
    {
        const QString out = m_work.filePath(u"upload"_s);
        const QString program = QCoreApplication::applicationFilePath(); // a Linux program
        const Run run = release(standardArguments(out) + QStringList{u"--updater-linux"_s, program,
                                                                     u"--updater-linux-version"_s, u"2.1"_s});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        const QString name = u"VarnUpdater-2.1-linux-"_s + QSysInfo::buildCpuArchitecture();
        QVERIFY2(run.output.contains(u"  "_s + name + u'\n'), qPrintable(run.output));
        const QByteArray published = WindowFixture::readFile(out + u'/' + name);
        QCOMPARE(published, WindowFixture::readFile(program));

        const QStringList manifest = TextFile::load(out + u"/updatevarn.cfg"_s);
        ComponentUpdates onLinux;
        Manifest::read(manifest, onLinux, Manifest::UpdaterKeys::Linux);
        QCOMPARE(onLinux[Updater].Version, u"2.1"_s);
        QCOMPARE(onLinux[Updater].File, baseUrl + name);
        QCOMPARE(onLinux[Updater].Size, published.size());
        QCOMPARE(onLinux[Updater].SHA256, QCryptographicHash::hash(published, QCryptographicHash::Sha256));
        QVERIFY(!onLinux[Updater].ChecksMalformed);
        ComponentUpdates onWindows;
        Manifest::read(manifest, onWindows, Manifest::UpdaterKeys::Windows);
        QCOMPARE(onWindows[Updater].File, baseUrl + u"VarnUpdater-2.0.0.57.exe"_s);
        QCOMPARE(onWindows[Updater].Size, qsizetype(qstrlen("MZ new updater")));
    }

    // Each folder option written as a person may write it: relative to the working folder or
    // absolute, with or without a trailing slash, each the same as the other.
    void folderOptionsInAnyForm_data()
    {
        // How each folder is written: %1 its name, %2 the working folder.
        QTest::addColumn<QString>("packages");
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("outAndStore");
        QTest::newRow("as the README writes them") << u"%1/"_s << u"%1/"_s << u"%1"_s;
        QTest::newRow("relative packages, absolute tree") << u"%1"_s << u"%2/%1"_s << u"%2/%1"_s;
        QTest::newRow("absolute packages, relative tree") << u"%2/%1"_s << u"%1"_s << u"%1/"_s;
        QTest::newRow("absolute with trailing slashes") << u"%2/%1/"_s << u"%2/%1/"_s << u"%2/%1/"_s;
        QTest::newRow("dot steps") << u"./%1/../%1"_s << u"./%1//"_s << u"%2/./%1"_s;
    }
    void folderOptionsInAnyForm()
    {
        QFETCH(QString, packages);
        QFETCH(QString, tree);
        QFETCH(QString, outAndStore);
        // A file the packages had and the tree has not: the index must list it as removed.
        WindowFixture::writeFile(m_work.filePath(u"base/varngame/maps/varn_lighthouse.bsp"_s), "BSP");
        const auto arguments = [&](const QString &out, const QString &store, const QString &packageForm,
                                   const QString &treeForm, const QString &outForm) {
            const auto folder = [&](const QString &form, const QString &name) {
                return QString(form).replace(u"%1"_s, name).replace(u"%2"_s, m_work.path());
            };
            QStringList list = standardArguments(folder(outForm, out));
            for (const QString &component : {u"base"_s, u"patch"_s, u"fix"_s})
                list[list.indexOf(u"--"_s + component) + 1] = folder(packageForm, component);
            return list + QStringList{u"--tree"_s, folder(treeForm, u"tree"_s),
                                      u"--store"_s, folder(outForm, store)};
        };
        const QString absolute = u"%2/%1"_s;
        const Run reference = release(arguments(u"reference"_s, u"reference-store"_s, absolute, absolute, absolute));
        QVERIFY2(reference.exitCode == 0, qPrintable(reference.output));
        const Run run = release(arguments(u"upload"_s, u"store"_s, packages, tree, outAndStore),
                                qgetenv("PATH"), QByteArray(), m_work.path());
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));

        const std::optional<TreeIndex> index = publishedTree(m_work.filePath(u"upload"_s), m_work.filePath(u"store"_s));
        QVERIFY(index);
        QCOMPARE(index->removed, QStringList{u"varngame/maps/varn_lighthouse.bsp"_s});
        QCOMPARE(filesIn(m_work.filePath(u"upload"_s)), filesIn(m_work.filePath(u"reference"_s)));
        QCOMPARE(filesIn(m_work.filePath(u"store"_s)), filesIn(m_work.filePath(u"reference-store"_s)));
    }

    void laterReleasesShareTheStore()
    {
        const QString tree = m_work.filePath(u"tree"_s);
        const QString store = m_work.filePath(u"store"_s);
        const QStringList storeArguments{u"--tree"_s, tree, u"--store"_s, store};
        const Run first = release(standardArguments(m_work.filePath(u"first"_s)) + storeArguments);
        QVERIFY2(first.exitCode == 0, qPrintable(first.output));
        const QSet<QString> firstChunks = chunkFiles(store);
        const std::optional<TreeIndex> firstIndex = publishedTree(m_work.filePath(u"first"_s), store);
        QVERIFY(firstIndex);
        QVERIFY(firstIndex->updatePacks.isEmpty());
        QVERIFY2(!first.output.contains(u"update from"_s), qPrintable(first.output));

        // The next version drops a file, adds one, and changes a few bytes in the middle of the map.
        WindowFixture::writeFile(tree + u"/varngame/version.txt"_s, "version=2.3\n");
        QVERIFY(QFile::remove(tree + u"/varngame/materials/sky.vmt"_s));
        WindowFixture::writeFile(tree + u"/varngame/maps/varn_cliffs.bsp"_s, "cliffs");
        QByteArray map = mapBytes(2 * 1024 * 1024);
        map.insert(1024 * 1024, "the lighthouse keeper");
        WindowFixture::writeFile(tree + u"/varngame/maps/varn_harbour.bsp"_s, map);
        const QString out = m_work.filePath(u"second"_s);
        const Run second = release(standardArguments(out) + storeArguments);
        QVERIFY2(second.exitCode == 0, qPrintable(second.output));

        const std::optional<TreeIndex> index = publishedTree(out, store);
        QVERIFY(index);
        QCOMPARE(index->version, u"2.3"_s);
        verifyTree(*index, store, tree);
        QCOMPARE(index->removed, QStringList{u"varngame/materials/sky.vmt"_s});
        // The new version, the new map, and the few chunks around the change.
        const QSet<QString> added = chunkFiles(store) - firstChunks;
        QVERIFY2(added.size() <= 5, qPrintable(QString::number(added.size())));
        QCOMPARE(QDir(store + u"/trees"_s).entryList(QDir::Files).size(), 2);
        // An update from the first fetches just those, in one pack.
        QCOMPARE(index->updatePacks.size(), 1);
        QSet<QString> updatePacked;
        for (const ChunkRef &chunk : index->updatePacks.first().chunks)
            updatePacked.insert(StoreLayout::chunkPath(chunk.hash).sliced(7));
        QCOMPARE(updatePacked, added);
        QVERIFY2(second.output.contains(u"An update from version %1 fetches the %2 chunks new since it in 1 pack"_s.arg(firstIndex->version).arg(added.size())),
                 qPrintable(second.output));
    }

    // A store of three releases keeps the trees of the two newest versions: what only the first
    // named goes, once its grace has passed, and the kept trees stay whole.
    void prunesWhatTheNewestTreesDoNotName()
    {
        const QString tree = m_work.filePath(u"tree"_s);
        const QString store = m_work.filePath(u"store"_s);
        for (const char *version : {"2.2", "2.3", "2.4"}) {
            WindowFixture::writeFile(tree + u"/varngame/version.txt"_s, "version=" + QByteArray(version) + '\n');
            WindowFixture::writeFile(tree + u"/varngame/maps/varn_"_s + QLatin1StringView(version) + u".bsp"_s,
                                     mapBytes(300 * 1024) + version);
            const Run published = release(standardArguments(m_work.filePath(u"out"_s))
                                          + QStringList{u"--tree"_s, tree, u"--store"_s, store, u"--quick"_s});
            QVERIFY2(published.exitCode == 0, qPrintable(published.output));
            QVERIFY(QProcess::execute(u"cp"_s, {u"-a"_s, tree, tree + u'-' + QLatin1StringView(version)}) == 0);
        }
        const QMap<QString, QByteArray> before = filesIn(store);
        const QStringList prune{u"--prune"_s, u"--store"_s, store, u"--keep-versions"_s, u"2"_s};

        const Run dryRun = release(prune + QStringList{u"--grace"_s, u"0"_s, u"--dry-run"_s});
        QVERIFY2(dryRun.exitCode == 0, qPrintable(dryRun.output));
        QVERIFY2(dryRun.output.contains(u"Kept: the trees of versions 2.4 and 2.3, and all they name.\n"
                                        u"Not kept: the trees of version 2.2.\nWould remove "_s),
                 qPrintable(dryRun.output));
        QCOMPARE(filesIn(store), before);

        const Run waiting = release(prune);
        QVERIFY2(waiting.exitCode == 0, qPrintable(waiting.output));
        const QString until = QDateTime::currentDateTimeUtc().date().addDays(14).toString(Qt::ISODate);
        QVERIFY2(waiting.output.contains(u"Nothing to remove.\nThese "_s)
                     && waiting.output.contains(u"stay until "_s + until + u": a grace of 14 days"_s),
                 qPrintable(waiting.output));
        QMap<QString, QByteArray> marked = filesIn(store);
        QVERIFY(marked.remove(u"unnamed-since.txt"_s));
        QCOMPARE(marked, before);

        const Run pruned = release(prune + QStringList{u"--grace"_s, u"0"_s});
        QVERIFY2(pruned.exitCode == 0, qPrintable(pruned.output));
        QVERIFY2(pruned.output.contains(u"Removes "_s) && pruned.output.contains(u"and 1 tree index.\n"_s),
                 qPrintable(pruned.output));
        const QStringList trees = QDir(store + u"/trees"_s).entryList(QDir::Files);
        QCOMPARE(trees.size(), 2);
        for (const QString &name : trees) {
            QFile frame(store + u"/trees/"_s + name);
            QVERIFY(frame.open(QIODevice::ReadOnly));
            const std::optional<TreeIndex> index = StoreTrees::fromFrame(frame.readAll());
            QVERIFY(index && index->version != u"2.2"_s);
            verifyTree(*index, store, tree + u'-' + index->version);
        }
        QVERIFY(filesIn(store).size() < before.size());
    }

    // Files are cut on several threads at once: copies of one map, cut side by side, still give
    // every chunk once, told once as new, with the stored size of the frame that was kept.
    void chunksSharedByFilesAreStoredOnce()
    {
        const QString tree = m_work.filePath(u"tree"_s);
        for (int copy = 0; copy < 6; ++copy) {
            QVERIFY(QFile::copy(tree + u"/varngame/maps/varn_harbour.bsp"_s,
                                tree + u"/varngame/maps/copy"_s + QString::number(copy) + u".bsp"_s));
        }
        const QString out = m_work.filePath(u"upload"_s);
        const Run run = release(standardArguments(out) + QStringList{u"--tree"_s, tree});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));

        const std::optional<TreeIndex> index = publishedTree(out, out + u"/store"_s);
        QVERIFY(index);
        verifyTree(*index, out + u"/store"_s, tree);
        const QRegularExpression told(u"in (\\d+) chunks, (\\d+) of them new"_s);
        const QRegularExpressionMatch counts = told.match(run.output);
        QVERIFY2(counts.hasMatch(), qPrintable(run.output));
        qsizetype listed = 0;
        for (const TreeFile &file : index->files)
            listed += file.chunks.size();
        QCOMPARE(counts.captured(1).toLongLong(), listed);
        QCOMPARE(counts.captured(2).toLongLong(), chunkFiles(out + u"/store"_s).size());
    }

    // A release that fails after its chunks were stored leaves the store's trees and the last
    // release as they were; each chunk and pack it left is whole under its name.
    void failedReleaseLeavesOnlyWholeChunks()
    {
        const QString tree = m_work.filePath(u"tree"_s);
        const QString out = m_work.filePath(u"upload"_s);
        const QString store = out + u"/store"_s;
        const Run first = release(standardArguments(out) + QStringList{u"--tree"_s, tree});
        QVERIFY2(first.exitCode == 0, qPrintable(first.output));
        const QMap<QString, QByteArray> before = filesIn(out);

        WindowFixture::writeFile(tree + u"/varngame/maps/varn_cliffs.bsp"_s, mapBytes(300000).toHex());
        WindowFixture::writeFile(m_work.filePath(u"team.key"_s), "untrusted comment: no key\nAAAA\n");
        const Run failed = release(standardArguments(out) + QStringList{u"--tree"_s, tree, u"--sign"_s,
                                                                      m_work.filePath(u"team.key"_s)});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.output.contains(u"varn-release: minisign could not sign"_s), qPrintable(failed.output));

        QMap<QString, QByteArray> after = filesIn(out);
        QVERIFY(after.size() > before.size());
        for (auto file = after.begin(); file != after.end();) {
            if (before.contains(file.key())) {
                QCOMPARE(file.value(), before[file.key()]);
                file = after.erase(file);
                continue;
            }
            const QString name = file.key().section(u'/', -1);
            QVERIFY2(name.endsWith(u".zst"_s), qPrintable(file.key()));
            const std::optional<QByteArray> data =
                Zstd::decompress(file.value(), Zstd::declaredSize(file.value()).value_or(-1));
            QVERIFY(data);
            // A chunk is named by its bytes' hash, a pack by its frame's.
            if (file.key().startsWith(u"store/packs/"_s)) {
                QCOMPARE(QString::fromLatin1(sha256(file.value()).toHex()) + u".zst"_s, name);
            } else {
                QVERIFY2(file.key().startsWith(u"store/chunks/"_s), qPrintable(file.key()));
                QCOMPARE(QString::fromLatin1(sha256(*data).toHex()) + u".zst"_s, name);
            }
            ++file;
        }
    }

    void buildsARelease()
    {
        const QString out = m_work.filePath(u"upload"_s);
        const Run run = release(standardArguments(out));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(run.output.contains(u"base-2.0.7z"_s));

        QStringList files = QDir(out).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, (QStringList{u"VarnUpdater-2.0.0.57.exe"_s, u"base-2.0.7z"_s,
                                     u"fix-2.1.3.7z"_s, u"patch-2.1.7z"_s, u"updatevarn.cfg"_s}));
        const QByteArray manifest = WindowFixture::readFile(out + u"/updatevarn.cfg"_s);
        QVERIFY(manifest.startsWith("VersionBase=2.0\r\n"));
        QVERIFY(!manifest.startsWith("\xEF\xBB\xBF"));

        ComponentUpdates updates;
        const QString changelog = Manifest::read(TextFile::decode(manifest), updates);
        QCOMPARE(changelog, u"Fixed the lighthouse.\r\nNew map: varn_harbour\r\n"_s);
        QCOMPARE(updates[Fix].Version, u"2.1.3"_s);
        QCOMPARE(updates[Fix].Type, u"Auto"_s);
        QCOMPARE(updates[Patch].File, u"http://updates.example.com/varn/patch-2.1.7z"_s);
        QCOMPARE(updates[Updater].File, u"http://updates.example.com/varn/VarnUpdater-2.0.0.57.exe"_s);
        QCOMPARE(updates[Updater].Version, u"2.0.0.57"_s);
        // Every published file's size and hash, so that the updater can check its download.
        for (const ComponentUpdate &update : updates) {
            const QByteArray published = WindowFixture::readFile(out + u'/' + update.File.section(u'/', -1));
            QVERIFY(!published.isEmpty());
            QCOMPARE(update.Size, published.size());
            QCOMPARE(update.SHA256, QCryptographicHash::hash(published, QCryptographicHash::Sha256));
            QVERIFY(!update.ChecksMalformed);
        }
        QVERIFY(!Manifest::expires(TextFile::decode(manifest)));

        // The package unpacks into a sourcemods folder as the updater will unpack it.
        QTemporaryDir sourcemods;
        QProcess unpack;
        unpack.start(u"7z"_s, {u"x"_s, u"-y"_s, u"-o"_s + sourcemods.path() + u'/', out + u"/patch-2.1.7z"_s});
        QVERIFY(unpack.waitForFinished(60000));
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/version.txt"_s)), "version=2.1\r\n"_ba);
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/maps/varn_harbour.bsp"_s)), "BSP"_ba);
    }

    // An output folder that cannot take the release is named with the system's reason.
    void outputFolderThatCannotTakeTheReleaseSaysWhy_data()
    {
        QTest::addColumn<QString>("out");      // relative to the work folder
        QTest::addColumn<QString>("file");     // a file put there first, relative to it too
        QTest::addColumn<bool>("readOnly");    // the output folder shown read-only
        QTest::addColumn<QString>("message");  // %1: the output folder
        QTest::newRow("a file in its place") << u"upload"_s << u"upload"_s << false
                                             << u"Cannot create \"%1\": Not a directory"_s;
        QTest::newRow("read-only") << u"upload"_s << QString() << true
                                   << u"Cannot move \"base-2.0.7z\" into \"%1\": Read-only file system"_s;
        QTest::newRow("a file where its folder goes") << u"changes.txt/upload"_s << QString() << false
                                                      << u"Cannot create a folder beside \"%1\": Not a directory"_s;
    }
    void outputFolderThatCannotTakeTheReleaseSaysWhy()
    {
        QFETCH(QString, out);
        QFETCH(QString, file);
        QFETCH(bool, readOnly);
        QFETCH(QString, message);
        out = m_work.filePath(out);
        if (!file.isEmpty())
            WindowFixture::writeFile(m_work.filePath(file), "in the way");
        std::optional<ReadOnlyMount> mount;
        if (readOnly && !mount.emplace(out, out).mounted())
            QSKIP("bind mounts are not allowed here");
        const Run run = release(standardArguments(out));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(u"varn-release: "_s + message.arg(out)), qPrintable(run.output));
    }

    // An output folder on a file system of its own, such as a mounted share, takes the files
    // that cannot be renamed into it.
    void publishesIntoAnotherFileSystem()
    {
        const QString out = m_work.filePath(u"upload"_s);
        QDir().mkpath(out);
        const SmallDisk disk(out, 64 << 20);
        if (!disk.mounted())
            QSKIP("mounts are not allowed here");
        const Run run = release(standardArguments(out));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QStringList files = QDir(out).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, (QStringList{u"VarnUpdater-2.0.0.57.exe"_s, u"base-2.0.7z"_s,
                                     u"fix-2.1.3.7z"_s, u"patch-2.1.7z"_s, u"updatevarn.cfg"_s}));
        QCOMPARE(WindowFixture::readFile(out + u"/VarnUpdater-2.0.0.57.exe"_s), "MZ new updater"_ba);
    }

    // A package large enough to be fetched in ranges from several places gets its piece list
    // beside it, named by the manifest; a small one gets none.
    void largePackagesGetPieceLists()
    {
        constexpr qsizetype piece = 1 << 20;
        // Random bytes do not compress, so the Base package stays over 8 MiB.
        WindowFixture::writeFile(m_work.filePath(u"base/varngame/maps/varn_island.bsp"_s),
                                 mapBytes(9 * piece + 300000));
        const QString out = m_work.filePath(u"upload"_s);
        const Run run = release(standardArguments(out));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(u"  base-2.0.7z.pieces\n"_s), qPrintable(run.output));
        QCOMPARE(QDir(out).entryList({u"*.pieces"_s}, QDir::Files), QStringList{u"base-2.0.7z.pieces"_s});

        const QByteArray package = WindowFixture::readFile(out + u"/base-2.0.7z"_s);
        QVERIFY(package.size() > 8 * piece);
        const QByteArray text = WindowFixture::readFile(out + u"/base-2.0.7z.pieces"_s);
        const PieceListFormat::Parsed parsed = PieceListFormat::parse(text);
        QVERIFY2(parsed.list, qPrintable(parsed.error));
        QCOMPARE(parsed.list->fileSize, qint64(package.size()));
        QCOMPARE(parsed.list->pieceSize, qint64(piece));
        QList<QByteArray> pieces;
        for (qsizetype first = 0; first < package.size(); first += piece)
            pieces.append(sha256(package.mid(first, piece)));
        QCOMPARE(parsed.list->hashes, pieces);

        ComponentUpdates updates;
        Manifest::read(TextFile::load(out + u"/updatevarn.cfg"_s), updates);
        QCOMPARE(updates[Base].Pieces,
                 (PieceListRef{baseUrl + u"base-2.0.7z.pieces"_s, text.size(), sha256(text)}));
        for (const Component small : {Patch, Fix, Updater})
            QCOMPARE(updates[small].Pieces, PieceListRef());
    }

    void namesItsMirrors()
    {
        const QString out = m_work.filePath(u"upload"_s);
        const Run run = release(standardArguments(out) + QStringList{
            u"--mirror"_s, u"https://a.example.org/varn"_s, u"--mirror"_s, u"http://127.0.0.1:8081/"_s});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        const QStringList manifest = TextFile::decode(WindowFixture::readFile(out + u"/updatevarn.cfg"_s));
        QCOMPARE(Manifest::mirrors(manifest),
                 (QStringList{u"https://a.example.org/varn/"_s, u"http://127.0.0.1:8081/"_s}));
        QVERIFY2(run.output.contains(u"Copy the same files to the mirror https://a.example.org/varn/"_s),
                 qPrintable(run.output));
    }

    void signsAndDates_data()
    {
        QTest::addColumn<bool>("password");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("days"); // -1: no Expires
        QTest::newRow("signed") << false << QStringList() << -1;
        QTest::newRow("signed, expiring in 30 days") << false << QStringList{u"--expires"_s, u"30"_s} << 30;
        QTest::newRow("password typed at the terminal") << true << QStringList() << -1;
    }
    void signsAndDates()
    {
        QFETCH(bool, password);
        QFETCH(QStringList, extra);
        QFETCH(int, days);
        const QString keys = m_work.filePath(u"keys"_s);
        QDir().mkpath(keys);
        const MinisignTool::KeyPair key = MinisignTool::generate(keys, u"team"_s);
        QVERIFY(!key.publicKeyLine.isEmpty());
        QByteArray path = qgetenv("PATH");
        if (password) {
            // A key with a real password costs minisign seconds of key derivation; this stand-in
            // asks like minisign does and signs only when the password reaches it.
            const QString bin = m_work.filePath(u"bin"_s);
            QDir().mkpath(bin);
            WindowFixture::writeFile(bin + u"/minisign"_s,
                                     "#!/bin/sh\nprintf 'Password: ' >&2\nread -r typed\n"
                                     "[ \"$typed\" = lighthouse ] || { echo 'Wrong password for that key' >&2; exit 2; }\n"
                                     "exec " + QStandardPaths::findExecutable(u"minisign"_s).toLocal8Bit() + " \"$@\"\n");
            QVERIFY(QFile::setPermissions(bin + u"/minisign"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            path = bin.toLocal8Bit() + ':' + path;
        }

        const QString out = m_work.filePath(u"upload"_s);
        const QDate today = QDateTime::currentDateTimeUtc().date();
        const Run run = release(standardArguments(out) + extra + QStringList{u"--sign"_s, key.secretKeyFile},
                                path, password ? "lighthouse\n"_ba : QByteArray());
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(run.output.contains(u"  updatevarn.cfg.minisig\n"_s));

        const QByteArray manifest = WindowFixture::readFile(out + u"/updatevarn.cfg"_s);
        const QByteArray signature = WindowFixture::readFile(out + u"/updatevarn.cfg.minisig"_s);
        const std::optional<QDate> expires = Manifest::expires(TextFile::decode(manifest));
        QCOMPARE(expires.has_value(), days >= 0);
        const QDate lastDay = days >= 0 ? today.addDays(days) : today.addYears(100);
        if (expires)
            QCOMPARE(*expires, lastDay);

        const QStringList trusted{key.publicKeyLine};
        const ManifestTrust::Verdict verdict = ManifestTrust::judge(manifest, signature, trusted, 0, lastDay);
        QVERIFY2(verdict.accepted, qPrintable(verdict.reason));
        QVERIFY(verdict.timestamp > 0);
        QCOMPARE(ManifestTrust::judge(manifest, signature, trusted, 0, lastDay.addDays(1)).accepted,
                 days < 0);
    }

    void refusesAndWritesNothing_data()
    {
        QTest::addColumn<Spoil>("spoil");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("message");
        const QString key = m_work.filePath(u"team.key"_s);
        QTest::newRow("missing folder") << removing(u"patch"_s) << QStringList() << u"Patch folder"_s;
        QTest::newRow("empty version") << writing(u"fix/varngame/version.txt"_s, "version=\n") << QStringList()
                                       << u"Fix has no version"_s;
        QTest::newRow("no version file") << removing(u"base/varngame/version.txt"_s) << QStringList()
                                         << u"Base has no version"_s;
        QTest::newRow("no 7-Zip") << Spoil([](const QDir &work, QByteArray &path) {
            path = work.path().toLocal8Bit(); // nothing to run there
            return true;
        }) << QStringList() << u"7-Zip's command line"_s;
        QTest::newRow("missing updater") << removing(u"VarnUpdater.exe"_s) << QStringList() << u"Updater \""_s;
        const QString windowsUpdater = m_work.filePath(u"VarnUpdater.exe"_s);
        QTest::newRow("a Linux updater that is no Linux program")
            << nothingSpoilt() << QStringList{u"--updater-linux"_s, windowsUpdater, u"--updater-linux-version"_s, u"2.1"_s}
            << u"--updater-linux "_s + windowsUpdater + u" is no Linux program (it is no program)"_s;
        QTest::newRow("prune without the versions to keep")
            << nothingSpoilt() << QStringList{u"--prune"_s, u"--store"_s, m_work.filePath(u"store"_s)}
            << u"--prune needs --store and --keep-versions"_s;
        QTest::newRow("prune keeping no version")
            << nothingSpoilt() << QStringList{u"--prune"_s, u"--store"_s, m_work.filePath(u"store"_s), u"--keep-versions"_s, u"0"_s}
            << u"--keep-versions needs a number of versions from 1 to 1000000, not \"0\""_s;
        const QString broken = u"store/trees/"_s + QString(64, u'a') + u".zst"_s;
        QTest::newRow("prune with an index that cannot be read")
            << writing(broken)
            << QStringList{u"--prune"_s, u"--store"_s, m_work.filePath(u"store"_s), u"--keep-versions"_s, u"1"_s}
            << u"Nothing was pruned: "_s + m_work.filePath(broken) + u" is no tree index, so what it names is not known"_s;
        QTest::newRow("a Linux updater without its version")
            << nothingSpoilt() << QStringList{u"--updater-linux"_s, QCoreApplication::applicationFilePath()}
            << u"--updater-linux and --updater-linux-version go together"_s;
        QTest::newRow("expiry no number") << nothingSpoilt() << QStringList{u"--expires"_s, u"-3"_s}
                                          << u"--expires needs a number of days"_s;
        QTest::newRow("a mirror that is no web folder")
            << nothingSpoilt() << QStringList{u"--mirror"_s, u"https://a.example.org/varn/"_s, u"--mirror"_s,
                                        u"ftp://b.example.net/varn/"_s}
            << u"--mirror ftp://b.example.net/varn/ is no http or https folder"_s;
        QTest::newRow("no minisign") << Spoil([](const QDir &work, QByteArray &path) { // 7-Zip alone on the PATH
            const QString bin = work.filePath(u"bin"_s);
            path = bin.toLocal8Bit();
            return writing(u"team.key"_s, notAKey)(work, path) && QDir().mkpath(bin)
                   && QFile::link(QStandardPaths::findExecutable(u"7zz"_s), bin + u"/7zz"_s);
        }) << QStringList{u"--sign"_s, key}
                                     << u"minisign, which signs the manifest, is not installed"_s;
        QTest::newRow("missing secret key") << nothingSpoilt() << QStringList{u"--sign"_s, key + u".missing"_s}
                                            << u"Secret key \""_s;
        QTest::newRow("minisign fails") << writing(u"team.key"_s, notAKey) << QStringList{u"--sign"_s, key}
                                        << u"minisign could not sign the manifest"_s;
        const QString tree = m_work.filePath(u"tree"_s);
        QTest::newRow("store without a tree") << nothingSpoilt() << QStringList{u"--store"_s, tree}
                                              << u"--store and --keep belong to a release with --tree"_s;
        QTest::newRow("tree without a version") << removing(u"tree/varngame/version.txt"_s) << QStringList{u"--tree"_s, tree}
                                                << u"Tree has no version"_s;
        QTest::newRow("a kept file that is not there")
            << nothingSpoilt() << QStringList{u"--tree"_s, tree, u"--keep"_s, u"varngame/cfg/autoexec.cfg"_s,
                                        u"--keep"_s, u"varngame/cfg/autoexce.cfg"_s}
            << u"--keep varngame/cfg/autoexce.cfg matches no file of the tree"_s;
        QTest::newRow("a glob's star within one name")
            << nothingSpoilt() << QStringList{u"--tree"_s, tree, u"--keep"_s, u"varngame/*.cfg"_s}
            << u"--keep varngame/*.cfg matches no file of the tree"_s;
        QTest::newRow("a link in the tree") << Spoil([](const QDir &work, QByteArray &) {
            return QFile::link(u"varn_harbour.bsp"_s, work.filePath(u"tree/varngame/maps/latest.bsp"_s));
        }) << QStringList{u"--tree"_s, tree}
                                            << u"Tree entry \"varngame/maps/latest.bsp\" is a link"_s;
        QTest::newRow("names in two cases") << Spoil([](const QDir &work, QByteArray &path) {
            return writing(u"tree/varngame/Readme.txt"_s, "Varn")(work, path)
                   && writing(u"tree/varngame/README.txt"_s, "VARN")(work, path);
        }) << QStringList{u"--tree"_s, tree}
                                            << u"The tree cannot be published: varngame/README.txt and "
                                               u"varngame/Readme.txt differ only in letter case"_s;
        QTest::newRow("a name Windows cannot hold") << writing(u"tree/varngame/maps/a:b"_s, "stream") << QStringList{u"--tree"_s, tree}
                                                    << u"The tree cannot be published: varngame/maps/a:b "
                                                       u"has a colon in a name"_s;
        QTest::newRow("a file beside varngame") << writing(u"tree/notes.txt"_s, "notes") << QStringList{u"--tree"_s, tree}
                                                << u"The tree cannot be published: notes.txt is not a "
                                                   u"file under varngame"_s;
        // Names a Windows updater could not write, in the tree and in a package.
        QTest::newRow("a device name in the tree")
            << writing(u"tree/varngame/cfg/nul.cfg"_s) << QStringList{u"--tree"_s, tree}
            << u"The tree cannot be published: varngame/cfg/nul.cfg has a name Windows cannot hold: "
               u"\"nul.cfg\" is a device name"_s;
        QTest::newRow("a trailing blank in the tree")
            << writing(u"tree/varngame/maps /a.bsp"_s) << QStringList{u"--tree"_s, tree}
            << u"The tree cannot be published: varngame/maps /a.bsp has a name Windows cannot hold: "
               u"\"maps \" ends in a blank"_s;
        QTest::newRow("a trailing dot in a package")
            << writing(u"patch/varngame/readme."_s) << QStringList()
            << u"The Patch package cannot be published: varngame/readme. has a name Windows cannot "
               u"hold: \"readme.\" ends in a dot"_s;
        QTest::newRow("a '?' in a package")
            << writing(u"base/varngame/what?.txt"_s) << QStringList()
            << u"The Base package cannot be published: varngame/what?.txt has a name Windows cannot "
               u"hold: \"what?.txt\" holds '?'"_s;
        QTest::newRow("a control character in a package")
            << writing(u"fix/varngame/a\tb"_s) << QStringList()
            << u"The Fix package cannot be published: varngame/a\tb has a name Windows cannot hold: "
               u"a name holds the control character 0x09"_s;
        QTest::newRow("names in two cases in a package")
            << writing(u"fix/varngame/MAPS/varn_harbour.bsp"_s) << QStringList()
            << u"The Fix package cannot be published: varngame/MAPS/varn_harbour.bsp and "
               u"varngame/maps/varn_harbour.bsp differ only in letter case"_s;
    }
    void refusesAndWritesNothing()
    {
        QFETCH(Spoil, spoil);
        QFETCH(QStringList, extra);
        QFETCH(QString, message);
        QByteArray path = qgetenv("PATH");
        QVERIFY(spoil(QDir(m_work.path()), path));

        const QString out = m_work.filePath(u"upload"_s);
        const QStringList before = QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const Run run = release(standardArguments(out) + extra, path);
        QCOMPARE(run.exitCode, 1);
        // minisign's own words may come first.
        QVERIFY2(run.output.contains(u"varn-release: "_s + message), qPrintable(run.output));
        QCOMPARE(QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
