#include "core/store/StoreLayout.h"
#include "core/store/StorePruning.h"
#include "tests/support/TestStore.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using StorePruning::StoreFile;

namespace {

// A store on disk, as releases publish one: each version a file for each of its named chunks
// ("a", "b"..., a file of one chunk each), a pack of them all, and for every version after the
// first an update pack of the chunks new since the one before.
class Store
{
public:
    Store() { m_store.updatePacks = true; }

    // The store's file for a name of the tables: "chunk a", "pack 2.0", "update 2.0", "tree 2.0".
    QString path(const QString &name) const { return m_paths.value(name); }

    void publish(const QString &version, const QStringList &chunkNames)
    {
        QMap<QString, QByteArray> files;
        for (const QString &name : chunkNames)
            files.insert(u"varngame/"_s + name + u".bin"_s, name.toUtf8().repeated(1000));
        const TreeRelease tree = m_store.publish(version, files, {}, {}, 1 << 20);
        const TreeIndex &index = m_store.published;
        for (const TreeFile &file : index.files) {
            QCOMPARE(file.chunks.size(), 1);
            m_paths.insert(u"chunk "_s + QFileInfo(file.path).baseName(), StoreLayout::chunkPath(file.chunks.first().hash));
        }
        QCOMPARE(index.packs.size(), 1);
        m_paths.insert(u"pack "_s + version, StoreLayout::packPath(index.packs.first().hash));
        QVERIFY(index.updatePacks.size() <= 1);
        for (const ChunkPack &pack : index.updatePacks)
            m_paths.insert(u"update "_s + version, StoreLayout::packPath(pack.hash));
        const QString treePath = StoreLayout::treePath(tree.sha256);
        QVERIFY(StoreTrees::fromFrame(m_store.served.value(u"/store/"_s + treePath)));
        m_paths.insert(u"tree "_s + version, treePath);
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
    QTemporaryDir m_dir;
    TestStore m_store{m_dir.path()};
    QMap<QString, QString> m_paths;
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
        for (const TreeFile &file : tree.index.files) {
            for (const ChunkRef &chunk : file.chunks)
                named.append(StoreLayout::chunkPath(chunk.hash));
        }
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
