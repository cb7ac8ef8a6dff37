// Updating, verifying and repairing through the file store, against a store on the test server
// that can be made faulty: only missing chunks are fetched, every chunk is checked, and a store
// that cannot serve leaves the package to do the work.

#include "core/net/Mirrors.h"
#include "core/store/ChunkCache.h"
#include "core/store/ChunkFetcher.h"
#include "core/store/Zstd.h"
#include "tests/support/SyncFixture.h"

#include <functional>

#include <unistd.h>

namespace {

// Every chunk of `pack` wanted.
PackToFetch wholePack(const ChunkPack &pack)
{
    PackToFetch toFetch{pack, {}};
    for (const ChunkRef &chunk : pack.chunks)
        toFetch.wanted.insert(chunk.hash);
    return toFetch;
}

struct OnePack
{
    ChunkPack pack;
    QString path;     // on the server
    QByteArray frame;
};

// Publishes a store of one large file, whose chunks lie in one pack.
OnePack publishOnePack(SyncFixture &fixture)
{
    fixture.store.publish(u"2.0"_s, {{u"varngame/maps/large.bsp"_s, noise(300000, 3)}}, {}, {}, 1 << 20);
    OnePack one{fixture.store.published.packs.constFirst(), {}, {}};
    one.path = TestStore::packPath(one.pack.hash);
    one.frame = fixture.store.served.value(one.path);
    return one;
}

// Every chunk of the store the fixture published, as the index gives it.
QList<ChunkRef> publishedChunks(const SyncFixture &fixture)
{
    QList<ChunkRef> chunks;
    for (auto frame = fixture.store.frames.begin(); frame != fixture.store.frames.end(); ++frame)
        chunks.append({frame.key(), qint32(*Zstd::declaredSize(frame.value())), qint32(frame.value().size())});
    return chunks;
}

// While it lives, the process reads and writes as the user nobody, for whom permissions hold as
// they do for a player (root reads any folder); `folder` becomes nobody's for it.
class AsNobody
{
public:
    explicit AsNobody(const QString &folder)
    {
        constexpr unsigned nobody = 65534;
        m_active = QProcess::execute(u"chown"_s, {u"-R"_s, u"%1:%1"_s.arg(nobody), folder}) == 0
                   && ::setegid(nobody) == 0 && ::seteuid(nobody) == 0;
    }
    ~AsNobody()
    {
        [[maybe_unused]] const int user = ::seteuid(0);
        [[maybe_unused]] const int group = ::setegid(0);
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;

    bool active() const { return m_active; }

private:
    bool m_active = false;
};

// 2.0 in the store for a game folder that holds the player's own custom/notes.txt, and a folder
// of it the updater will not be let read.
class UnreadableFolderFixture : public SyncFixture
{
public:
    explicit UnreadableFolderFixture(const QString &folder)
        : unreadable(sourcemods + u'/' + folder)
    {
        publish(store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s}));
        write(u"varngame/custom/notes.txt"_s, "the player's own");
        QObject::connect(&engine, &UpdateEngine::status, [this](const QString &text) { said.append(text); });
    }

    enum class Ran { Done, NotAsNobody, PermissionsNotSet };
    // Runs `work` as the user nobody, who may not read the folder meanwhile.
    Ran runAsNobody(const std::function<void()> &work)
    {
        const QFile::Permissions permissions = QFile::permissions(unreadable);
        const AsNobody player(root.path());
        if (!player.active())
            return Ran::NotAsNobody;
        if (!QFile::setPermissions(unreadable, {}))
            return Ran::PermissionsNotSet;
        work();
        return QFile::setPermissions(unreadable, permissions) ? Ran::Done : Ran::PermissionsNotSet;
    }

    // What the updater says of the folder.
    QString told() const
    {
        return u"%1 cannot be read: Permission denied"_s.arg(QDir::toNativeSeparators(unreadable));
    }

    static Files withTheNotes(Files files)
    {
        files[u"varngame/custom/notes.txt"_s] = "the player's own";
        return files;
    }

    const QString unreadable;
    QStringList said; // every status, in order
};

// Spoils the store of `tree`, whose chunk `wanted` only the new file holds.
using StoreFault = void (*)(SyncFixture &fixture, TreeRelease &tree, const QByteArray &wanted);

