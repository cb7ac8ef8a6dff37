#include "core/store/Assembly.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

ChunkRef chunkOf(const QByteArray &bytes)
{
    Sha256 digest;
    digest.addData(bytes);
    return {digest.result(), qint32(bytes.size()), 0};
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A plan of three files: a.bin of two fetched chunks, b.txt of a chunk an installed file holds,
// c.bin of a chunk that comes in a pack.
class AssemblyFixture
{
public:
    AssemblyFixture()
    {
        QDir().mkpath(sourcemods() + u"/varngame"_s);
        QDir().mkpath(staging());
        QFile old(sourcemods() + u"/varngame/old.txt"_s);
        old.open(QIODevice::WriteOnly);
        old.write(bytes[2]);
        old.close();
        plan.toWrite = {{u"varngame/a.bin"_s, 0, {}, false, -1, {chunks[0], chunks[1]}},
                        {u"varngame/b.txt"_s, 0, {}, false, -1, {chunks[2]}},
                        {u"varngame/c.bin"_s, 0, {}, false, -1, {chunks[3], chunks[0]}}};
        for (TreeFile &file : plan.toWrite) {
            for (const ChunkRef &chunk : file.chunks)
                file.size += chunk.size;
            plan.writeBytes += file.size;
        }
        plan.onDisk.insert(chunks[2].hash, {u"varngame/old.txt"_s, 0});
        plan.toFetch = {chunks[0], chunks[1]};
        plan.packsToFetch = {{{}, {chunks[3].hash}}};
    }

    QString sourcemods() const { return root.filePath(u"sourcemods"_s); }
    QString staging() const { return root.filePath(u"staging"_s); }
    QString staged(const QString &name) const { return staging() + u"/varngame/"_s + name; }
    bool fetch(int chunk) const { return !cache.store(chunks[chunk].hash, bytes[chunk]); }

    QTemporaryDir root;
    const ChunkCache cache{root.filePath(u"Chunks"_s)};
    const QByteArrayList bytes{"the lighthouse ", "of varn_harbour", "pistol 14\n", "a model"};
    const QList<ChunkRef> chunks{chunkOf(bytes[0]), chunkOf(bytes[1]), chunkOf(bytes[2]), chunkOf(bytes[3])};
    SyncPlan plan;
};

} // namespace

class TestAssembly : public QObject
{
    Q_OBJECT

private slots:
    // A file is written once the chunks it takes from the cache are there, while the others are
    // still being fetched; finish() writes the files whose chunks were never told to have come.
    void filesAreWrittenAsTheirChunksArrive()
    {
        AssemblyFixture fixture;
        Assembly assembly(fixture.plan, fixture.sourcemods(), fixture.staging(), fixture.cache);
        QTRY_COMPARE(contentOf(fixture.staged(u"b.txt"_s)), "pistol 14\n");

        QVERIFY(fixture.fetch(0));
        assembly.arrived({fixture.chunks[0].hash});
        QTest::qWait(100);
        QVERIFY(!QFileInfo::exists(fixture.staged(u"a.bin"_s)));
        QVERIFY(fixture.fetch(1));
        assembly.arrived({fixture.chunks[1].hash});
        QTRY_COMPARE(contentOf(fixture.staged(u"a.bin"_s)), "the lighthouse of varn_harbour");
        QVERIFY(!QFileInfo::exists(fixture.staged(u"c.bin"_s)));

        QVERIFY(fixture.fetch(3));
        // Told on the writing threads, where a failed check would only leave the callback:
        // kept, and checked here.
        std::mutex reportsLock;
        QList<std::pair<qint64, qint64>> reports; // (done, total)
        const std::optional<FileFailure> error = assembly.finish([&](qint64 done, qint64 total) {
            const std::lock_guard lock(reportsLock);
            reports.append({done, total});
        });

        QVERIFY2(!error, qPrintable(error ? error->pastClause() : QString()));
        QCOMPARE(contentOf(fixture.staged(u"c.bin"_s)), "a modelthe lighthouse ");
        QVERIFY(!reports.isEmpty());
        for (const auto &[done, total] : std::as_const(reports))
            QCOMPARE(total, fixture.plan.writeBytes);
        QCOMPARE(std::max_element(reports.cbegin(), reports.cend())->first, fixture.plan.writeBytes);
    }

    void aChunkThatCannotBeHadFailsTheAssembly_data()
    {
        QTest::addColumn<QList<int>>("fetched"); // the chunks in the cache
        QTest::addColumn<QByteArray>("installed"); // what the game file the plan reads holds
        QTest::addColumn<QString>("error");
        QTest::newRow("never fetched") << QList<int>{0, 3} << "pistol 14\n"_ba << u"could not be read back"_s;
        QTest::newRow("the game file changed")
            << QList<int>{0, 1, 3} << "pistol 99\n"_ba << u"changed while the update was running"_s;
    }
    void aChunkThatCannotBeHadFailsTheAssembly()
    {
        QFETCH(QList<int>, fetched);
        QFETCH(QByteArray, installed);
        QFETCH(QString, error);
        AssemblyFixture fixture;
        for (const int chunk : fetched)
            QVERIFY(fixture.fetch(chunk));
        QFile old(fixture.sourcemods() + u"/varngame/old.txt"_s);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QCOMPARE(old.write(installed), installed.size());
        old.close();
        Assembly assembly(fixture.plan, fixture.sourcemods(), fixture.staging(), fixture.cache);

        const std::optional<FileFailure> found = assembly.finish();

        QVERIFY(found);
        QVERIFY2(found->pastClause().contains(error), qPrintable(found->pastClause()));
    }

    // Cancelling leaves files waiting for their chunks: the writers stop without them.
    void stopsWithFilesStillWaiting()
    {
        AssemblyFixture fixture;
        {
            Assembly assembly(fixture.plan, fixture.sourcemods(), fixture.staging(), fixture.cache);
            QTRY_VERIFY(QFileInfo::exists(fixture.staged(u"b.txt"_s)));
        }
        QVERIFY(!QFileInfo::exists(fixture.staged(u"a.bin"_s)));
    }

    // A cancel that comes while a writer is about to wait must still wake it: one that slept
    // through it would hang the cancel for good. The writers go to sleep right after they start,
    // so stopping at once, many times, meets that moment.
    void stoppingAsTheWritersGoToSleepDoesNotHang()
    {
        // On a thread of its own, so that a hang fails this check rather than the whole run's
        // time limit; a thread that hangs is left behind with the fixture it uses.
        auto fixture = std::make_shared<AssemblyFixture>();
        fixture->plan.toWrite.removeAt(1); // no file to write at once: both writers go to sleep
        std::promise<void> stopped;
        std::future<void> allStopped = stopped.get_future();
        std::thread([fixture, stopped = std::move(stopped)]() mutable {
            for (int round = 0; round < 500; ++round)
                Assembly(fixture->plan, fixture->sourcemods(), fixture->staging(), fixture->cache);
            fixture.reset(); // the test's own copy is the last: its folder goes there
            stopped.set_value();
        }).detach();
        QVERIFY2(allStopped.wait_for(std::chrono::minutes(2)) == std::future_status::ready,
                 "stopping the writers hung");
    }
};

QTEST_GUILESS_MAIN(TestAssembly)
#include "tst_assembly.moc"
