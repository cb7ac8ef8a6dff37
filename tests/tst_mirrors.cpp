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

// How a mirror serves: whether anything listens, which files it holds (by their path on the
// server), what it does to their bytes, and its rate per request (0: as fast as it can).
struct Serving
{
    bool listens = true;
    bool (*holds)(const QString &path) = [](const QString &) { return true; };
    void (*alter)(const QString &path, QByteArray &bytes) = [](const QString &, QByteArray &) {};
    int bytesPerSecond = 0;
};

bool isTree(const QString &path)
{
    return path.contains(u"/trees/"_s);
}

// Mirrors of a release, its package and its store.
namespace ReleaseMirror {
const Serving good;
const Serving dead{.listens = false};
// The package and every chunk answer 404.
const Serving missing{.holds = isTree};
// Every file with other bytes at the same length.
const Serving altered{.alter = [](const QString &path, QByteArray &bytes) {
    if (!isTree(path))
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
}};
// The package alone, with a byte changed in every megabyte.
const Serving alteredPackage{.alter = [](const QString &path, QByteArray &bytes) {
    if (path == u"/patch.7z"_s)
        alterEveryMegabyte(bytes);
}};
// Its headers alone take seconds.
const Serving slow{.bytesPerSecond = 20};
const Serving trickle{.bytesPerSecond = 2000};
} // namespace ReleaseMirror

// Mirrors of one large file.
namespace FileMirror {
const Serving good;
const Serving dead{.listens = false};
const Serving missing{.holds = [](const QString &) { return false; }};
const Serving altered{.alter = [](const QString &, QByteArray &bytes) { alterEveryMegabyte(bytes); }};
const Serving slow{.bytesPerSecond = 16 << 10};
} // namespace FileMirror

// What one mirror served, beside what the other places did.
enum class Share { Some, Nothing, Little, Any };

bool isShare(Share share, qint64 served, qint64 byOthers)
{
    switch (share) {
    case Share::Some:
        return served > 0;
    case Share::Nothing:
        return served == 0;
    case Share::Little: // a mirror held to a trickle, dropped before it sent much
        return served * 4 < byOthers;
    case Share::Any:
        return true;
    }
    return false;
}

// The piece list a manifest names for `package`: none, its own, or another file's, by which good
// pieces would look damaged.
using PieceListFor = QByteArray (*)(const QByteArray &package);

