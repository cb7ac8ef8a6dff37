// A release on several hosts at once: the manifest's own server and nginx mirrors on loopback,
// some of them dead, incomplete, altered or slow. Every file still arrives whole and checked,
// and each failing host is named once in the status.

#include "core/net/PartRecord.h"
#include "core/net/PieceList.h"
#include "core/net/ResumableDownload.h"
#include "core/net/SegmentedDownload.h"
#include "core/text/TextFile.h"
#include "engine/SourcesStatus.h"
#include "tests/support/MinisignTool.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SyncFixture.h"
#include "tests/support/WindowFixture.h"

#include <QCryptographicHash>

#include <memory>

namespace {

// A byte changed in every megabyte: whatever part of the file a place serves is damaged.
void alterEveryMegabyte(QByteArray &bytes)
{
    for (qsizetype at = 1000; at < bytes.size(); at += 1 << 20)
        bytes[at] = char(bytes[at] ^ 0x55);
}

class MirrorFixture : public SyncFixture
{
public:
    MirrorFixture()
    {
        QObject::connect(&engine, &UpdateEngine::status, &engine, [this](const QString &text) {
            if (text.contains(u"; going on with "_s))
                notes.append(text);
        });
    }

    // A mirror of what the test server serves (the package and the store), as `kind` says:
    // "good"; "dead" (nothing listens); "missing" (the package and every chunk answer 404);
    // "altered" (every file with other bytes at the same length); "altered package" (the package
    // alone, with a byte changed in every megabyte); "slow" (held to 20 bytes a second, each request: its headers alone take
    // seconds); "trickle" (2000 bytes a second).
    QString addMirror(const QString &kind)
    {
        if (kind == u"dead"_s)
            return u"http://127.0.0.1:%1/"_s.arg(TestHttpServer::closedPort());
        auto mirror = std::make_unique<NginxServer>();
        QMap<QString, QByteArray> files = store.served;
        files.insert(u"/patch.7z"_s, package);
        if (!pieces.isEmpty())
            files.insert(u"/patch.7z.pieces"_s, pieces);
        for (auto file = files.begin(); file != files.end(); ++file) {
            QByteArray bytes = file.value();
            if (kind == u"missing"_s && !file.key().contains(u"/trees/"_s))
                continue;
            if (kind == u"altered"_s && !file.key().contains(u"/trees/"_s))
                bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
            if (kind == u"altered package"_s && file.key() == u"/patch.7z"_s)
                alterEveryMegabyte(bytes);
            const QString path = mirror->root() + file.key();
            QDir().mkpath(QFileInfo(path).path());
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                QTest::qFail("cannot write the mirror's files", __FILE__, __LINE__);
        }
        NginxServer::Settings settings = served;
        settings.bytesPerSecond = kind == u"slow"_s ? 20 : kind == u"trickle"_s ? 2000 : 0;
        if (!mirror->start(settings))
            QTest::qFail(qPrintable(mirror->error()), __FILE__, __LINE__);
        const QString folder = mirror->url(u"/"_s);
        mirrors.push_back(std::move(mirror));
        return folder;
    }

    static QString nameOf(const QString &folder) { return QUrl(folder).authority(); }

    // Every request the mirrors served went over HTTP/2 where they spoke https, else HTTP/1.1.
    void verifyProtocol() const
    {
        const QString protocol = served.https ? u"HTTP/2.0 "_s : u"HTTP/1.1 "_s;
        QStringList requests;
        for (const auto &mirror : mirrors)
            requests += mirror->requests();
        QVERIFY(!requests.isEmpty());
        for (const QString &request : requests)
            QVERIFY2(request.startsWith(protocol), qPrintable(request));
    }
    QString originName() const { return nameOf(server.url(u"/"_s)); }

    qint64 servedBy(const InstallReport &report, const QString &folder) const
    {
        for (const Mirrors::Source &source : report.served)
            if (source.folder == folder)
                return source.served;
        return -1;
    }

