#include "core/store/StoreLayout.h"
#include "core/store/StorePruning.h"
#include "core/store/Zstd.h"
#include "core/trust/Sha256.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using StorePruning::StoreFile;

namespace {

QByteArray sha256(QByteArrayView bytes)
{
    Sha256 digest;
    digest.addData(bytes);
    return digest.result();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), qPrintable(path));
}

// A store on disk, published the way releases publish one: each version one file of named
// chunks ("a", "b"...), a pack of them all, and for every version after the first an update pack
// of the chunks new since the one before.
class Store
{
public:
    // The store's file for a name of the tables: "chunk a", "pack 2.0", "update 2.0", "tree 2.0".
    QString path(const QString &name) const { return m_paths.value(name); }

    void publish(const QString &version, const QStringList &chunkNames)
    {
        TreeIndex index;
        index.version = version;
        TreeFile file;
        file.path = u"varngame/data.bin"_s;
        QByteArray whole;
        QList<ChunkRef> added;
        for (const QString &name : chunkNames) {
            const QByteArray bytes = name.toUtf8().repeated(1000);
            const ChunkRef chunk{sha256(bytes), qint32(bytes.size()), qint32(Zstd::compress(bytes).size())};
            file.chunks.append(chunk);
            whole += bytes;
            m_paths.insert(u"chunk "_s + name, StoreLayout::chunkPath(chunk.hash));
            writeFile(m_dir.filePath(StoreLayout::chunkPath(chunk.hash)), Zstd::compress(bytes));
            if (!m_published.contains(chunk.hash))
                added.append(chunk);
            m_published.insert(chunk.hash);
        }
        file.size = whole.size();
        file.sha256 = sha256(whole);
        index.files = {file};
        index.packs = {pack(u"pack "_s + version, file.chunks, whole)};
        if (added.size() < file.chunks.size()) {
            QByteArray addedBytes;
            for (const ChunkRef &chunk : added)
                addedBytes += whole.sliced(offsetOf(file.chunks, chunk), chunk.size);
            index.updatePacks = {pack(u"update "_s + version, added, addedBytes)};
        }
        const QByteArray frame = Zstd::compress(TreeIndexFormat::write(index));
        QVERIFY(StoreTrees::fromFrame(frame));
        m_paths.insert(u"tree "_s + version, StoreLayout::treePath(sha256(frame)));
        writeFile(m_dir.filePath(StoreLayout::treePath(sha256(frame))), frame);
    }

    QString folder() const { return m_dir.path(); }

    // Every file of the store, by its path, with its bytes.
    QMap<QString, QByteArray> contents() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator walk(folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            QFile file(walk.next());
            if (file.open(QIODevice::ReadOnly))
                files.insert(QDir(folder()).relativeFilePath(file.fileName()), file.readAll());
        }
        return files;
    }

private:
    static qint64 offsetOf(const QList<ChunkRef> &chunks, const ChunkRef &chunk)
    {
        qint64 offset = 0;
        for (const ChunkRef &each : chunks) {
            if (each == chunk)
                return offset;
            offset += each.size;
        }
        return -1;
    }

    ChunkPack pack(const QString &name, const QList<ChunkRef> &chunks, const QByteArray &bytes)
    {
        const QByteArray frame = Zstd::compress(bytes);
        m_paths.insert(name, StoreLayout::packPath(sha256(frame)));
        writeFile(m_dir.filePath(StoreLayout::packPath(sha256(frame))), frame);
        return {sha256(frame), frame.size(), chunks};
    }

    QTemporaryDir m_dir;
    QMap<QString, QString> m_paths;
    QSet<QByteArray> m_published;
};

// Four releases: 1.9 {a, b}, 1.10 {b, c}, 2.0 {c, d}, 2.1 {c, d, e}. As text, 1.10 comes before
// 1.9, as the updater compares versions.
void publishFour(Store &store)
{
    store.publish(u"1.9"_s, {u"a"_s, u"b"_s});
    store.publish(u"1.10"_s, {u"b"_s, u"c"_s});
    store.publish(u"2.0"_s, {u"c"_s, u"d"_s});
    store.publish(u"2.1"_s, {u"c"_s, u"d"_s, u"e"_s});
}