QByteArray pieceListOf(const QByteArray &bytes)
{
    QBuffer file;
    file.setData(bytes);
    file.open(QIODevice::ReadOnly);
    return PieceListFormat::write(*PieceListFormat::ofFile(file));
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

    // A mirror of what the test server serves (the package and the store), serving as told.
    QString addMirror(const Serving &serving)
    {
        if (!serving.listens)
            return u"http://127.0.0.1:%1/"_s.arg(TestHttpServer::closedPort());
        auto mirror = std::make_unique<NginxServer>();
        QMap<QString, QByteArray> files = store.served;
        files.insert(u"/patch.7z"_s, package);
        if (!pieces.isEmpty())
            files.insert(u"/patch.7z.pieces"_s, pieces);
        for (auto file = files.begin(); file != files.end(); ++file) {
            if (!serving.holds(file.key()))
                continue;
            QByteArray bytes = file.value();
            serving.alter(file.key(), bytes);
            const QString path = mirror->root() + file.key();
            QDir().mkpath(QFileInfo(path).path());
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                QTest::qFail("cannot write the mirror's files", __FILE__, __LINE__);
        }
        NginxServer::Settings settings = served;
        settings.bytesPerSecond = serving.bytesPerSecond;
        if (!mirror->start(settings))
            QTest::qFail(qPrintable(mirror->error()), __FILE__, __LINE__);
        const QString folder = mirror->url(u"/"_s);
        mirrors.push_back(std::move(mirror));
        return folder;
    }

    // Publishes 2.0, with a large map, as a store on one good mirror over https alone, which
    // serves the file index and the store's files; with `packBytes`, its chunks in packs too.
    struct Hosted
    {
        Files files;
        TreeRelease tree; // as the manifest names it
    };
    Hosted publishOnOneHttpsHost(qint64 packBytes = 0)
    {
        served.https = true;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        TreeRelease tree = store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s}, {}, packBytes);
        const QString host = addMirror(ReleaseMirror::good);
        tree.index = host + QUrl(tree.index).path().mid(1);
        tree.store = host + u"store/"_s;
        publish(tree);
        return {files, tree};
    }

    // The notes that the first place failing as `failure` leaves for `next`; none for no failure.
    static QStringList notesOf(const QString &place, const QString &failure, const QString &next)
    {
        if (failure.isEmpty())
            return {};
        return {u"%1 %2; going on with %3"_s.arg(nameOf(place), failure, nameOf(next))};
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
    explicit SegmentFixture(const QList<Serving> &servings, int size = 4 << 20)
        : body(noise(size, 7))
    {
        origin.serve(u"/updatevarn.cfg"_s, "");
        QStringList folders;
        for (const Serving &serving : servings) {
            if (!serving.listens) {
                folders.append(u"http://127.0.0.1:%1/"_s.arg(TestHttpServer::closedPort()));
                continue;
            }
            auto mirror = std::make_unique<NginxServer>();
            const QString path = u"/varn_2.3.7z"_s;
            QByteArray bytes = body;
            serving.alter(path, bytes);
            QDir().mkpath(mirror->root());
            if (serving.holds(path)) {
                QFile out(mirror->root() + path);
                if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                    QTest::qFail("cannot write the mirror's file", __FILE__, __LINE__);
            }
            NginxServer::Settings settings;
            settings.bytesPerSecond = serving.bytesPerSecond;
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

Q_DECLARE_METATYPE(Serving)
Q_DECLARE_METATYPE(QList<Serving>)
Q_DECLARE_METATYPE(Share)
Q_DECLARE_METATYPE(PieceListFor)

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
        QTest::addColumn<QList<Serving>>("servings");
        QTest::addColumn<QStringList>("failures"); // of the origin, then of each mirror before the last
        QTest::addColumn<bool>("https");
        using namespace ReleaseMirror;
        const QString notFound = u"answered HTTP/1.1 404 Not Found"_s;
        QTest::newRow("one good mirror") << QList<Serving>{good} << QStringList{notFound} << false;
        QTest::newRow("one good mirror over https") << QList<Serving>{good} << QStringList{notFound} << true;
        QTest::newRow("a dead mirror first")
            << QList<Serving>{dead, good} << QStringList{notFound, u"did not answer"_s} << false;
        QTest::newRow("a mirror without the file first")
            << QList<Serving>{missing, good} << QStringList{notFound, notFound} << false;
        QTest::newRow("altered bytes at the right length first")
            << QList<Serving>{altered, good} << QStringList{notFound, u"sent a damaged file"_s} << false;
        QTest::newRow("altered bytes over https first")
            << QList<Serving>{altered, good} << QStringList{notFound, u"sent a damaged file"_s} << true;
    }
    void packageFromTheMirrors()
    {
        QFETCH(QList<Serving>, servings);
        QFETCH(QStringList, failures);
        QFETCH(bool, https);
        MirrorFixture fixture;
        fixture.served.https = https;
        QStringList folders;
        for (const Serving &serving : servings)
            folders.append(fixture.addMirror(serving));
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
        const QStringList folders{fixture.addMirror(ReleaseMirror::good), fixture.addMirror(ReleaseMirror::good)};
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
        QTest::addColumn<PieceListFor>("pieceList"); // the one the manifest names
        QTest::addColumn<QString>("liarDid");
        QTest::newRow("piece list") << PieceListFor(pieceListOf) << u"sent a damaged piece"_s;
        QTest::newRow("no piece list") << PieceListFor([](const QByteArray &) { return QByteArray(); })
                                       << u"sent a damaged file"_s;
        // Good pieces would look damaged: the list is not used.
        QTest::newRow("the piece list of another file")
            << PieceListFor([](const QByteArray &package) { return pieceListOf(package + "and more"); })
            << u"sent a damaged file"_s;
    }
    void aLyingMirrorOfALargePackage()
    {
        QFETCH(PieceListFor, pieceList);
        QFETCH(QString, liarDid);
        MirrorFixture fixture;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(24 << 20, 5);
        fixture.package = sevenZipPackage(files);
        fixture.pieces = pieceList(fixture.package);
        fixture.server.withdraw(u"/patch.7z"_s);
        const QString liar = fixture.addMirror(ReleaseMirror::alteredPackage);
        const QString good = fixture.addMirror(ReleaseMirror::good);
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
        QTest::addColumn<Serving>("serving"); // of the first of two mirrors
        QTest::addColumn<QString>("failure");
        QTest::addColumn<Share>("share"); // the first mirror's
        QTest::addColumn<bool>("https"); // of the mirrors
        using namespace ReleaseMirror;
        QTest::newRow("both good") << good << QString() << Share::Some << false;
        QTest::newRow("both good over https") << good << QString() << Share::Some << true;
        QTest::newRow("a dead mirror") << dead << u"did not answer"_s << Share::Nothing << false;
        QTest::newRow("a mirror without the chunks")
            << missing << u"answered HTTP/1.1 404 Not Found"_s << Share::Nothing << false;
        QTest::newRow("a mirror without the chunks over https")
            << missing << u"answered HTTP/2 404"_s << Share::Nothing << true;
        QTest::newRow("altered chunks") << altered << u"sent a damaged chunk"_s << Share::Any << false;
        QTest::newRow("altered chunks over https") << altered << u"sent a damaged chunk"_s << Share::Any << true;
        QTest::newRow("a slow mirror") << slow << u"is too slow"_s << Share::Little << false;
        QTest::newRow("a slow mirror over https") << slow << u"is too slow"_s << Share::Little << true;
    }
    void storeFromTheMirrors()
    {
        QFETCH(Serving, serving);
        QFETCH(QString, failure);
        QFETCH(Share, share);
        QFETCH(bool, https);
        MirrorFixture fixture;
        fixture.served.https = https;
        const TreeRelease tree =
            fixture.store.publish(u"2.0"_s, version2(), {u"varngame/old/dropped.txt"_s});
        const QString first = fixture.addMirror(serving);
        const QString second = fixture.addMirror(ReleaseMirror::good);
        fixture.publish(tree, {first, second});

        const InstallReport report = fixture.update();

        QCOMPARE(report.result, InstallReport::Result::Installed);
        QCOMPARE(fixture.game(), version2());
        QVERIFY(!fixture.packageFetched());
        QCOMPARE(fixture.notes, MirrorFixture::notesOf(first, failure, fixture.server.url(u"/"_s)));
        const qint64 origin = fixture.servedBy(report, fixture.server.url(u"/"_s));
        const qint64 fromFirst = fixture.servedBy(report, first);
        const qint64 fromSecond = fixture.servedBy(report, second);
        QVERIFY2(origin > 0 && fromSecond > 0, qPrintable(u"%1 %2"_s.arg(origin).arg(fromSecond)));
        QVERIFY2(isShare(share, fromFirst, origin + fromSecond),
                 qPrintable(u"%1 of %2"_s.arg(fromFirst).arg(origin + fromFirst + fromSecond)));
        fixture.verifyProtocol();
    }

    // A fresh installation takes the store's packs from every host at once, over HTTP/2; a host
    // that serves them altered is dropped, and its packs come from the others.
    void packsFromTheMirrors_data()
    {
        QTest::addColumn<Serving>("serving"); // of the first of two mirrors
        QTest::addColumn<QString>("failure");
        QTest::addColumn<Share>("share"); // the first mirror's
        QTest::newRow("both good") << ReleaseMirror::good << QString() << Share::Some;
        QTest::newRow("altered packs") << ReleaseMirror::altered << u"sent a damaged pack"_s << Share::Any;
    }
    void packsFromTheMirrors()
    {
        QFETCH(Serving, serving);
        QFETCH(QString, failure);
        QFETCH(Share, share);
        MirrorFixture fixture;
        fixture.served.https = true;
        Files files = version2();
        files[u"varngame/maps/large.bsp"_s] = noise(160000, 9);
        const TreeRelease tree = fixture.store.publish(u"2.0"_s, files, {u"varngame/old/dropped.txt"_s}, {}, 16384);
        const QString first = fixture.addMirror(serving);
        const QString second = fixture.addMirror(ReleaseMirror::good);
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
        QVERIFY(isShare(share, fixture.servedBy(report, first), fixture.servedBy(report, second)));
        QCOMPARE(fixture.notes, MirrorFixture::notesOf(first, failure, fixture.server.url(u"/"_s)));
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
        fixture.served.requestsPerConnection = 10;
        const Files files = fixture.publishOnOneHttpsHost().files;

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
        fixture.served.requestsPerConnection = requestsPerConnection;
        const Files files = fixture.publishOnOneHttpsHost().files;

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
        const auto [files, tree] = fixture.publishOnOneHttpsHost(16384);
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
        SegmentFixture fixture({FileMirror::good, FileMirror::good, FileMirror::good});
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
        QTest::addColumn<Serving>("serving");
        QTest::addColumn<QString>("failure");
        QTest::newRow("dead") << FileMirror::dead << u"did not answer"_s;
        QTest::newRow("without the file") << FileMirror::missing << u"answered HTTP/1.1 404 Not Found"_s;
    }
    void segmentsPassOverAFailingMirror()
    {
        QFETCH(Serving, serving);
        QFETCH(QString, failure);
        SegmentFixture fixture({serving, FileMirror::good});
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
        SegmentFixture fixture({FileMirror::slow, FileMirror::good}, 4 << 20);
        fixture.run();
        QCOMPARE(WindowFixture::readFile(fixture.target), fixture.body);
        const qint64 slow = fixture.mirrors->sources()[1].served;
        QVERIFY2(slow * 4 < fixture.body.size(), qPrintable(QString::number(slow)));
    }

    void resumesWhatAnEarlierRunLeft()
    {
        SegmentFixture fixture({FileMirror::good, FileMirror::good});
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
        SegmentFixture fixture({FileMirror::altered, FileMirror::good}, 8 << 20);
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
        SegmentFixture fixture({FileMirror::good, FileMirror::good});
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
        SegmentFixture fixture({FileMirror::altered});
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
        SegmentFixture fixture({FileMirror::slow, FileMirror::slow});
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
        const QStringList mirrors{fixture.addMirror(ReleaseMirror::trickle), fixture.addMirror(ReleaseMirror::trickle)};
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