    std::vector<std::unique_ptr<NginxServer>> mirrors;
    NginxServer::Settings served; // how the mirrors added next serve, but for their rate
    QStringList notes; // "x did not answer; going on with y", in order
};

// One file on nginx mirrors, fetched in segments from all of them at once.
class SegmentFixture
{
public:
    explicit SegmentFixture(const QStringList &kinds, int size = 4 << 20)
        : body(noise(size, 7))
    {
        origin.serve(u"/updatevarn.cfg"_s, "");
        QStringList folders;
        for (const QString &kind : kinds) {
            if (kind == u"dead"_s) {
                folders.append(u"http://127.0.0.1:%1/"_s.arg(TestHttpServer::closedPort()));
                continue;
            }
            auto mirror = std::make_unique<NginxServer>();
            QByteArray bytes = body;
            if (kind == u"altered"_s)
                alterEveryMegabyte(bytes);
            QDir().mkpath(mirror->root());
            if (kind != u"missing"_s) {
                QFile out(mirror->root() + u"/varn_2.3.7z"_s);
                if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                    QTest::qFail("cannot write the mirror's file", __FILE__, __LINE__);
            }
            NginxServer::Settings settings;
            settings.bytesPerSecond = kind == u"slow"_s ? 16 << 10 : 0;
            if (!mirror->start(settings))
                QTest::qFail(qPrintable(mirror->error()), __FILE__, __LINE__);
            folders.append(mirror->url(u"/"_s));
            servers.push_back(std::move(mirror));
        }
        // The manifest's own server has no copy: the mirrors are all there is.
        mirrors = std::make_unique<Mirrors>(origin.url(u"/updatevarn.cfg"_s), folders);
        mirrors->drop(0, url(), u"has no copy"_s);
        QObject::connect(mirrors.get(), &Mirrors::note, mirrors.get(),
                         [this](const QString &text) { notes.append(text); });
        download = std::make_unique<SegmentedDownload>(*mirrors);
        download->Policy.pauses = {10};
    }

    QString url() const { return origin.url(u"/varn_2.3.7z"_s); }
    QString name(int source) const { return QUrl(mirrors->sources()[source].folder).authority(); }
    // With `withPieces`, the list of the good file's 1 MiB pieces.
    void run(bool withPieces = false)
    {
        std::optional<PieceList> pieces;
        if (withPieces) {
            QBuffer good(&body);
            good.open(QIODevice::ReadOnly);
            pieces = PieceListFormat::ofFile(good);
        }
        download->run(url(), target, body.size(), QCryptographicHash::hash(body, QCryptographicHash::Sha256),
                      pieces);
    }
    // The part and record an earlier run left, with the ranges it wrote.
    void leavePart(const QByteArray &part, const QList<PartRecord::Range> &done) const
    {
        WindowFixture::writeFile(PartRecord::partPath(target), part);
        PartRecord record;
        record.url = url();
        record.size = body.size();
        record.sha256 = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
        record.segmented = true;
        record.done = done;
        record.save(target);
    }
    bool nothingLeft() const
    {
        return !QFileInfo::exists(PartRecord::partPath(target))
               && !QFileInfo::exists(PartRecord::recordPath(target));
    }

    QByteArray body;
    TestHttpServer origin;
    std::vector<std::unique_ptr<NginxServer>> servers;
    std::unique_ptr<Mirrors> mirrors;
    QStringList notes;
    QTemporaryDir dir;
    const QString target = dir.filePath(u"varn_2.3.7z"_s);
    std::unique_ptr<SegmentedDownload> download;
};

} // namespace

