/*
 * Runs a resumable download against small HTTP servers on this machine and breaks it on purpose:
 * connections cut or stalled, files swapped between attempts, damaged bytes, full disks, busy or
 * missing servers. Most tests follow one path: a server is given a file and a fault, a Fixture
 * collects what the download reports, run() blocks until the file is complete or an exception ends
 * it, and then the file, the part, its record and the requests the server saw are compared. Faults
 * that must come between two attempts are set from slots on the download's own signals, so they
 * happen while run() is still on the stack. The last test does the same through a real web server
 * and a cutting proxy.
 */
#include "core/net/HttpClient.h"
#include "core/net/PoolAnswer.h"
#include "core/net/Mirrors.h"
#include "core/net/ResumableDownload.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpProxy.h"
#include "tests/support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#ifdef Q_OS_LINUX
#include "tests/support/Mounts.h"
#endif

using namespace Qt::StringLiterals;

namespace {

// 1048576 bytes. Most breaks are placed at 4/10 of it, which integer division makes 419430, the
// number seen in the expected ranges.
constexpr int fileSize = 1 << 20;
// The double quotes belong to the value: HTTP entity tags are quoted, and the records below hold
// them that way too.
const QByteArray etag = "\"v1\"";
const QByteArray lastModified = "Tue, 15 Nov 1994 08:12:31 GMT";

// Test bytes that show a shift or a splice. The i / 251 term keeps the content from repeating
// every 256 bytes: with seed 0, byte 0 is 0 but byte 256 is 1792 + 1, which is 1 modulo 256.
// Another seed changes the byte at each position, so no stretch of one version passes for the same
// stretch of another. With the same seed a shorter pattern is a prefix of a longer one, which the
// tests that prepare a part rely on.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251 + seed);
    return bytes;
}

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened gives an empty array, just as an empty file does, so tests that
// care about the difference also ask QFile::exists().
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. A failed check in here is recorded as a test failure but returns
// from this helper alone; the calling test goes on.
void write(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// A sink of the caller's, as the installer's verifying one: a file that hashes all it holds,
// the bytes already there included.
class HashingFile : public QFile
{
public:
    // A hash cannot be taken up from a file's length, so on a resume the first resumeFrom bytes
    // are read back into it before the file is opened again for appending. With resumeFrom 0 the
    // file is truncated and the hash starts empty, which is what a download that starts over
    // needs.
    HashingFile(const QString &path, qint64 resumeFrom)
        : QFile(path)
    {
        if (resumeFrom > 0 && open(QIODevice::ReadOnly)) {
            m_hash.addData(read(resumeFrom));
            close();
        }
        open(resumeFrom > 0 ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate);
    }

    QString sha256() const { return QString::fromLatin1(m_hash.result().toHex()); }

protected:
    // Hashes the bytes QFile accepted, not those offered: after a short or failed write the hash
    // still covers no more than what was taken.
    qint64 writeData(const char *data, qint64 length) override
    {
        const qint64 written = QFile::writeData(data, length);
        if (written > 0)
            m_hash.addData(QByteArrayView(data, written));
        return written;
    }

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
};

// A disk that is full.
class FullDisk : public QIODevice
{
public:
    // The error text is set after open() because QIODevice::open() clears it. The device opens
    // without trouble and fails at the first write, so the error comes up in the middle of a
    // transfer.
    FullDisk()
    {
        open(QIODevice::WriteOnly);
        setErrorString(u"No space left on device"_s);
    }

protected:
    // Pure virtual in QIODevice, so it has to be here although the device is write-only.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// A download into a temporary folder, with what it reports.
struct Fixture
{
    // Member order matters: target, part and record are computed from dir, and download holds on
    // to client, so each must be declared after what it uses. Destruction runs the other way, so
    // the download goes before its client and the folder goes last.
    QTemporaryDir dir;
    const QString target = dir.filePath(u"varn_2.3.7z"_s);
    const QString part = PartRecord::partPath(target);
    const QString record = PartRecord::recordPath(target);
    HttpClient client;
    ResumableDownload download{client};
    QStringList retries;
    QStringList restarts;
    // The resume offset of each sink opening, in order: {0, 0} means the sink was opened afresh
    // twice, a positive number that it went on behind bytes already there.
    QList<qint64> sinksOpenedAt;

    Fixture()
    {
        // A short pause keeps the tests quick, even the one that goes through four retries. A test
        // that has to act during the pause sets a long one instead.
        download.RetryPauses = {1};
        QObject::connect(&download, &ResumableDownload::retrying, &download,
                         [this](int attempt, int attempts) {
                             // The attempt number is that of the try about to start, so the first
                             // retry reads "2 of 5".
                             retries.append(ResumableDownload::retryText(attempt, attempts));
                         });
        QObject::connect(&download, &ResumableDownload::restarting, &download,
                         [this](const QString &reason) { restarts.append(reason); });
    }

    // The hashing sink, checked against `expected`.
    void hashWhileWriting(const QString &expected)
    {
        // Factory and check belong together: the check casts the sink to HashingFile without
        // testing its type, which holds only because this factory makes each sink. Setting another
        // factory afterwards would make that cast undefined behaviour.
        download.setSinkFactory([this](const QString &path, qint64 resumeFrom) {
            sinksOpenedAt.append(resumeFrom);
            return std::make_unique<HashingFile>(path, resumeFrom);
        });
        // The check captures the hash by value, since it runs inside run(), long after the
        // reference passed to this function may have gone.
        download.setExpectedSha256(expected, [expected](QIODevice &sink) {
            return static_cast<HashingFile &>(sink).sha256() == expected;
        });
    }

    bool nothingLeft() const
    {
        return !QFile::exists(part) && !QFile::exists(record) && !QFile::exists(target);
    }
};

// Interrupts the download of `f` as the user or the program would.
using Interrupt = void (*)(Fixture &f);

// Makes `origin` fail at `path`, whose file is `body`; returns the address the manifest has it at.
using OriginFault = QString (*)(TestHttpServer &origin, const QString &path, const QByteArray &body);

} // namespace

// Lets the data tables carry function pointers as columns. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Interrupt)
Q_DECLARE_METATYPE(OriginFault)

class TestResumableDownload : public QObject
{
    Q_OBJECT

private slots:
    void brokenTransfersResume_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<bool>("stall"); // else the connection is cut
        QTest::addColumn<bool>("hashKnown");
        QTest::addColumn<QStringList>("rangesAsked"); // with each GET, in order
        QTest::addColumn<QStringList>("restarts");

        // One entry for each GET: the null string stands for a request without a Range header,
        // then the retry asks for "bytes=419430-", the first byte not yet on disk.
        const QStringList resumed{QString(), u"bytes=%1-"_s.arg(fileSize * 4 / 10)};
        QTest::newRow("cut, ETag") << etag << QByteArray() << true << false << false << resumed
                                   << QStringList();
        QTest::newRow("cut, Last-Modified") << QByteArray() << lastModified << true << false
                                            << false << resumed << QStringList();
        QTest::newRow("stalled past the read time-out")
            << etag << lastModified << true << true << false << resumed << QStringList();
        QTest::newRow("no validator, SHA-256 known") << QByteArray() << QByteArray() << true
                                                     << false << true << resumed << QStringList();
        // Without a validator nor a hash a resumed part could mix two versions of the file.
        QTest::newRow("no validator") << QByteArray() << QByteArray() << true << false << false
                                      << QStringList{QString(), QString()} << QStringList();
        // Asked, but the server answers with the whole file.
        QTest::newRow("ranges ignored")
            << etag << QByteArray() << false << false << false << resumed
            << QStringList{
                   u"The server cannot resume downloads; downloading the file again from the start."_s};
    }
    void brokenTransfersResume()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(bool, ranges);
        QFETCH(bool, stall);
        QFETCH(bool, hashKnown);
        QFETCH(QStringList, rangesAsked);
        QFETCH(QStringList, restarts);
        const QByteArray body = pattern(fileSize);
        const qint64 breakAt = fileSize * 4 / 10;
        TestHttpServer server;
        // The last two values are the offsets at which the server cuts or stalls, with -1 for not
        // at all, so each row has exactly one of the faults. The fault strikes once: the second
        // answer runs to its end, which is why a single retry is expected below.
        server.serveFile(u"/varn_2.3.7z"_s, {body, etag, lastModified, ranges, stall ? -1 : breakAt,
                                             stall ? breakAt : -1});
        Fixture f;
        // Short only where a stall is the fault: elsewhere a busy machine could pass for one.
        if (stall)
            f.client.ReadTimeout = 1000;
        if (hashKnown)
            f.download.setExpectedSha256(sha256(body));

        f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);

        QCOMPARE(contents(f.target), body);
        QVERIFY(!QFile::exists(f.part));
        QVERIFY(!QFile::exists(f.record));
        QCOMPARE(f.retries, QStringList{u"Connection lost, retrying (2 of 5)..."_s});
        QCOMPARE(f.restarts, restarts);
        // In the row where ranges are ignored there are two requests, not three: the whole file
        // that answers the range request is taken as the new start instead of being asked for
        // again.
        QCOMPARE(server.rangesAsked(u"/varn_2.3.7z"_s), rangesAsked);
    }

    // A file replaced on the server between two attempts comes anew, and the caller's sink starts
    // its hash over with it.
    void aChangedFileStartsOver()
    {
        const QByteArray first = pattern(fileSize);
        const QByteArray second = pattern(fileSize, 1);
        TestHttpServer server;
        server.serveFile(u"/varn_2.3.7z"_s, {first, etag, {}, true, fileSize * 4 / 10});
        Fixture f;
        f.hashWhileWriting(sha256(second));
        // The slot runs inside the emission of retrying(), before the second request is sent, so
        // the first attempt meets version 1 and the second version 2 without any race.
        QObject::connect(&f.download, &ResumableDownload::retrying, &f.download,
                         [&] { server.serveFile(u"/varn_2.3.7z"_s, {second, "\"v2\""}); });

        f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);

        QCOMPARE(contents(f.target), second);
        // The retry sends the old tag in If-Range. As it no longer matches "v2", the server
        // answers with the whole file instead of a part, and that is how the change is noticed.
        QCOMPARE(server.lastHeader(u"/varn_2.3.7z"_s, u"If-Range"_s), QString::fromLatin1(etag));
        QCOMPARE(f.restarts,
                 QStringList{u"The file on the server has changed; downloading it again from the start."_s});
        // The second opening is at 0, not at 419430: a hash that had kept the first version's
        // bytes could not match the new file.
        QCOMPARE(f.sinksOpenedAt, (QList<qint64>{0, 0}));
    }

    // Without validators only the hash tells a spliced file: it starts over once.
    void aSpliceWithoutValidatorsIsCaughtByTheHash()
    {
        const QByteArray first = pattern(fileSize);
        const QByteArray second = pattern(fileSize, 1);
        TestHttpServer server;
        server.serveFile(u"/varn_2.3.7z"_s, {first, {}, {}, true, fileSize * 4 / 10});
        Fixture f;
        f.download.setExpectedSha256(sha256(second));
        // The new file has no tag either, so the server has no reason to refuse the range. The
        // part becomes 419430 bytes of the first version followed by the rest of the second, which
        // has the right length and the wrong hash.
        QObject::connect(&f.download, &ResumableDownload::retrying, &f.download,
                         [&] { server.serveFile(u"/varn_2.3.7z"_s, {second}); });

        f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);

        QCOMPARE(contents(f.target), second);
        QCOMPARE(f.restarts,
                 QStringList{u"The resumed file does not match its checksum; downloading it again from the start."_s});
    }

    // A lone server's wrong file may have been altered on the way: it is fetched once more.
    void aWrongFileIsDeleted()
    {
        TestHttpServer server;
        server.serveFile(u"/varn_2.3.7z"_s, {pattern(fileSize), etag});
        Fixture f;
        f.download.setExpectedSha256(sha256("another file"));
        try {
            f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);
            QFAIL("no error");
        } catch (const Exception &error) {
            QCOMPARE(error.message(), ResumableDownload::damagedText());
        }
        QVERIFY(f.nothingLeft());
        // One restart and two requests: the first mismatch fetches the file again, the second one
        // ends the download with the error and deletes everything.
        QCOMPARE(f.restarts,
                 QStringList{u"The downloaded file does not match its checksum; downloading it again."_s});
        QCOMPARE(server.requests(), (QStringList{u"GET /varn_2.3.7z"_s, u"GET /varn_2.3.7z"_s}));
    }

    void aPartOfAnotherFileIsDeletedFirst_data()
    {
        QTest::addColumn<QString>("recordText"); // "{url}": the URL
        QTest::addColumn<bool>("hashKnown");
        QTest::newRow("another URL") << u"Url=http://127.0.0.1:1/varn_2.2.7z\nETag=\"v1\"\n"_s
                                     << false;
        // URL and ETag both fit here, so the differing hash alone must be enough to reject the
        // part.
        QTest::newRow("another SHA-256") << u"Url={url}\nETag=\"v1\"\nSha256=00ff\n"_s << true;
        // Without a record nothing tells which file the part came from, so it may not be resumed.
        QTest::newRow("no record") << QString() << false;
    }
    void aPartOfAnotherFileIsDeletedFirst()
    {
        QFETCH(QString, recordText);
        QFETCH(bool, hashKnown);
        const QByteArray body = pattern(fileSize);
        TestHttpServer server;
        server.serveFile(u"/varn_2.3.7z"_s, {body, etag});
        const QString url = server.url(u"/varn_2.3.7z"_s);
        Fixture f;
        // These bytes are no prefix of the body. Were the part kept, the request would ask for
        // "bytes=1000-" and the result would differ from the body.
        write(f.part, QByteArray(1000, 'x'));
        if (!recordText.isEmpty())
            write(f.record, QString(recordText).replace(u"{url}"_s, url).toUtf8());
        if (hashKnown)
            f.download.setExpectedSha256(sha256(body));

        f.download.run(url, f.target);

        QCOMPARE(contents(f.target), body);
        QCOMPARE(server.lastHeader(u"/varn_2.3.7z"_s, u"Range"_s), QString());
    }

    // Cancelled by the user, a download leaves nothing; stopped by the program closing, it goes
    // on at the next start.
    void cancelDeletesThePartAndItsRecord_data()
    {
        QTest::addColumn<bool>("duringPause"); // else during the transfer
        QTest::addColumn<Interrupt>("interrupt");
        QTest::addColumn<bool>("kept"); // the part and its record, for the next start
        // Declared with the column's type, which turns the lambda into a plain function pointer. A
        // row given the lambda itself would not fit the column.
        const Interrupt cancel = [](Fixture &f) { f.download.cancel(); };
        const Interrupt stop = [](Fixture &f) { f.download.stop(); };
        QTest::newRow("during the transfer") << false << cancel << false;
        // Disconnecting the client under a running download counts as the user's cancel: the part
        // is deleted, unlike after stop().
        QTest::newRow("the client's Disconnect()")
            << false << Interrupt([](Fixture &f) { f.client.Disconnect(); }) << false;
        QTest::newRow("during the pause before a retry") << true << cancel << false;
        QTest::newRow("stopped during the transfer") << false << stop << true;
        QTest::newRow("stopped during the pause") << true << stop << true;
    }
    void cancelDeletesThePartAndItsRecord()
    {
        QFETCH(bool, duringPause);
        QFETCH(Interrupt, interrupt);
        QFETCH(bool, kept);
        TestHttpServer server;
        const qint64 breakAt = fileSize * 4 / 10;
        // For an interrupt during the pause the connection is cut, which leads to a retry. For one
        // during the transfer it stalls at the same offset, so the file cannot be finished before
        // the interrupt comes.
        server.serveFile(u"/varn_2.3.7z"_s, {pattern(fileSize), etag, {}, true,
                                             duringPause ? breakAt : -1, duringPause ? -1 : breakAt});
        Fixture f;
        // Far longer than the 50 ms after which the interrupt fires, so that it is sure to fall
        // inside the pause.
        f.download.RetryPauses = {20000};
        const auto cancel = [&] { interrupt(f); };
        if (duringPause) {
            // The timer lets the slot return first: the interrupt then comes from the event loop
            // while the download is waiting, not from within the retrying() signal.
            QObject::connect(&f.download, &ResumableDownload::retrying, &f.download,
                             [&] { QTimer::singleShot(50, &f.download, cancel); });
        } else {
            // The exact comparison works because the server sends breakAt bytes and then nothing:
            // whatever the size of the pieces, the count comes to rest on that value.
            QObject::connect(&f.client, &HttpClient::work, &f.download, [&](qint64 reached) {
                if (reached == breakAt)
                    cancel();
            });
        }
        try {
            f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            // Cancelling and stopping throw the same kind with the same text; what differs is
            // whether the part and its record remain.
            QCOMPARE(error.kind(), FetchFailure::Kind::Cancelled);
            QCOMPARE(error.message(), u"Disconnected."_s);
        }
        QCOMPARE(QFile::exists(f.part), kept);
        // A kept part must hold all 419430 bytes that arrived, since the next start resumes from
        // its length. For a deleted one contents() gives the empty array.
        QCOMPARE(contents(f.part), kept ? pattern(fileSize).left(breakAt) : QByteArray());
        QCOMPARE(QFile::exists(f.record), kept);
        QVERIFY(!QFile::exists(f.target));
    }

    // As when the program is closed after the network gave up, and started again.
    void aFailedDownloadIsResumedByTheNextRun()
    {
        const QByteArray body = pattern(fileSize);
        // Five attempts of 104857 bytes reach 524285, about half the file, so the download runs
        // out of attempts before it could complete.
        const qint64 cut = fileSize / 10;
        TestHttpServer server;
        const QString url = server.url(u"/varn_2.3.7z"_s);
        const TestHttpServer::File cutting{body, etag, {}, true, cut};
        server.serveFile(u"/varn_2.3.7z"_s, cutting);
        QString target;
        // Declared outside the inner block, so the part and its record outlive the first Fixture,
        // whose own folder is removed with it.
        QTemporaryDir dir;
        {
            Fixture f;
            target = dir.filePath(u"varn_2.3.7z"_s);
            // A fault strikes once for each serveFile() call, so it is set again before each new
            // attempt. The offset counts the bytes of one answer, not the position in the file:
            // each attempt adds another 104857 bytes to the part.
            QObject::connect(&f.download, &ResumableDownload::retrying, &f.download,
                             [&] { server.serveFile(u"/varn_2.3.7z"_s, cutting); });
            try {
                f.download.run(url, target);
                QFAIL("no error");
            } catch (const FetchFailure &error) {
                QCOMPARE(error.kind(), FetchFailure::Kind::Closed);
            }
            QCOMPARE(f.retries, (QStringList{u"Connection lost, retrying (2 of 5)..."_s,
                                             u"Connection lost, retrying (3 of 5)..."_s,
                                             u"Connection lost, retrying (4 of 5)..."_s,
                                             u"Connection lost, retrying (5 of 5)..."_s}));
        }
        const QString part = PartRecord::partPath(target);
        QCOMPARE(contents(part), body.left(5 * cut));
        // No Sha256 line, because this run was given no hash. The run below does have one and
        // still resumes: a hash missing from the record does not reject the part, a different one
        // does.
        QCOMPARE(contents(PartRecord::recordPath(target)),
                 "Url=" + url.toUtf8() + "\nETag=\"v1\"\nSize=" + QByteArray::number(fileSize) + '\n');

        server.serveFile(u"/varn_2.3.7z"_s, {body, etag});
        Fixture again;
        again.hashWhileWriting(sha256(body));
        again.download.run(url, target);
        QCOMPARE(contents(target), body);
        // The new sink opens at 524285 and takes the bytes already on disk into its hash first;
        // without them the check of the finished file would fail.
        QCOMPARE(again.sinksOpenedAt, QList<qint64>{5 * cut});
        // The server's list spans both runs: no range at first, then 104857, 209714, 314571 and
        // 419428 from the retries, and 524285 from the second run.
        QStringList rangesAsked{QString()};
        for (int attempt = 1; attempt <= 5; ++attempt)
            rangesAsked.append(u"bytes=%1-"_s.arg(attempt * cut));
        QCOMPARE(server.rangesAsked(u"/varn_2.3.7z"_s), rangesAsked);
    }

    // The origin fails in one way or another; a mirror with other validators has the file.
    void failsOverToAMirror_data()
    {
        QTest::addColumn<OriginFault>("fault");
        QTest::addColumn<QString>("note"); // after the origin's name
        QTest::addColumn<QStringList>("mirrorRanges");
        QTest::addColumn<qint64>("servedByOrigin");
        QTest::addColumn<qint64>("servedByMirror");
        const qint64 cut = fileSize * 4 / 10;
        // The conversion to OriginFault and the ll suffix give each value the exact type of its
        // column; Qt Test refuses a row whose types differ. This fault leaves the origin server
        // unused and returns an address where nothing listens.
        QTest::newRow("no answer") << OriginFault([](TestHttpServer &, const QString &, const QByteArray &) {
            return u"http://127.0.0.1:%1"_s.arg(TestHttpServer::closedPort());
        }) << u"did not answer"_s << QStringList{QString()} << 0ll << qint64(fileSize);
        QTest::newRow("404") << OriginFault([](TestHttpServer &origin, const QString &path, const QByteArray &) {
            origin.respondWithStatus(path, 404);
            return origin.url({});
        }) << u"answered HTTP/1.1 404 Not Found"_s << QStringList{QString()} << 0ll << qint64(fileSize);
        QTest::newRow("503") << OriginFault([](TestHttpServer &origin, const QString &path, const QByteArray &) {
            origin.respondWithStatus(path, 503);
            return origin.url({});
        }) << u"answered HTTP/1.1 503 Service Unavailable"_s << QStringList{QString()} << 0ll << qint64(fileSize);
        // The mirror is asked only for what the origin did not send. Its ETag differs, but the
        // known hash vouches for a file joined from two servers.
        QTest::newRow("cut, resumed elsewhere")
            << OriginFault([](TestHttpServer &origin, const QString &path, const QByteArray &body) {
                   origin.serveFile(path, {body, etag, {}, true, fileSize * 4 / 10});
                   return origin.url({});
               })
            << u"closed the connection"_s << QStringList{u"bytes=%1-"_s.arg(cut)} << cut << qint64(fileSize) - cut;
        // Four bytes are replaced by four others, so the length stays right and only the hash can
        // tell. Nothing of that file is kept: the mirror sends it all, and both servers are
        // counted with the full size.
        QTest::newRow("altered bytes")
            << OriginFault([](TestHttpServer &origin, const QString &path, const QByteArray &body) {
                   origin.serveFile(path, {QByteArray(body).replace(1000, 4, "EVIL"), etag});
                   return origin.url({});
               })
            << u"sent a damaged file"_s << QStringList{QString()} << qint64(fileSize) << qint64(fileSize);
    }
    void failsOverToAMirror()
    {
        QFETCH(OriginFault, fault);
        QFETCH(QString, note);
        QFETCH(QStringList, mirrorRanges);
        QFETCH(qint64, servedByOrigin);
        QFETCH(qint64, servedByMirror);
        const QByteArray body = pattern(fileSize);
        TestHttpServer origin;
        TestHttpServer mirror;
        const QString path = u"/varn_2.3.7z"_s;
        // The fault has to be set up first, since it also decides the address from which the
        // mirrors and the download's URL are built.
        const QString originUrl = fault(origin, path, body);
        mirror.serveFile(path, {body, "\"mirror\""});
        Mirrors mirrors(originUrl + u"/updatevarn.cfg"_s, {mirror.url(u"/"_s)});
        QStringList notes;
        connect(&mirrors, &Mirrors::note, this, [&](const QString &text) { notes.append(text); });
        Fixture f;
        f.download.setMirrors(&mirrors);
        f.hashWhileWriting(sha256(body));

        f.download.run(originUrl + path, f.target);

        QCOMPARE(contents(f.target), body);
        QVERIFY(!QFile::exists(f.part) && !QFile::exists(f.record));
        const QString originName = QUrl(originUrl).authority();
        QCOMPARE(notes, QStringList{u"%1 %2; going on with %3"_s.arg(originName, note,
                                                                     QUrl(mirror.url({})).authority())});
        // Going on at another server is not a retry: it is told by the mirrors' note and not by
        // retrying().
        QCOMPARE(f.retries, QStringList());
        QCOMPARE(mirror.rangesAsked(path), mirrorRanges);
        // Another server's validators would make it answer with the whole file.
        QCOMPARE(mirror.lastHeader(path, u"If-Range"_s), QString());
        // Source 0 is the manifest's own server, the mirrors follow in the order given. The counts
        // are bytes received, whether or not they ended up in the file.
        QCOMPARE(mirrors.sources()[0].served, servedByOrigin);
        QCOMPARE(mirrors.sources()[1].served, servedByMirror);
        QCOMPARE(mirrors.sources()[0].failure, note);
    }

    // Only a file whose hash is known may come from a shared cache between.
    void cachesMayAnswerOnlyForAKnownHash_data()
    {
        QTest::addColumn<bool>("hashKnown");
        QTest::addColumn<QString>("cacheControl");
        QTest::newRow("hash known: any cache may answer") << true << QString();
        QTest::newRow("no hash: the server's own answer") << false << u"no-cache"_s;
    }
    void cachesMayAnswerOnlyForAKnownHash()
    {
        QFETCH(bool, hashKnown);
        QFETCH(QString, cacheControl);
        TestHttpServer server;
        const QByteArray body = pattern(fileSize);
        server.serveFile(u"/varn_2.3.7z"_s, {body, etag});
        Fixture f;
        if (hashKnown)
            f.download.setExpectedSha256(sha256(body));
        f.download.run(server.url(u"/varn_2.3.7z"_s), f.target);
        QCOMPARE(contents(f.target), body);
        QCOMPARE(server.lastHeader(u"/varn_2.3.7z"_s, u"Cache-Control"_s), cacheControl);
        QCOMPARE(server.lastHeader(u"/varn_2.3.7z"_s, u"Pragma"_s), cacheControl);
    }

    // A damaged file may be a cache's copy: it is asked for again past the caches.
    void aDamagedFileIsAskedAgainPastTheCaches()
    {
        TestHttpServer server;
        const QString path = u"/varn_2.3.7z"_s;
        server.serveFile(path, {pattern(fileSize, 1), etag});
        Fixture f;
        QStringList asked;
        // When restarting() is emitted the second request has not gone out yet, so the last header
        // the server knows is still the first request's. That one is expected to be empty, and the
        // one read after run() to be "no-cache".
        QObject::connect(&f.download, &ResumableDownload::restarting, &f.download,
                         [&] { asked.append(server.lastHeader(path, u"Cache-Control"_s)); });
        f.download.setExpectedSha256(sha256(pattern(fileSize)));
        QVERIFY_THROWS_EXCEPTION(FetchFailure, f.download.run(server.url(path), f.target));
        // The first request, then the one past the caches.
        QCOMPARE(asked, QStringList{QString()});
        QCOMPARE(server.rangesAsked(path).size(), 2);
        QCOMPARE(server.lastHeader(path, u"Cache-Control"_s), u"no-cache"_s);
        QVERIFY(f.nothingLeft());
    }

    // A server under load answers 503 and says when to come back: the download waits as told,
    // without spending its attempts, and goes on.
    void aBusyServerIsWaitedFor()
    {
        TestHttpServer server;
        const QByteArray body = pattern(fileSize);
        const QString path = u"/varn_2.3.7z"_s;
        server.serveFile(path, {.body = body, .etag = etag, .busyAnswers = 3, .retryAfter = "1"});
        Fixture f;
        // With a single attempt allowed, a busy answer counted as a failed attempt would end the
        // download at the first 503.
        f.download.Attempts = 1;
        QStringList waits;
        QObject::connect(&f.download, &ResumableDownload::waiting, &f.download,
                         [&](const QString &text) { waits.append(text); });
        QElapsedTimer clock;
        clock.start();
        f.download.run(server.url(path), f.target);
        QCOMPARE(contents(f.target), body);
        // Three busy answers and then the file.
        QCOMPARE(server.rangesAsked(path).size(), 4);
        QCOMPARE(waits.size(), 3);
        // Retry-After asks for one second, but the wait may be somewhat longer, so two wordings
        // are accepted. The lower bound is checked by the clock: three waits of at least 1000 ms
        // make 3000.
        for (const QString &wait : std::as_const(waits))
            QVERIFY2(wait == PoolAnswer::busyText(1000) || wait == PoolAnswer::busyText(1500), qPrintable(wait));
        QVERIFY(f.retries.isEmpty());
        // Never sooner than it was told.
        QVERIFY(clock.elapsed() >= 3000);
    }

    // The last place left is treated as a lone server is: its errors are the download's.
    void theLastMirrorFailsAsALoneServer()
    {
        TestHttpServer origin;
        TestHttpServer mirror;
        const QString path = u"/varn_2.3.7z"_s;
        origin.respondWithStatus(path, 404);
        mirror.respondWithStatus(path, 404);
        Mirrors mirrors(origin.url(u"/updatevarn.cfg"_s), {mirror.url(u"/"_s)});
        Fixture f;
        f.download.setMirrors(&mirrors);
        // A part and a matching record are put in place so that the test also shows them deleted
        // when the last place answers 404.
        write(f.part, pattern(1000));
        write(f.record, "Url=" + origin.url(path).toUtf8() + "\nETag=\"v1\"\n");
        QVERIFY_THROWS_EXCEPTION(FetchFailure, f.download.run(origin.url(path), f.target));
        QCOMPARE(origin.rangesAsked(path).size(), 1);
        QCOMPARE(mirror.rangesAsked(path).size(), 1);
        QVERIFY(f.nothingLeft());
        // The origin was dropped, with its reason noted. The mirror was the last place left, so it
        // is not dropped and its error is thrown by run() instead.
        QVERIFY(!mirrors.sources()[0].failure.isEmpty());
        QVERIFY(mirrors.sources()[1].failure.isEmpty());
    }

    // Only files under the manifest's folder lie on the mirrors.
    void addressesOnTheMirrors()
    {
        // The third mirror is the manifest's own folder, which is already source 0. It is not
        // listed twice, so three sources remain and not four.
        Mirrors mirrors(u"https://updates.example.com/varn/updatevarn.cfg"_s,
                        {u"https://a.example.org/v/"_s, u"http://cdn.example.net:8080/"_s,
                         u"https://updates.example.com/varn/"_s});
        QCOMPARE(mirrors.sources().size(), 3);
        const QString package = u"https://updates.example.com/varn/store/chunks/ab/ab.zst"_s;
        QCOMPARE(mirrors.usableFor(package), (QList<int>{0, 1, 2}));
        QCOMPARE(mirrors.address(0, package), package);
        // The path below the manifest's folder, "store/chunks/ab/ab.zst", is appended to the
        // mirror's folder; the "varn/" before it is not carried over.
        QCOMPARE(mirrors.address(1, package), u"https://a.example.org/v/store/chunks/ab/ab.zst"_s);
        QCOMPARE(mirrors.address(2, package), u"http://cdn.example.net:8080/store/chunks/ab/ab.zst"_s);
        QCOMPARE(mirrors.sources()[2].name, u"cdn.example.net:8080"_s);
        const QString elsewhere = u"https://files.example.com/varn/patch.7z"_s;
        QCOMPARE(mirrors.usableFor(elsewhere), QList<int>{0});
        QCOMPARE(mirrors.address(1, elsewhere), elsewhere);
        // drop() returns the place to go on with, or -1 when there is none for that address. A
        // file outside the manifest's folder has the origin alone, so nothing can take over.
        QCOMPARE(mirrors.drop(0, elsewhere, u"did not answer"_s), -1);
        QCOMPARE(mirrors.drop(0, package, u"did not answer"_s), 1);
        QCOMPARE(mirrors.usableFor(package), (QList<int>{1, 2}));
        // The origin still serves what only it has.
        QCOMPARE(mirrors.usableFor(elsewhere), QList<int>{0});
    }

    void otherFailuresEndAtOnce_data()
    {
        QTest::addColumn<int>("status"); // 0: the file is served, the disk is full
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("partKept");
        QTest::addColumn<bool>("realDisk"); // else a device that refuses every write
        // For 404 and 410 the server no longer has the file, so the part is useless and is
        // deleted. A 500 or a full disk may pass, so the part and its record stay for a later run.
        QTest::newRow("404") << 404 << u"HTTP/1.1 404 Not Found"_s << false << false;
        QTest::newRow("410") << 410 << u"HTTP/1.1 410 Gone"_s << false << false;
        QTest::newRow("500") << 500 << u"HTTP/1.1 500 Internal Server Error"_s << true << false;
        QTest::newRow("disk full") << 0 << u"No space left on device"_s << true << false;
        // The write that meets the end of the room is cut short, with no error of its own.
        QTest::newRow("a disk that fills") << 0 << u"No space left on device"_s << true << true;
    }
    void otherFailuresEndAtOnce()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, partKept);
        QFETCH(bool, realDisk);
        TestHttpServer server;
        if (status == 0)
            server.serveFile(u"/varn_2.3.7z"_s, {pattern(fileSize), etag});
        else
            server.respondWithStatus(u"/varn_2.3.7z"_s, status);
        const QString url = server.url(u"/varn_2.3.7z"_s);
        Fixture f;