StorePruning::Plan planFor(const Store &store, int keep, int grace, const QDate &today)
{
    QFile marks(QDir(store.folder()).filePath(StorePruning::marksFile));
    const QByteArray marked = marks.open(QIODevice::ReadOnly) ? marks.readAll() : QByteArray();
    return StorePruning::plan(StorePruning::listFiles(store.folder()), StoreTrees::read(store.folder()).trees,
                              StorePruning::readMarks(marked), today, keep, grace);
}

QStringList pathsOf(const QList<StoreFile> &files)
{
    QStringList paths;
    for (const StoreFile &file : files)
        paths.append(file.path);
    return paths;
}

// Every file the trees of `versions` name is there with the bytes it was published with.
void verifyKept(const Store &store, const QMap<QString, QByteArray> &published, const QStringList &versions)
{
    const QMap<QString, QByteArray> now = store.contents();
    for (const StoreTrees::Published &tree : StoreTrees::read(store.folder()).trees) {
        if (!versions.contains(tree.index.version))
            continue;
        QStringList named{tree.path};
        for (const ChunkRef &chunk : tree.index.files.first().chunks)
            named.append(StoreLayout::chunkPath(chunk.hash));
        for (const ChunkPack &pack : tree.index.packs + tree.index.updatePacks)
            named.append(StoreLayout::packPath(pack.hash));
        for (const QString &path : named)
            QVERIFY2(now.contains(path) && now.value(path) == published.value(path), qPrintable(path));
    }
}

const QDate today(2026, 12, 18);

} // namespace

class TestStorePruning : public QObject
{
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("grace");
        QTest::addColumn<QStringList>("marked"); // "name days-ago"
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QStringList>("waiting");