class TestMirrors : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!NginxServer::installed())
            QSKIP("nginx is not installed (/usr/sbin/nginx, Debian package nginx-light)");
    }

    // The package is not on the manifest's own server; the mirrors are tried in their order.
    void packageFromTheMirrors_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QStringList>("failures"); // of the origin, then of each mirror before the last
        QTest::addColumn<bool>("https");
        const QString missing = u"answered HTTP/1.1 404 Not Found"_s;
        QTest::newRow("one good mirror") << QStringList{u"good"_s} << QStringList{missing} << false;
        QTest::newRow("one good mirror over https")
            << QStringList{u"good"_s} << QStringList{missing} << true;
        QTest::newRow("a dead mirror first")
            << QStringList{u"dead"_s, u"good"_s} << QStringList{missing, u"did not answer"_s} << false;
        QTest::newRow("a mirror without the file first")
            << QStringList{u"missing"_s, u"good"_s} << QStringList{missing, missing} << false;
        QTest::newRow("altered bytes at the right length first")
            << QStringList{u"altered"_s, u"good"_s} << QStringList{missing, u"sent a damaged file"_s}
            << false;
        QTest::newRow("altered bytes over https first")
            << QStringList{u"altered"_s, u"good"_s} << QStringList{missing, u"sent a damaged file"_s}
            << true;
    }
    void packageFromTheMirrors()
    {
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, failures);
        QFETCH(bool, https);
        MirrorFixture fixture;
        fixture.served.https = https;
        QStringList folders;
        for (const QString &kind : kinds)
            folders.append(fixture.addMirror(kind));
        fixture.server.withdraw(u"/patch.7z"_s);
        fixture.publish(std::nullopt, folders);

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game().value(u"varngame/scripts/new.txt"_s), "from the package\n"_ba);
        QStringList expected;
        QStringList names{fixture.originName()};
        for (const QString &folder : folders)
            names.append(MirrorFixture::nameOf(folder));
        for (int i = 0; i < failures.size(); ++i)
            expected.append(u"%1 %2; going on with %3"_s.arg(names[i], failures[i], names[i + 1]));
        QCOMPARE(fixture.notes, expected);
        QCOMPARE(fixture.servedBy(report, folders.last()), qint64(fixture.package.size()));
        QCOMPARE(fixture.servedBy(report, fixture.server.url(u"/"_s)), qint64(0));
        fixture.verifyProtocol();
    }

    // A package of more than a segment comes from every mirror at once.
    void aLargePackageFromSeveralMirrors_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }
    void aLargePackageFromSeveralMirrors()
    {
        QFETCH(bool, https);
        MirrorFixture fixture;
        fixture.served.https = https;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(9 << 20, 3);
        fixture.package = sevenZipPackage(files);
        fixture.server.withdraw(u"/patch.7z"_s);
        const QStringList folders{fixture.addMirror(u"good"_s), fixture.addMirror(u"good"_s)};
        fixture.publish(std::nullopt, folders);

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game().value(u"varngame/maps/large.bsp"_s), files[u"varngame/maps/large.bsp"_s]);
        const qint64 first = fixture.servedBy(report, folders[0]);
        const qint64 second = fixture.servedBy(report, folders[1]);
        QVERIFY2(first > 0 && second > 0, qPrintable(u"%1 %2"_s.arg(first).arg(second)));
        QCOMPARE(first + second, fixture.package.size());
        QCOMPARE(QDir(fixture.appFolder).entryList({u"*.part*"_s, u"*.7z"_s}), QStringList());
        fixture.verifyProtocol();
    }

    // A mirror that alters a large package at its length, the manifest's own server without it:
    // the first run installs the good bytes and names the liar. With a piece list the liar is
    // found by the first damaged piece; without one (an older release), by fetching the file
    // again one place at a time.
    void aLyingMirrorOfALargePackage_data()
    {
        QTest::addColumn<QString>("pieces"); // the piece list the manifest names
        QTest::addColumn<QString>("liarDid");
        QTest::newRow("piece list") << u"own"_s << u"sent a damaged piece"_s;
        QTest::newRow("no piece list") << u"none"_s << u"sent a damaged file"_s;
        // Good pieces would look damaged: the list is not used.
        QTest::newRow("the piece list of another file") << u"another file's"_s << u"sent a damaged file"_s;
    }
    void aLyingMirrorOfALargePackage()
    {
        QFETCH(QString, pieces);
        QFETCH(QString, liarDid);
        MirrorFixture fixture;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(24 << 20, 5);
        fixture.package = sevenZipPackage(files);
        if (pieces != u"none"_s) {
            QByteArray listed = fixture.package;
            if (pieces == u"another file's"_s)
                listed.append("and more");
            QBuffer package(&listed);
            package.open(QIODevice::ReadOnly);
            fixture.pieces = PieceListFormat::write(*PieceListFormat::ofFile(package));
        }
        fixture.server.withdraw(u"/patch.7z"_s);
        const QString liar = fixture.addMirror(u"altered package"_s);
        const QString good = fixture.addMirror(u"good"_s);
        fixture.publish(std::nullopt, {liar, good});

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game().value(u"varngame/maps/large.bsp"_s), files[u"varngame/maps/large.bsp"_s]);
        // Who goes on depends on whether the manifest's server has said 404 yet.
        const QString named = u"%1 %2; going on with "_s.arg(MirrorFixture::nameOf(liar), liarDid);
        QVERIFY2(std::any_of(fixture.notes.cbegin(), fixture.notes.cend(),
                             [&](const QString &note) { return note.startsWith(named); }),
                 qPrintable(fixture.notes.join(u'\n')));
        QCOMPARE(report.served[1].failure, liarDid);
        QVERIFY(report.served[2].failure.isEmpty());
        QCOMPARE(QDir(fixture.appFolder).entryList({u"*.part*"_s, u"*.7z"_s}), QStringList());
    }

    // Every host that has the store serves its share of the chunks; one that fails is named
    // once and passed over.
    void storeFromTheMirrors_data()
    {
        QTest::addColumn<QString>("kind"); // of the first of two mirrors
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("https"); // of the mirrors
        QTest::newRow("both good") << u"good"_s << QString() << false;
        QTest::newRow("both good over https") << u"good"_s << QString() << true;
        QTest::newRow("a dead mirror") << u"dead"_s << u"did not answer"_s << false;
        QTest::newRow("a mirror without the chunks")
            << u"missing"_s << u"answered HTTP/1.1 404 Not Found"_s << false;
        QTest::newRow("a mirror without the chunks over https")
            << u"missing"_s << u"answered HTTP/2 404"_s << true;
        QTest::newRow("altered chunks") << u"altered"_s << u"sent a damaged chunk"_s << false;
        QTest::newRow("altered chunks over https") << u"altered"_s << u"sent a damaged chunk"_s << true;
        QTest::newRow("a slow mirror") << u"slow"_s << u"is too slow"_s << false;
        QTest::newRow("a slow mirror over https") << u"slow"_s << u"is too slow"_s << true;
    }
    void storeFromTheMirrors()
    {
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        QFETCH(bool, https);
        MirrorFixture fixture;
        fixture.served.https = https;
        const TreeRelease tree =
            fixture.store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s});
        const QString first = fixture.addMirror(kind);
        const QString second = fixture.addMirror(u"good"_s);
        fixture.publish(tree, {first, second});

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game(), version2());
        QVERIFY(!fixture.packageFetched());
        const QStringList expected =
            failure.isEmpty() ? QStringList()
                              : QStringList{u"%1 %2; going on with %3"_s.arg(
                                    MirrorFixture::nameOf(first), failure, fixture.originName())};
        QCOMPARE(fixture.notes, expected);
        const qint64 origin = fixture.servedBy(report, fixture.server.url(u"/"_s));
        const qint64 fromFirst = fixture.servedBy(report, first);
        const qint64 fromSecond = fixture.servedBy(report, second);
        QVERIFY2(origin > 0 && fromSecond > 0, qPrintable(u"%1 %2"_s.arg(origin).arg(fromSecond)));
        if (kind == u"good"_s)
            QVERIFY(fromFirst > 0);
        if (kind == u"dead"_s || kind == u"missing"_s)
            QCOMPARE(fromFirst, qint64(0));
        // A mirror held to a trickle has served hardly anything before it was dropped.
        if (kind == u"slow"_s)
            QVERIFY2(fromFirst * 4 < origin + fromSecond,
                     qPrintable(u"%1 of %2"_s.arg(fromFirst).arg(origin + fromFirst + fromSecond)));
        fixture.verifyProtocol();
    }

    // A fresh installation takes the store's packs from every host at once, over HTTP/2; a host
    // that serves them altered is dropped, and its packs come from the others.
    void packsFromTheMirrors_data()
    {
        QTest::addColumn<QString>("kind"); // of the first of two mirrors
        QTest::newRow("both good") << u"good"_s;
        QTest::newRow("altered packs") << u"altered"_s;
    }
    void packsFromTheMirrors()
    {
        QFETCH(QString, kind);
        MirrorFixture fixture;
        fixture.served.https = true;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        const TreeRelease tree = fixture.store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s}, {}, 16384);
        const QString first = fixture.addMirror(kind);
        const QString second = fixture.addMirror(u"good"_s);
        fixture.publish(tree, {first, second});
        QVERIFY(QDir(fixture.sourcemods + u"/varngame"_s).removeRecursively());

        const InstallReport report = fixture.update();

        QVERIFY2(report.result == InstallReport::Result::Installed, qPrintable(report.detail));
        QCOMPARE(fixture.game(), files);
        QVERIFY(!fixture.packageFetched());
        QCOMPARE(fixture.store.chunkRequests(), QStringList());
        for (const auto &mirror : fixture.mirrors)
            QCOMPARE(mirror->requests().filter(u" /store/chunks/"_s), QStringList());
        QVERIFY(fixture.servedBy(report, second) > 0);
        if (kind == u"good"_s) {
            QVERIFY(fixture.servedBy(report, first) > 0);
            QCOMPARE(fixture.notes, QStringList());
        } else {
            QCOMPARE(fixture.notes, QStringList{u"%1 sent a damaged pack; going on with %2"_s.arg(
                                        MirrorFixture::nameOf(first), fixture.originName())});
        }
        fixture.verifyProtocol();
    }

    // A host over https speaks HTTP/2 and closes each connection after so many requests (nginx:
    // 1000 by default) with a GOAWAY, refusing the streams it has not begun: those are asked
    // again on a new connection, and the install neither stalls nor fails. Now and then Qt loses
    // a request made as the GOAWAY comes, which it never sends: that one too is asked again, and
    // is not counted. Many GOAWAYs make such a loss likely in every run.
    void aStoreOfManyChunksOverHttp2()
    {
        MirrorFixture fixture;
        fixture.served.https = true;
        fixture.served.requestsPerConnection = 10;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        TreeRelease tree = fixture.store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s});
        const QString host = fixture.addMirror(u"good"_s);
        tree.index = host + QUrl(tree.index).path().mid(1);
        tree.store = host + u"store/"_s;
        fixture.publish(tree);

        const InstallReport report = fixture.update();

        QVERIFY2(report.result == InstallReport::Result::Installed, qPrintable(report.detail));
        QVERIFY2(!fixture.packageFetched(), qPrintable(report.note));
        QCOMPARE(fixture.game(), files);
        const QStringList requests = fixture.mirrors[0]->requests();
        const qsizetype served = requests.filter(u" /store/chunks/"_s).size();
        QVERIFY2(served >= 300, qPrintable(QString::number(served)));
        QCOMPARE(requests.filter(QRegularExpression(u"^HTTP/2.0 GET /"_s)), requests);
        // The refused requests are not told: the host served no more than it logged.
        QCOMPARE(report.requests, served);
    }

    // A host that closes each HTTP/2 connection after a few requests, with a GOAWAY, costs only
    // new connections: a store without packs, its chunks one per request, installs afresh three
    // times in a row. A request Qt lost as its connection closed is asked again, so that no run
    // stands still at its tail, where no later request shows the loss. The seconds and the
    // connections each run took are printed beside those of nginx's default.
    void aHostThatClosesItsConnectionsOften_data()
    {
        QTest::addColumn<int>("requestsPerConnection");
        QTest::newRow("a GOAWAY every 5 requests") << 5;
        QTest::newRow("nginx's default") << 0;
    }
    void aHostThatClosesItsConnectionsOften()
    {
        QFETCH(int, requestsPerConnection);
        MirrorFixture fixture;
        fixture.served.https = true;
        fixture.served.requestsPerConnection = requestsPerConnection;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        TreeRelease tree = fixture.store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s});
        const QString host = fixture.addMirror(u"good"_s);
        tree.index = host + QUrl(tree.index).path().mid(1);
        tree.store = host + u"store/"_s;
        fixture.publish(tree);

        qsizetype connectionsBefore = 0;
        for (int run = 1; run <= 3; ++run) {
            QVERIFY(QDir(fixture.sourcemods + u"/varngame"_s).removeRecursively());
            QElapsedTimer took;
            took.start();
            const InstallReport report = fixture.update();

            QVERIFY2(report.result == InstallReport::Result::Installed, qPrintable(report.detail));
            QVERIFY2(!fixture.packageFetched(), qPrintable(report.note));
            QCOMPARE(fixture.game(), files);
            QSet<QString> connections;
            for (const QString &request : fixture.mirrors[0]->requestsByConnection())
                connections.insert(request.section(u' ', 0, 0));
            qInfo("run %d: %d chunk requests, %.2f s, %d connections", run, int(report.requests),
                  double(took.elapsed()) / 1000.0, int(connections.size() - connectionsBefore));
            connectionsBefore = connections.size();
        }
    }

    // The store's files go over the connection the file index came by, which is open and warm
    // already: no new connection, and no slow start of one.
    void theStoreUsesTheConnectionOfTheIndex()
    {
        MirrorFixture fixture;
        fixture.served.https = true;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        TreeRelease tree = fixture.store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s}, {}, 16384);
        const QString host = fixture.addMirror(u"good"_s);
        tree.index = host + QUrl(tree.index).path().mid(1);
        tree.store = host + u"store/"_s;
        fixture.publish(tree);
        QVERIFY(QDir(fixture.sourcemods + u"/varngame"_s).removeRecursively());

        const InstallReport report = fixture.update();

        QVERIFY2(report.result == InstallReport::Result::Installed, qPrintable(report.detail));
        QCOMPARE(fixture.game(), files);
        const QStringList requests = fixture.mirrors[0]->requestsByConnection();
        const auto connectionOf = [&](const QString &path) {
            const QStringList found = requests.filter(u" GET "_s + path);
            return found.isEmpty() ? QString() : found.constFirst().section(u' ', 0, 0);
        };
        const QString indexConnection = connectionOf(QUrl(tree.index).path());
        QVERIFY2(!indexConnection.isEmpty(), qPrintable(requests.join(u'\n')));
        QCOMPARE(connectionOf(u"/store/packs/"_s), indexConnection);
    }

    // The manifest's own address is dead: the mirrors the last signed manifest named are asked,
    // and one that serves an older signed manifest is refused like any replay.
    void manifestFromTheRememberedMirrors()
    {
        QTemporaryDir keys;
        const MinisignTool::KeyPair key = MinisignTool::generate(keys.path(), u"team"_s);
        const auto signedManifest = [&](const QByteArray &manifest, qint64 timestamp) {
            const QString file = keys.filePath(u"updatevarn.cfg"_s);
            QFile out(file);
            out.open(QIODevice::WriteOnly);
            out.write(manifest);
            out.close();
            return MinisignTool::sign(key, file,
                                      {u"-t"_s, u"timestamp:%1\tfile:updatevarn.cfg\thashed"_s.arg(timestamp)});
        };
        MirrorFixture fixture;
        fixture.engine.setTrustedKeys({key.publicKeyLine});
        NginxServer older;
        NginxServer current;
        QVERIFY2(older.start() && current.start(), qPrintable(older.error() + current.error()));
        const QStringList mirrors{older.url(u"/"_s), current.url(u"/"_s)};
        const auto serve = [&](const QString &folder, const QString &version, qint64 timestamp) {
            ComponentUpdates updates;
            updates[Base] = {u"Auto"_s, u"http://h/base.7z"_s, u"1.0"_s, {}, 0};
            updates[Patch] = {u"Auto"_s, u"http://h/patch.7z"_s, version, {}, 0};
            const QByteArray manifest =
                TextFile::encode(Manifest::write(updates, {}) + Manifest::mirrorLines(mirrors));
            const QByteArray signature = signedManifest(manifest, timestamp);
            for (const auto &[name, bytes] : {std::pair{u"/updatevarn.cfg"_s, manifest},
                                              std::pair{u"/updatevarn.cfg.minisig"_s, signature}}) {
                if (folder.isEmpty()) {
                    fixture.server.serve(name, bytes);
                    continue;
                }
                QFile out(folder + name);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(bytes);
            }
        };
        serve({}, u"2.0"_s, 1800000000);
        QVERIFY(fixture.engine.check().manifestRead);
        QVERIFY(QFileInfo::exists(UpdateEngine::rememberedMirrorsFile(fixture.appFolder)));

        serve(older.root(), u"1.5"_s, 1700000000);
        serve(current.root(), u"2.1"_s, 1800000100);
        fixture.server.respondWithStatus(u"/updatevarn.cfg"_s, 503);
        const CheckReport report = fixture.engine.check();

        QVERIFY2(report.manifestRead, qPrintable(report.reason));
        QCOMPARE(fixture.engine.updates()[Patch].Version, u"2.1"_s);
        QCOMPARE(fixture.notes,
                 (QStringList{u"%1 answered HTTP/1.1 503 Service Unavailable; going on with %2"_s.arg(
                                  fixture.originName(), MirrorFixture::nameOf(mirrors[0])),
                              u"%1 sent a manifest that was refused; going on with %2"_s.arg(
                                  MirrorFixture::nameOf(mirrors[0]), MirrorFixture::nameOf(mirrors[1]))}));

        // With every mirror failing too, the user hears of the manifest's own address.
        QFile::remove(current.root() + u"/updatevarn.cfg"_s);
        const CheckReport failed = fixture.engine.check();
        QVERIFY(!failed.manifestRead);
        QCOMPARE(failed.reason, u"HTTP/1.1 503 Service Unavailable"_s);
    }

    void segmentsComeFromEveryMirror()
    {
        SegmentFixture fixture({u"good"_s, u"good"_s, u"good"_s});
        fixture.run();
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        QVERIFY(fixture.nothingLeft());
        QCOMPARE(fixture.notes, QStringList());
        qint64 total = 0;
        for (int source = 1; source <= 3; ++source) {
            QVERIFY2(fixture.mirrors->sources()[source].served > 0, qPrintable(fixture.name(source)));
            total += fixture.mirrors->sources()[source].served;
        }
        QCOMPARE(total, fixture.body.size());
    }

    void segmentsPassOverAFailingMirror_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("failure");
        QTest::newRow("dead") << u"dead"_s << u"did not answer"_s;
        QTest::newRow("without the file") << u"missing"_s << u"answered HTTP/1.1 404 Not Found"_s;
    }
    void segmentsPassOverAFailingMirror()
    {
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        SegmentFixture fixture({kind, u"good"_s});
        fixture.run();
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        QCOMPARE(fixture.notes, QStringList{u"%1 %2; going on with %3"_s.arg(
                                    fixture.name(1), failure, fixture.name(2))});
        QCOMPARE(fixture.mirrors->sources()[1].served, 0);
        QCOMPARE(fixture.mirrors->sources()[2].served, fixture.body.size());
    }

    // The fast mirror takes over what the slow one would have taken long to send.
    void aSlowMirrorServesLittle()
    {
        SegmentFixture fixture({u"slow"_s, u"good"_s}, 4 << 20);
        fixture.run();
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        const qint64 slow = fixture.mirrors->sources()[1].served;
        QVERIFY2(slow * 4 < fixture.body.size(), qPrintable(QString::number(slow)));
    }

    void resumesWhatAnEarlierRunLeft()
    {
        SegmentFixture fixture({u"good"_s, u"good"_s});
        const qint64 size = fixture.body.size();
        const QByteArray neverArrived(size / 2, 'x');
        fixture.leavePart(fixture.body.left(size / 4) + neverArrived + fixture.body.right(size / 4),
                          {{0, size / 4}, {size - size / 4, size}});
        fixture.run();
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        QCOMPARE(fixture.mirrors->sources()[1].served + fixture.mirrors->sources()[2].served, size / 2);
    }

    // Each piece is checked as it lands: the mirror that sent a damaged one is dropped at once
    // and the piece comes again from another.
    void aDamagedPieceDropsItsSender()
    {
        SegmentFixture fixture({u"altered"_s, u"good"_s}, 8 << 20);
        fixture.run(true);
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        QCOMPARE(fixture.notes, QStringList{u"%1 sent a damaged piece; going on with %2"_s.arg(
                                    fixture.name(1), fixture.name(2))});
        QVERIFY(fixture.nothingLeft());
    }

    // A part left by an earlier run is checked piece by piece: only its damaged piece is
    // fetched again, and no place is blamed for bytes it did not send, though it sent the rest
    // of that piece.
    void aDamagedHeldPieceIsFetchedAgain_data()
    {
        QTest::addColumn<qint64>("held"); // from the start; the damage lies at 3 MiB + 17
        QTest::newRow("the whole file held") << qint64(4 << 20);
        QTest::newRow("the damaged piece held in part") << qint64((3 << 20) + 100000);
    }
    void aDamagedHeldPieceIsFetchedAgain()
    {
        QFETCH(qint64, held);
        SegmentFixture fixture({u"good"_s, u"good"_s});
        const qint64 size = fixture.body.size();
        QByteArray part = fixture.body;
        part[(3 << 20) + 17] = char(part[(3 << 20) + 17] ^ 1);
        part.replace(held, size - held, QByteArray(size - held, 'x')); // never arrived
        fixture.leavePart(part, {{0, held}});
        fixture.run(true);
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        QCOMPARE(fixture.mirrors->sources()[1].served + fixture.mirrors->sources()[2].served,
                 size - held + (1 << 20));
        QCOMPARE(fixture.notes, QStringList());
    }

    // The only place sends damaged bytes: nothing is kept, whether pieces tell it or the hash.
    void aDamagedFileIsDeleted_data()
    {
        QTest::addColumn<bool>("withPieces");
        QTest::newRow("whole file") << false;
        QTest::newRow("pieces") << true;
    }
    void aDamagedFileIsDeleted()
    {
        QFETCH(bool, withPieces);
        SegmentFixture fixture({u"altered"_s});
        try {
            fixture.run(withPieces);
            QFAIL("no error");
        } catch (const FetchFailure &failure) {
            QCOMPARE(failure.kind(), FetchFailure::Kind::Damaged);
        }
        QVERIFY(fixture.nothingLeft());
        QVERIFY(!QFileInfo::exists(fixture.target));
    }

    void aCanceledDownloadLeavesNothing()
    {
        SegmentFixture fixture({u"slow"_s, u"slow"_s});
        QObject::connect(fixture.download.get(), &SegmentedDownload::progress, fixture.download.get(),
                         [&](qint64 received) {
                             if (received > 0)
                                 fixture.download->cancel();
                         });
        try {
            fixture.run();
            QFAIL("no error");
        } catch (const FetchFailure &failure) {
            QCOMPARE(failure.kind(), FetchFailure::Kind::Cancelled);
        }
        QVERIFY(fixture.nothingLeft());
    }

    // Several places serving one download are told with the total speed and the places
    // dropped; one place alone adds nothing to the status.
    void theStatusOfADownloadFromSeveralPlaces()
    {
        Mirrors mirrors(u"https://h.example.org/varn/updatevarn.cfg"_s,
                        {u"https://a.example.org/"_s, u"https://b.example.org/"_s});
        const QString url = u"https://h.example.org/varn/base.7z"_s;
        SourcesStatus shown(mirrors, url, u"Downloading Update..."_s);
        QStringList told;
        connect(&shown, &SourcesStatus::status, this, [&](const QString &text) { told.append(text); });
        shown.received(0);
        mirrors.drop(1, url, u"did not answer"_s);
        shown.received(5 << 20);
        QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), 10000);
        const QStringList lines = told.first().split(u"\r\n"_s);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], u"Downloading Update..."_s);
        QVERIFY2(QRegularExpression(u"^[0-9.,]+( of [0-9.,]+)? MB/s from 2 servers$"_s).match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], u"a.example.org did not answer; going on with h.example.org"_s);

        Mirrors alone(u"https://h.example.org/varn/updatevarn.cfg"_s, {});
        SourcesStatus quiet(alone, url, u"Downloading Update..."_s);
        bool spoke = false;
        connect(&quiet, &SourcesStatus::status, this, [&] { spoke = true; });
        quiet.received(1 << 20);
        QTest::qWait(1500);
        QVERIFY(!spoke);
    }

    // A cancel while several hosts serve leaves nothing behind: no chunk, no part.
    void cancelDuringADownloadFromSeveralHosts_data()
    {
        QTest::addColumn<bool>("throughTheStore");
        QTest::newRow("the store") << true;
        QTest::newRow("the package") << false;
    }
    void cancelDuringADownloadFromSeveralHosts()
    {
        QFETCH(bool, throughTheStore);
        MirrorFixture fixture;
        const std::optional<TreeRelease> tree =
            throughTheStore ? std::optional(fixture.store.publish(u"2.0"_s, version2())) : std::nullopt;
        fixture.server.withdraw(u"/patch.7z"_s);
        // The origin holds every chunk back: the bytes come from the mirrors.
        for (const QString &path : fixture.store.served.keys())
            if (!path.contains(u"/trees/"_s))
                fixture.server.stall(path);
        const QStringList mirrors{fixture.addMirror(u"trickle"_s), fixture.addMirror(u"trickle"_s)};
        fixture.publish(tree, mirrors);
        QObject::connect(&fixture.engine, &UpdateEngine::transferProgress, &fixture.engine,
                         [&](qint64 received) {
                             if (received > 0)
                                 fixture.engine.cancel();
                         });

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Canceled);
        QCOMPARE(fixture.game(), version1);
        QVERIFY(!QFileInfo::exists(fixture.appFolder + u"Chunks"_s));
        QCOMPARE(QDir(fixture.appFolder).entryList({u"*.part*"_s}), QStringList());
    }
};

QTEST_MAIN(TestMirrors)
#include "tst_mirrors.moc"