// Spoils the pack at `path` on `server`, whose frame is `frame`.
using PackFault = void (*)(TestHttpServer &server, const QString &path, const QByteArray &frame);

// An update to the store's `tree`.
class StoreUpdateFixture : public SyncFixture
{
public:
    // Updates to `tree`, which the store alone serves; the requests of packs and chunks, each
    // counted, are kept.
    void updateFromTheStore()
    {
        publish(tree);
        const InstallReport report = update();
        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(game(), version2());
        QVERIFY(!packageFetched());
        packs = store.packRequests();
        chunks = store.chunkRequests();
        QCOMPARE(report.requests, packs.size() + chunks.size());
    }

    TreeRelease tree;
    QStringList packs;
    QStringList chunks;
};

// The store publishes 1.0 and 2.0 in packs, with an update pack from one to the other.
class UpdatePackFixture : public StoreUpdateFixture
{
public:
    UpdatePackFixture()
    {
        store.updatePacks = true;
        store.publish(u"1.0"_s, version1, {}, {}, 4096);
        tree = store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s}, {}, 4096);
        updatePacks = store.published.updatePacks;
        updatePack = u"GET "_s + TestStore::packPath(updatePacks.value(0).hash);
    }

    QList<ChunkPack> updatePacks;
    QString updatePack; // the request of the one update pack
};

} // namespace

Q_DECLARE_METATYPE(StoreFault)
Q_DECLARE_METATYPE(PackFault)