        const QStringList oldest{u"chunk a"_s, u"pack 1.9"_s, u"tree 1.9"_s};
        const QStringList second{u"chunk b"_s, u"pack 1.10"_s, u"update 1.10"_s, u"tree 1.10"_s};
        QTest::newRow("the newest two, at once") << 2 << 0 << QStringList() << QStringList{u"2.1"_s, u"2.0"_s}
                                                 << oldest + second << QStringList();
        QTest::newRow("versions compare as text") << 3 << 0 << QStringList()
                                                  << QStringList{u"2.1"_s, u"2.0"_s, u"1.9"_s}
                                                  << QStringList{u"pack 1.10"_s, u"update 1.10"_s, u"tree 1.10"_s}
                                                  << QStringList();
        QTest::newRow("more kept than published") << 9 << 0 << QStringList()
                                                  << QStringList{u"2.1"_s, u"2.0"_s, u"1.9"_s, u"1.10"_s}
                                                  << QStringList() << QStringList();
        QTest::newRow("unnamed today, within the grace") << 2 << 14 << QStringList()
                                                         << QStringList{u"2.1"_s, u"2.0"_s} << QStringList()
                                                         << oldest + second;
        QTest::newRow("the grace passed for some")
            << 2 << 14 << QStringList{u"chunk a 14"_s, u"pack 1.9 20"_s, u"tree 1.9 13"_s}
            << QStringList{u"2.1"_s, u"2.0"_s} << QStringList{u"chunk a"_s, u"pack 1.9"_s}
            << QStringList{u"tree 1.9"_s} + second;
        QTest::newRow("a mark from the future counts from today")
            << 2 << 1 << QStringList{u"chunk a -30"_s} << QStringList{u"2.1"_s, u"2.0"_s} << QStringList()
            << oldest + second;
        QTest::newRow("a file named again loses its mark")
            << 3 << 0 << QStringList{u"chunk b 99"_s, u"chunk a 99"_s}
            << QStringList{u"2.1"_s, u"2.0"_s, u"1.9"_s}
            << QStringList{u"pack 1.10"_s, u"update 1.10"_s, u"tree 1.10"_s} << QStringList();
    }
    void plan()
    {
        QFETCH(int, keep);
        QFETCH(int, grace);
        QFETCH(QStringList, marked);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, removed);
        QFETCH(QStringList, waiting);
        Store store;
        publishFour(store);
        QMap<QString, QDate> marks{{u"chunks/00/gone.zst"_s, today.addDays(-400)}};
        for (const QString &mark : marked)
            marks.insert(store.path(mark.section(u' ', 0, -2)), today.addDays(-mark.section(u' ', -1).toInt()));
        const auto paths = [&](const QStringList &names) {
            QStringList paths;
            for (const QString &name : names)
                paths.append(store.path(name));
            paths.sort();
            return paths;
        };

        const StorePruning::Plan plan =
            StorePruning::plan(StorePruning::listFiles(store.folder()), StoreTrees::read(store.folder()).trees,
                               marks, today, keep, grace);
        QCOMPARE(plan.keptVersions, kept);
        QStringList planned = pathsOf(plan.remove);
        // Indexes go last: a prune stopped before them still knows what their trees named.
        const qsizetype firstIndex = planned.indexOf(QRegularExpression(u"^trees/"_s));
        if (firstIndex >= 0)
            QVERIFY(planned.sliced(firstIndex).filter(QRegularExpression(u"^trees/"_s)).size()
                    == planned.size() - firstIndex);
        planned.sort();
        QCOMPARE(planned, paths(removed));
        QStringList planWaits = pathsOf(plan.waiting);
        planWaits.sort();
        QCOMPARE(planWaits, paths(waiting));
        // Marks are kept for every unnamed file still there, and for no other.
        QCOMPARE(plan.marks.keys(), paths(removed + waiting));
        for (const StoreFile &file : plan.waiting)
            QVERIFY(plan.nextRemoval <= plan.marks.value(file.path).addDays(grace));
        QCOMPARE(plan.nextRemoval.isValid(), !waiting.isEmpty());
    }

    void marksReadBack_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("read"); // "path date"
        QTest::newRow("written") << StorePruning::writeMarks({{u"packs/ab.zst"_s, QDate(2026, 1, 2)},
                                                              {u"trees/cd.zst"_s, QDate(2026, 12, 31)}})
                                 << QStringList{u"packs/ab.zst 2026-01-02"_s, u"trees/cd.zst 2026-12-31"_s};
        QTest::newRow("CR LF, blank lines") << "2026-01-02 packs/ab.zst\r\n\r\n"_ba
                                            << QStringList{u"packs/ab.zst 2026-01-02"_s};
        QTest::newRow("malformed lines skipped")
            << "2026-13-02 packs/a.zst\n26-01-02 packs/b.zst\n2026-01-02\n2026-01-02  \nx\n\0\n2026-01-03 packs/c.zst\n"_ba
            << QStringList{u"packs/c.zst 2026-01-03"_s};
        QTest::newRow("empty") << QByteArray() << QStringList();
    }
    void marksReadBack()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, read);
        const QMap<QString, QDate> marks = StorePruning::readMarks(text);
        QStringList found;
        for (auto mark = marks.begin(); mark != marks.end(); ++mark)
            found.append(mark.key() + u' ' + mark.value().toString(Qt::ISODate));
        QCOMPARE(found, read);
    }

    // Stopped after any step, as by a kill or a power cut, the kept trees have every file; the
    // next prune finishes the work, and leaves exactly what they name.
    void stoppedAtEveryStepLosesNothing()
    {
        for (int steps = 0;; ++steps) {
            Store store;
            publishFour(store);
            const QMap<QString, QByteArray> published = store.contents();
            const QStringList kept{u"2.1"_s, u"2.0"_s};
            const bool done = StorePruning::carryOut(store.folder(), planFor(store, 2, 0, today), steps);
            verifyKept(store, published, kept);

            QVERIFY(StorePruning::carryOut(store.folder(), planFor(store, 2, 0, today)));
            verifyKept(store, published, kept);
            QStringList left = store.contents().keys();
            left.removeOne(StorePruning::marksFile);
            QStringList named;
            for (const QString &name : {u"chunk c"_s, u"chunk d"_s, u"chunk e"_s, u"pack 2.0"_s, u"pack 2.1"_s,
                                        u"update 2.0"_s, u"update 2.1"_s, u"tree 2.0"_s, u"tree 2.1"_s})
                named.append(store.path(name));
            named.sort();
            QCOMPARE(left, named);
            // No chunk folder is left empty.
            for (const QString &folder : QDir(store.folder() + u"/chunks"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                QVERIFY(!QDir(store.folder() + u"/chunks/"_s + folder).isEmpty());
            if (done)
                break;
            QVERIFY(steps < 100);
        }
    }
};

QTEST_GUILESS_MAIN(TestStorePruning)
#include "tst_storepruning.moc"