#ifdef Q_OS_LINUX
        // Declared after the Fixture, so it is destroyed before the temporary folder it lies on is
        // removed.
        std::optional<SmallDisk> disk;
        if (realDisk) {
            // The disk has room for 262144 bytes, a quarter of the file. It must be mounted before
            // the part and the record are written: mounting over the folder later would hide them.
            disk.emplace(f.dir.path(), fileSize / 4);
            if (!disk->mounted())
                QSKIP("mounting a small tmpfs needs root");
        }
#else
        if (realDisk)
            QSKIP("a small tmpfs is Linux's");
#endif
        write(f.part, pattern(1000));
        write(f.record, "Url=" + url.toUtf8() + "\nETag=\"v1\"\n");
        // On the small disk the download's own sink is used, since the point there is how it deals
        // with a write cut short.
        if (!realDisk)
            f.download.setSinkFactory([](const QString &, qint64) { return std::make_unique<FullDisk>(); });
        try {
            f.download.run(url, f.target);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QVERIFY(!error.isTransient());
            QCOMPARE(error.message(), message);
        }
        // A single request: none of these failures is tried again.
        QCOMPARE(server.requests(), QStringList{u"GET /varn_2.3.7z"_s});
        QVERIFY(f.retries.isEmpty());
        QCOMPARE(QFile::exists(f.part), partKept);
        QCOMPARE(QFile::exists(f.record), partKept);
    }

    // A part as long as the file (the program ended before renaming it) is finished by the
    // server's 416; a longer one starts over.
    void nothingLeftToSend_data()
    {
        QTest::addColumn<int>("partSize");
        QTest::addColumn<QStringList>("restarts");
        QTest::addColumn<QStringList>("rangesAsked");
        // A range that begins at 1048576 lies just past the last byte, so the server answers 416.
        // The length agrees with the part's, and the download ends without a second request.
        QTest::newRow("part complete") << fileSize << QStringList()
                                       << QStringList{u"bytes=%1-"_s.arg(fileSize)};
        // The part is 1048586 bytes long, more than the server has, so it cannot belong to this
        // file: it is dropped and the second request goes without a range.
        QTest::newRow("part too long")
            << fileSize + 10
            << QStringList{
                   u"The server cannot resume this download; downloading the file again from the start."_s}
            << QStringList{u"bytes=%1-"_s.arg(fileSize + 10), QString()};
    }
    void nothingLeftToSend()
    {
        QFETCH(int, partSize);
        QFETCH(QStringList, restarts);
        QFETCH(QStringList, rangesAsked);
        const QByteArray body = pattern(fileSize);
        TestHttpServer server;
        server.serveFile(u"/varn_2.3.7z"_s, {body, etag});
        const QString url = server.url(u"/varn_2.3.7z"_s);
        Fixture f;
        f.hashWhileWriting(sha256(body));
        // For the complete row this equals the body, so the finished part also passes the hash
        // check.
        write(f.part, pattern(partSize));
        write(f.record, "Url=" + url.toUtf8() + "\nETag=\"v1\"\n");

        f.download.run(url, f.target);

        QCOMPARE(contents(f.target), body);
        QCOMPARE(f.restarts, restarts);
        QCOMPARE(server.rangesAsked(u"/varn_2.3.7z"_s), rangesAsked);
    }

    // A real web server, the connection cut on the way by a proxy between client and server.
    void resumesFromNginx()
    {
        if (!NginxServer::installed())
            QSKIP("nginx is not installed (/usr/sbin/nginx, Debian package nginx-light)");
        NginxServer nginx;
        QVERIFY2(nginx.start(), qPrintable(nginx.error()));
        const QByteArray body = pattern(4 * fileSize, 3);
        write(nginx.root() + u"/varn_2.3.7z"_s, body);
        TestHttpProxy proxy;
        // The cut comes after 1572864 of the file's 4194304 bytes, so the first answer breaks well
        // inside it. What the test checks is the status of each answer, not the exact offset of
        // the resume.
        proxy.cutNextResponse(fileSize * 3 / 2);
        // Has to stay alive until run() returns, as the proxy setting is tied to this object.
        const SystemProxy systemProxy(proxy);
        const QString url = u"http://varn.test:%1/varn_2.3.7z"_s.arg(nginx.port());

        Fixture f;
        QList<int> statuses;
        // The status is taken when the body begins: 200 for the first answer and 206 for the
        // second, which shows that nginx accepted the range and did not send the file anew.
        QObject::connect(&f.client, &HttpClient::workBegin, &f.client,
                         [&] { statuses.append(f.client.Response().status); });
        f.download.run(url, f.target);

        QVERIFY(contents(f.target) == body);
        QCOMPARE(statuses, (QList<int>{200, 206}));
        // Both requests are listed with the full URL, the form used towards a proxy, so neither
        // attempt went around it.
        QCOMPARE(proxy.requests(), (QStringList{u"GET "_s + url, u"GET "_s + url}));
        QCOMPARE(f.retries, QStringList{u"Connection lost, retrying (2 of 5)..."_s});
    }
};

// Starts the tests with a QCoreApplication: timers and sockets get their event loop and no display
// is needed. The include after it is required because a class with Q_OBJECT is defined in this
// source file itself.
QTEST_GUILESS_MAIN(TestResumableDownload)
#include "tst_resumabledownload.moc"