class TestTreeSync : public QObject
{
    Q_OBJECT

private slots:
    void updateFetchesOnlyWhatChanged()
    {
        SyncFixture fixture;
        fixture.publish(fixture.store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s},
                                              {u"varngame/cfg/autoexec.cfg"_s}));
        fixture.write(u"varngame/screenshots/mine.tga"_s, "the player's own");

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QVERIFY2(report.note.contains(u"already here"_s), qPrintable(report.note));
        Files expected = version2();
        expected[u"varngame/cfg/autoexec.cfg"_s] = "bind f quit\n";  // kept: the player's
        expected[u"varngame/screenshots/mine.tga"_s] = "the player's own";  // not the tree's
        QCOMPARE(fixture.game(), expected);
        QVERIFY(!fixture.packageFetched());
        QCOMPARE(fixture.store.chunkRequests().size(),
                 fixture.chunksMissingFrom(version1, {u"varngame/cfg/autoexec.cfg"_s}));
        // The requests, which hosts count as they count bytes, are told with the bytes.
        QCOMPARE(report.requests, fixture.store.chunkRequests().size());
        QVERIFY2(report.note.contains(u" in %1 requests ("_s.arg(report.requests)), qPrintable(report.note));
        QVERIFY(!QFileInfo::exists(fixture.appFolder + u"Chunks"_s));

        // The installed version's index is kept: verify needs no network.
        QVERIFY(fixture.engine.readInstalledVersion());
        fixture.server.withdraw(QUrl(fixture.engine.tree()->index).path());
        const VerifyReport verified = fixture.engine.verify();
        QVERIFY2(verified.intact(), qPrintable(verified.error));
        QCOMPARE(verified.extra, QStringList{QDir::toNativeSeparators(u"varngame/screenshots/mine.tga"_s)});
    }

    void storeThatCannotServeLeavesItToThePackage_data()
    {
        QTest::addColumn<StoreFault>("fault");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("chunkAsked"); // how many times the spoilt chunk is asked
        QTest::newRow("chunk missing")
            << StoreFault([](SyncFixture &fixture, TreeRelease &, const QByteArray &wanted) {
                   fixture.server.withdraw(TestStore::chunkPath(wanted));
               })
            << u"has no chunk"_s << 1;
        QTest::newRow("chunk altered")
            << StoreFault([](SyncFixture &fixture, TreeRelease &, const QByteArray &wanted) {
                   fixture.server.serve(TestStore::chunkPath(wanted), Zstd::compress("lighthousf\n"));
               })
            << u"does not match its hash, twice"_s << 2;
        QTest::newRow("chunk too large")
            << StoreFault([](SyncFixture &fixture, TreeRelease &, const QByteArray &wanted) {
                   fixture.server.serve(TestStore::chunkPath(wanted),
                                        fixture.store.frames.value(wanted) + QByteArray(64, 'x'));
               })
            << u"larger than the index declares"_s << 2;
        QTest::newRow("index altered")
            << StoreFault([](SyncFixture &fixture, TreeRelease &tree, const QByteArray &) {
                   fixture.server.serve(QUrl(tree.index).path(), Zstd::compress("varn-tree 1\n"));
               })
            << u"not the one the update information names"_s << 0;
        QTest::newRow("index path outside")
            << StoreFault([](SyncFixture &fixture, TreeRelease &tree, const QByteArray &) {
                   TreeIndex index;
                   index.version = u"2.0"_s;
                   TreeFile outside;
                   outside.path = u"varngame/../othermod/gameinfo.txt"_s;
                   outside.sha256 = QByteArray(32, 'a');
                   index.files.append(outside);
                   tree = fixture.store.publishIndex(index);
               })
            << u"refused"_s << 0;
        QTest::newRow("index missing")
            << StoreFault([](SyncFixture &fixture, TreeRelease &tree, const QByteArray &) {
                   fixture.server.withdraw(QUrl(tree.index).path());
               })
            << u"could not be fetched"_s << 0;
    }

    void storeThatCannotServeLeavesItToThePackage()
    {
        QFETCH(StoreFault, fault);
        QFETCH(QString, reason);
        QFETCH(int, chunkAsked);
        SyncFixture fixture;
        TreeRelease tree = fixture.store.publish(u"2.0"_s, version2());
        // A chunk of the new file, which no installed file holds.
        const QByteArray wanted = *fixture.chunkHashes("lighthouse\n").begin();
        fault(fixture, tree, wanted);
        fixture.publish(tree);

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QVERIFY(fixture.packageFetched());
        QVERIFY2(report.note.contains(reason), qPrintable(report.note));
        QCOMPARE(fixture.game().value(u"varngame/scripts/new.txt"_s), "from the package\n");
        QVERIFY(!QFileInfo::exists(fixture.sourcemods + u"/othermod"_s));
        QCOMPARE(fixture.store.chunkRequests().filter(TestStore::chunkPath(wanted)).size(), chunkAsked);
    }

    // Packs come where they cost no more bytes than their chunks alone: a game folder that has
    // lost a large file fetches its packs, an update the few chunks it lacks.
    void aFolderThatLostALargeFileFetchesItsPacks()
    {
        StoreUpdateFixture fixture;
        fixture.tree = fixture.store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s}, {}, 4096);
        QVERIFY(QDir(fixture.sourcemods + u"/varngame/maps"_s).removeRecursively());
        fixture.updateFromTheStore();
        if (QTest::currentTestFailed())
            return;
        // The map's packs, whole, in place of its 40 KB of chunks.
        QCOMPARE_GE(fixture.packs.size(), 9);
        QVERIFY2(fixture.chunks.size() < 5, qPrintable(fixture.chunks.join(u' ')));
    }
    void anUpdateFetchesTheFewChunksItLacks()
    {
        StoreUpdateFixture fixture;
        fixture.tree = fixture.store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s}, {}, 4096);
        fixture.updateFromTheStore();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fixture.packs.size(), 0);
        QCOMPARE(fixture.chunks.size(), fixture.chunksMissingFrom(version1));
    }

    // An update from the version before fetches what changed in one request, its update pack.
    void updatePacksServeTheVersionBefore()
    {
        UpdatePackFixture fixture;
        QCOMPARE(fixture.updatePacks.size(), 1);
        fixture.updateFromTheStore();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fixture.packs, QStringList{fixture.updatePack});
        QCOMPARE(fixture.chunks, QStringList());
    }

    // A folder that lost a large file takes the tree's packs, and the update pack is not
    // fetched too.
    void aFolderThatLostALargeFileTakesNoUpdatePack()
    {
        UpdatePackFixture fixture;
        QCOMPARE(fixture.updatePacks.size(), 1);
        QVERIFY(QDir(fixture.sourcemods + u"/varngame/maps"_s).removeRecursively());
        fixture.updateFromTheStore();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!fixture.packs.contains(fixture.updatePack));
        QCOMPARE_GE(fixture.packs.size(), 9);
    }

    // A host that lacks the update pack leaves its chunks to come alone.
    void withoutItsUpdatePackTheChunksComeAlone()
    {
        UpdatePackFixture fixture;
        QCOMPARE(fixture.updatePacks.size(), 1);
        fixture.server.withdraw(TestStore::packPath(fixture.updatePacks.value(0).hash));
        fixture.updateFromTheStore();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fixture.packs, QStringList{fixture.updatePack});
        QCOMPARE(fixture.chunks.size(), fixture.chunksMissingFrom(version1));
    }

    // Packs save requests and bytes; a store must not need them. One the host lacks, or serves
    // damaged, cut short or too large, leaves its chunks to be fetched alone.
    void aPackThatFailsLeavesItsChunksToComeAlone_data()
    {
        QTest::addColumn<PackFault>("fault");
        QTest::newRow("missing") << PackFault([](TestHttpServer &server, const QString &path, const QByteArray &) {
            server.withdraw(path);
        });
        QTest::newRow("altered") << PackFault([](TestHttpServer &server, const QString &path, const QByteArray &frame) {
            server.serve(path, QByteArray(frame).replace(100, 1, "?"));
        });
        QTest::newRow("too large") << PackFault([](TestHttpServer &server, const QString &path, const QByteArray &frame) {
            server.serve(path, frame + 'x');
        });
        QTest::newRow("a pack of other chunks")
            << PackFault([](TestHttpServer &server, const QString &path, const QByteArray &frame) {
                   server.serve(path, Zstd::compressPack(QByteArray(frame.size(), 'x'), 3));
               });
    }
    void aPackThatFailsLeavesItsChunksToComeAlone()
    {
        QFETCH(PackFault, fault);
        SyncFixture fixture;
        const TreeRelease tree = fixture.store.publish(u"2.0"_s, version2(), {}, {}, 64 * 1024);
        fixture.publish(tree);
        QVERIFY(QDir(fixture.sourcemods + u"/varngame"_s).removeRecursively());
        const QStringList packs = fixture.store.served.keys().filter(u"/store/packs/"_s);
        QCOMPARE(packs.size(), 1);
        fault(fixture.server, packs.first(), fixture.store.served.value(packs.first()));

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game(), version2());
        QVERIFY(!fixture.packageFetched());
        QCOMPARE(fixture.store.chunkRequests().size(), fixture.chunksMissingFrom({}));
        QCOMPARE_GE(fixture.store.packRequests().size(), 1);
    }

    void repairRewritesOnlyWhatIsBroken_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("content");  // null: deleted
        QTest::addColumn<bool>("missing");
        QTest::newRow("damaged") << u"varngame/maps/harbour.bsp"_s << QByteArray(40700, 'x') << false;
        QTest::newRow("truncated") << u"varngame/maps/harbour.bsp"_s << version2().value(u"varngame/maps/harbour.bsp"_s).left(5000) << false;
        QTest::newRow("deleted") << u"varngame/scripts/new.txt"_s << QByteArray() << true;
        QTest::newRow("kept file deleted") << u"varngame/cfg/autoexec.cfg"_s << QByteArray() << true;
    }

    void repairRewritesOnlyWhatIsBroken()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, content);
        QFETCH(bool, missing);
        SyncFixture fixture;
        QDir(fixture.sourcemods).removeRecursively();
        Files installed = version2();
        installed[u"varngame/cfg/autoexec.cfg"_s] = "bind f quit\n";  // the player's own
        fixture.writeGame(installed);
        fixture.publish(fixture.store.publish(u"2.0"_s, version2(), {}, {u"varngame/cfg/autoexec.cfg"_s}));
        fixture.write(u"varngame/screenshots/mine.tga"_s, "the player's own");
        if (content.isNull())
            QVERIFY(QFile::remove(fixture.sourcemods + u'/' + path));
        else
            fixture.write(path, content);

        const VerifyReport found = fixture.engine.verify();
        QVERIFY2(found.compared, qPrintable(found.error));
        QCOMPARE(found.missing, missing ? QStringList{QDir::toNativeSeparators(path)} : QStringList());
        QCOMPARE(found.damaged, missing ? QStringList() : QStringList{QDir::toNativeSeparators(path)});

        const InstallReport repaired = fixture.engine.repair();

        QCOMPARE(repaired.result, InstallReport::Result::Installed);
        Files expected = installed;
        expected[path] = version2().value(path); // a kept file too, written because it was missing
        expected[u"varngame/screenshots/mine.tga"_s] = "the player's own";
        QCOMPARE(fixture.game(), expected);
        QVERIFY(fixture.engine.verify().intact());
        // Nothing but the broken file's chunks that no other file holds came over the network.
        installed.remove(path);
        if (!content.isNull())
            installed.insert(u"broken"_s, content);
        QVERIFY(fixture.store.chunkRequests().size() <= fixture.chunksMissingFrom(installed));
    }

    void keptFileSurvivesRepairOfItsContent()
    {
        SyncFixture fixture;
        QDir(fixture.sourcemods).removeRecursively();
        fixture.writeGame(version2());
        fixture.publish(fixture.store.publish(u"2.0"_s, version2(), {}, {u"varngame/cfg/autoexec.cfg"_s}));
        fixture.write(u"varngame/cfg/autoexec.cfg"_s, "bind g jump\n");

        QVERIFY(fixture.engine.verify().intact());
        QCOMPARE(fixture.engine.repair().result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game().value(u"varngame/cfg/autoexec.cfg"_s), "bind g jump\n");
    }

    void brokenSyncGoesOnWhereItStopped()
    {
        SyncFixture fixture;
        fixture.publish(fixture.store.publish(u"2.0"_s, version2()));
        // What a run killed during the download leaves: the map's new chunks fetched and
        // checked, but the first cut short by the kill.
        const ChunkCache cache(fixture.appFolder + u"Chunks"_s);
        const QByteArray map = version2().value(u"varngame/maps/harbour.bsp"_s);
        const QList<QByteArray> newChunks =
            fixture.chunkHashes(map)
                .subtract(fixture.chunkHashes(version1.value(u"varngame/maps/harbour.bsp"_s)))
                .values();
        QVERIFY(newChunks.size() >= 2);
        for (const QByteArray &hash : newChunks) {
            const QByteArray bytes = *Zstd::decompress(fixture.store.frames.value(hash),
                                                       *Zstd::declaredSize(fixture.store.frames.value(hash)));
            QVERIFY(!cache.store(hash, hash == newChunks.first() ? bytes.chopped(1) : bytes));
        }

        QCOMPARE(fixture.update().result, InstallReport::Result::Installed);

        QCOMPARE(fixture.game().value(u"varngame/maps/harbour.bsp"_s), map);
        QCOMPARE(fixture.store.chunkRequests().size(),
                 fixture.chunksMissingFrom(version1) - int(newChunks.size()) + 1);
        for (const QByteArray &hash : newChunks)
            QCOMPARE(fixture.store.chunkRequests().contains(u"GET "_s + TestStore::chunkPath(hash)),
                     hash == newChunks.first());
    }

    // A transfer that stops in the middle holds the fetch up no longer than the read time-out:
    // its chunk is asked again, and every chunk arrives.
    void aChunkThatStopsComingIsAskedAgain()
    {
        SyncFixture fixture;
        fixture.store.publish(u"2.0"_s, version2());
        const QList<ChunkRef> chunks = publishedChunks(fixture);
        const QString stopped = TestStore::chunkPath(chunks.first().hash);
        fixture.server.serveFile(stopped, {.body = fixture.store.frames.first(), .stallAt = 5});
        const ChunkCache cache(fixture.appFolder + u"Chunks"_s);
        ChunkFetcher fetcher(fixture.server.url(u"/store/"_s), cache);
        fetcher.ReadTimeout = 1000;

        const std::optional<FetchFailure> failure = fetcher.fetch(chunks);

        QVERIFY2(!failure, qPrintable(failure ? failure->message() : QString()));
        QCOMPARE(cache.checkedChunks().size(), chunks.size());
        QCOMPARE(fixture.store.chunkRequests().filter(stopped).size(), 2);
        QCOMPARE(fetcher.requests(), chunks.size() + 1);
    }

    // A chunk cache that cannot be made ends the fetch, naming the folder and the system's reason.
    void aCacheThatCannotBeMadeSaysWhy()
    {
        SyncFixture fixture;
        fixture.store.publish(u"2.0"_s, version2());
        QFile blocker(fixture.appFolder + u"Chunks"_s);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const ChunkCache cache(fixture.appFolder + u"Chunks/store"_s);
        ChunkFetcher fetcher(fixture.server.url(u"/store/"_s), cache);

        const std::optional<FetchFailure> failure = fetcher.fetch(publishedChunks(fixture));

        QVERIFY(failure);
        QCOMPARE(failure->kind(), FetchFailure::Kind::Local);
        QVERIFY2(failure->message().startsWith(u"the chunk "_s), qPrintable(failure->message()));
        QVERIFY2(failure->message().endsWith(u" could not be written to %1: Not a directory"_s.arg(cache.folder())),
                 qPrintable(failure->message()));
    }

    // Chunks from a host whose answers are slow go pipelined, more at once; from a near one, as
    // they always went. Either way each chunk is asked once and arrives.
    void chunksComeFromNearAndDistantHostsAlike_data()
    {
        QTest::addColumn<int>("distantMs");
        QTest::newRow("near") << 60000;
        QTest::newRow("distant") << 0;
    }
    void chunksComeFromNearAndDistantHostsAlike()
    {
        QFETCH(int, distantMs);
        SyncFixture fixture;
        fixture.store.publish(u"2.0"_s, version2());
        const QList<ChunkRef> chunks = publishedChunks(fixture);
        QVERIFY(chunks.size() > 20);
        const ChunkCache cache(fixture.appFolder + u"Chunks"_s);
        ChunkFetcher fetcher(fixture.server.url(u"/store/"_s), cache);
        fetcher.DistantMs = distantMs;

        const std::optional<FetchFailure> failure = fetcher.fetch(chunks);

        QVERIFY2(!failure, qPrintable(failure ? failure->message() : QString()));
        QCOMPARE(cache.checkedChunks().size(), chunks.size());
        QCOMPARE(fetcher.requests(), chunks.size());
        QCOMPARE(fixture.store.chunkRequests().size(), chunks.size());
    }

    // A pack whose transfer breaks goes on from where it broke, from a host that sends parts
    // of files; one that cannot sends it whole again, and the bytes before the break are passed
    // over.
    void aBrokenPackGoesOnWhereItBroke_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::newRow("parts of files") << true;
        QTest::newRow("whole files only") << false;
    }
    void aBrokenPackGoesOnWhereItBroke()
    {
        QFETCH(bool, ranges);
        SyncFixture fixture;
        const auto [pack, path, frame] = publishOnePack(fixture);
        const qint64 cut = frame.size() / 3;
        fixture.server.serveFile(path, {.body = frame, .ranges = ranges, .cutAt = cut});
        const ChunkCache cache(fixture.appFolder + u"Chunks"_s);
        ChunkFetcher fetcher(fixture.server.url(u"/store/"_s), cache);

        const std::optional<FetchFailure> failure = fetcher.fetch({}, {wholePack(pack)});

        QVERIFY2(!failure, qPrintable(failure ? failure->message() : QString()));
        QCOMPARE(cache.checkedChunks().size(), pack.chunks.size());
        QCOMPARE(fixture.server.rangesAsked(path), (QStringList{QString(), u"bytes=%1-"_s.arg(cut)}));
        QCOMPARE(fetcher.requests(), 2);
        QCOMPARE(fixture.store.chunkRequests(), QStringList());
    }

    // With a second host, a pack's frame is shared between them from the start: the idle host
    // takes over the far half of what the other is fetching, and no byte comes twice. Where the
    // frame so made does not match its hash, no host can be blamed: one sends it all again.
    void aPackComesFromEveryHostAtOnce_data()
    {
        QTest::addColumn<bool>("altered"); // the second host's copy, throughout: whichever
                                           // span it sends is wrong
        QTest::newRow("both good") << false;
        QTest::newRow("the second alters it") << true;
    }
    void aPackComesFromEveryHostAtOnce()
    {
        QFETCH(bool, altered);
        SyncFixture fixture;
        const auto [pack, path, frame] = publishOnePack(fixture);
        fixture.server.serveFile(path, {.body = frame});
        TestHttpServer second;
        QByteArray secondCopy = frame;
        if (altered) {
            for (char &byte : secondCopy)
                byte = char(byte ^ 0x55);
        }
        second.serveFile(path, {.body = secondCopy});
        Mirrors places(fixture.server.url(u"/updatevarn.cfg"_s), {second.url(u"/"_s)});
        const ChunkCache cache(fixture.appFolder + u"Chunks"_s);
        ChunkFetcher fetcher(fixture.server.url(u"/store/"_s), cache);
        fetcher.setMirrors(&places);
        fetcher.LeastSpan = 16 << 10;

        const std::optional<FetchFailure> failure = fetcher.fetch({}, {wholePack(pack)});

        QVERIFY2(!failure, qPrintable(failure ? failure->message() : QString()));
        QCOMPARE(cache.checkedChunks().size(), pack.chunks.size());
        QCOMPARE(fixture.store.chunkRequests(), QStringList());
        QVERIFY(second.rangesAsked(path).value(0).startsWith(u"bytes="_s));
        const qint64 fromFirst = places.sources()[0].served;
        const qint64 fromSecond = places.sources()[1].served;
        // The idle host takes over the far end of the pack from the start, so both send a part.
        QVERIFY2(fromFirst > 0 && fromSecond > 0, qPrintable(u"%1 %2"_s.arg(fromFirst).arg(fromSecond)));
        // What the second host sent, wherever it lies, spoils the frame: it is asked again whole
        // from one host, which answers for it alone.
        const QStringList asked = fixture.server.rangesAsked(path) + second.rangesAsked(path);
        QVERIFY2(asked.count(QString()) == (altered ? 2 : 1), qPrintable(asked.join(u", "_s)));
        QCOMPARE(fromFirst + fromSecond > frame.size(), altered);
    }

    // A folder the updater may not read is left alone and named where it holds none of the
    // release's paths (the player's own custom/).
    void anUnreadableFolderOfThePlayersOwnIsLeftAlone()
    {
        UnreadableFolderFixture fixture(u"varngame/custom"_s);
        InstallReport updated;
        VerifyReport verified;
        InstallReport repaired;
        const UnreadableFolderFixture::Ran ran = fixture.runAsNobody([&] {
            updated = fixture.update();
            fixture.engine.readInstalledVersion();
            verified = fixture.engine.verify();
            repaired = fixture.engine.repair();
        });
        if (ran == UnreadableFolderFixture::Ran::NotAsNobody)
            QSKIP("acting as the user nobody needs root");
        QCOMPARE(ran, UnreadableFolderFixture::Ran::Done);

        QCOMPARE(fixture.game(), fixture.withTheNotes(version2()));
        QVERIFY2(updated.result == InstallReport::Result::Installed, qPrintable(updated.detail));
        QVERIFY(!fixture.packageFetched());
        QVERIFY2(verified.compared && verified.intact(), qPrintable(verified.error));
        QVERIFY2(repaired.result == InstallReport::Result::Installed, qPrintable(repaired.detail));
        const QString leftAlone = fixture.told() + u"; it holds none of Varn's files and is left as it is."_s;
        QCOMPARE(fixture.said.count(leftAlone), 3);
        // Told again once the update is done, where the window shows it after its check.
        QVERIFY2(updated.note.endsWith(leftAlone), qPrintable(updated.note));
    }

    // One that holds the release's paths stops the update, as its files could not be compared.
    void anUnreadableFolderOfTheReleaseStopsTheUpdate()
    {
        UnreadableFolderFixture fixture(u"varngame/scripts"_s);
        InstallReport updated;
        const UnreadableFolderFixture::Ran ran = fixture.runAsNobody([&] { updated = fixture.update(); });
        if (ran == UnreadableFolderFixture::Ran::NotAsNobody)
            QSKIP("acting as the user nobody needs root");
        QCOMPARE(ran, UnreadableFolderFixture::Ran::Done);

        QCOMPARE(fixture.game(), fixture.withTheNotes(version1));
        QCOMPARE(updated.result, InstallReport::Result::Failed);
        QVERIFY2(updated.detail.contains(fixture.told()), qPrintable(updated.detail));
    }

    void cancelDeletesTheFetchedChunks()
    {
        SyncFixture fixture;
        fixture.publish(fixture.store.publish(u"2.0"_s, version2()));
        const QString stalled = TestStore::chunkPath(*fixture.chunkHashes("lighthouse\n").begin());
        fixture.server.stall(stalled);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (fixture.server.requests().contains(u"GET "_s + stalled))
                fixture.engine.cancel();
        });
        poll.start(5);

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Canceled);
        QCOMPARE(fixture.game(), version1);
        QVERIFY(!QFileInfo::exists(fixture.appFolder + u"Chunks"_s));
        QVERIFY(!fixture.packageFetched());
    }
};

QTEST_MAIN(TestTreeSync)
#include "tst_treesync.moc"
