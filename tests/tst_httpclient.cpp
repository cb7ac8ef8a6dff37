/*
 * Drives HttpClient against small local servers and checks the bytes in the sink, the progress
 * signals, the headers on the wire and the kind and wording of each failure. Get and its relatives
 * block their caller while an event loop delivers signals and timers, so the tests arrange
 * handlers, limits and sinks before the call and check them after it. Plain HTTP cases use an
 * in-process server; HTTP/2 and certificates need nginx and are skipped without it. The test that
 * quits the application has to stay last.
 */
#include "core/net/HttpClient.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpProxy.h"
#include "tests/support/TestHttpServer.h"

#include <QBuffer>
#include <QSslConfiguration>
#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

// Gives a body in which lost, repeated or shifted blocks show. The factor 7 alone would repeat
// after 256 bytes; the added i / 251 breaks that cycle, so byte 0 is 0 but byte 256 is 1792 + 1,
// which leaves 1. The int product limits the size to about 306 million bytes.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

// A file on a disk the system holds back: its writes wait until the disk is freed, or fail
// after a few seconds. Counts what it has written.
class HeldDisk : public QIODevice
{
public:
    HeldDisk() { open(QIODevice::WriteOnly); }
    void free()
    {
        {
            // The flag is set under the mutex, so a writer cannot test it, miss the change and
            // then sleep through the notification. The lock is released before notifying, which
            // lets a woken writer go on at once.
            std::lock_guard lock(m_mutex);
            m_free = true;
        }
        m_changed.notify_all();
    }
    QByteArray data() const
    {
        std::lock_guard lock(m_mutex);
        return m_data;
    }
    qint64 written() const
    {
        std::lock_guard lock(m_mutex);
        return m_data.size();
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Blocks the calling thread, so free() has to come from another one. If both ran on the same
    // thread, the wait would last its five seconds and the write would fail.
    qint64 writeData(const char *data, qint64 size) override
    {
        std::unique_lock lock(m_mutex);
        // wait_for returns the predicate's value: true as soon as the disk is free, without any
        // waiting for later writes, and false when the time runs out. The -1 then tells the caller
        // that the write failed.
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_free; })) {
            setErrorString(u"held for good"_s);
            return -1;
        }
        m_data.append(data, size);
        return size;
    }

private:
    // Mutable so that the const readers data() and written() can lock it while a write on another
    // thread appends.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_free = false;
    QByteArray m_data;
};

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void getWritesTheBodyAndReportsItsProgress()
    {
        TestHttpServer server;
        const QByteArray body = pattern(300 * 1024);
        server.serve(u"/package.7z"_s, body);

        HttpClient client;
        // The handlers only collect values, because a failing QCOMPARE inside a lambda would leave
        // the lambda and not the test.
        QList<qint64> begins, works;
        int ends = 0;
        connect(&client, &HttpClient::workBegin, this, [&](qint64 size) { begins.append(size); });
        connect(&client, &HttpClient::work, this, [&](qint64 received) { works.append(received); });
        connect(&client, &HttpClient::workEnd, this, [&] { ++ends; });

        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        client.Get(server.url(u"/package.7z"_s), sink);

        QCOMPARE(sink.data(), body);
        QCOMPARE(client.ContentLength(), body.size());
        // One begin, carrying the announced length of 307200 bytes, is matched by one end. The
        // steps between them may repeat a value but must not fall, and the last one equals the
        // full length.
        QCOMPARE(begins, QList<qint64>{body.size()});
        QVERIFY(!works.isEmpty());
        QVERIFY(std::is_sorted(works.begin(), works.end()));
        QCOMPARE(works.last(), body.size());
        QCOMPARE(ends, 1);
        QCOMPARE(server.lastHeader(u"/package.7z"_s, u"Accept"_s),
                 u"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"_s);
        QCOMPARE(server.lastHeader(u"/package.7z"_s, u"User-Agent"_s),
                 u"Mozilla/3.0 (compatible; Indy Library)"_s);
    }

    void headTellsTheAnnouncedLength_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::addColumn<qint64>("length");
        QTest::newRow("Content-Length") << true << qint64(12945);
        // Without the header the length is -1, which keeps an unknown length apart from an empty
        // file of length 0.
        QTest::newRow("no Content-Length") << false << qint64(-1);
    }
    void headTellsTheAnnouncedLength()
    {
        QFETCH(bool, announced);
        QFETCH(qint64, length);
        TestHttpServer server;
        if (announced)
            server.serve(u"/fix.7z"_s, pattern(12945));
        else
            server.serveWithoutLength(u"/fix.7z"_s, pattern(12945));

        HttpClient client;
        int progress = 0;
        connect(&client, &HttpClient::work, this, [&] { ++progress; });
        client.Head(server.url(u"/fix.7z"_s));
        QCOMPARE(client.ContentLength(), length);
        QCOMPARE(progress, 0);
        // One HEAD and nothing more: an unknown length must not lead to a GET that fetches the
        // body just to measure it.
        QCOMPARE(server.requests(), QStringList{u"HEAD /fix.7z"_s});
    }

    void redirectsAreFollowedAndCookiesKept()
    {
        TestHttpServer server;
        server.redirect(u"/old.cfg"_s, u"/new.cfg"_s);
        server.serve(u"/new.cfg"_s, "VersionFix=2.2\r\n");
        server.cookieCheck(u"/login"_s, u"/private"_s);

        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        client.Get(server.url(u"/old.cfg"_s), sink);
        QCOMPARE(sink.data(), "VersionFix=2.2\r\n"_ba);

        QBuffer ignored;
        ignored.open(QIODevice::WriteOnly);
        // No comparison follows these two calls: they pass by not throwing. Both use the same
        // client, since a cookie received by the first has to be there for the second.
        client.Get(server.url(u"/login"_s), ignored);
        client.Head(server.url(u"/private"_s));
    }

    void failuresAreTold_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<FetchFailure::Kind>("failure");
        QTest::addColumn<QString>("message");
        using Kind = FetchFailure::Kind;
        QTest::newRow("error status") << u"/missing.cfg"_s << Kind::Status
                                      << u"HTTP/1.1 404 Not Found"_s;
        // The empty path stands for a port on which nothing listens; the test builds that address
        // itself, as the server has no path for it.
        QTest::newRow("refused") << QString() << Kind::NoAnswer << u"Connection refused"_s;
        QTest::newRow("closed by the server") << u"/short"_s << Kind::Closed
                                              << u"Connection Closed Gracefully."_s;
        QTest::newRow("no data for the read time-out") << u"/stall"_s << Kind::TimedOut
                                                       << u"Read timed out."_s;
        QTest::newRow("redirect loop") << u"/loop"_s << Kind::Other
                                       << u"The server sent too many redirects."_s;
        // The figures in the message come from the limits set in the test: 1024 bytes a second are
        // told as 1 KB/s and 3000 ms as 3 s.
        QTest::newRow("slower than the minimum speed")
            << u"/crawl"_s << Kind::TooSlow
            << u"The connection is too slow: less than 1 KB/s over 3 s."_s;
    }
    void failuresAreTold()
    {
        QFETCH(QString, path);
        QFETCH(FetchFailure::Kind, failure);
        QFETCH(QString, message);
        TestHttpServer server;
        server.closeEarly(u"/short"_s, 100000, 1000);
        server.stall(u"/stall"_s);
        server.redirect(u"/loop"_s, server.url(u"/loop"_s));
        // At this pace about 1500 bytes arrive in the window of 3 s, where 3072 are asked for. The
        // pauses of 100 ms stay far below the read time-out of 1000 ms, so the speed limit ends
        // this transfer.
        server.trickle(u"/crawl"_s, pattern(100000), 50, 100); // 500 bytes a second

        HttpClient client;
        // The read time-out lies well above the crawl's pauses, which a busy machine stretches,
        // and well below the speed's window, so each fault is told as itself.
        client.ReadTimeout = 1000;
        client.MinimumSpeed = 1024;
        client.MinimumSpeedWindow = 3000;
        int begins = 0, ends = 0;
        connect(&client, &HttpClient::workBegin, this, [&] { ++begins; });
        connect(&client, &HttpClient::workEnd, this, [&] { ++ends; });
        const QString url = path.isEmpty()
                                ? u"http://127.0.0.1:%1/x"_s.arg(TestHttpServer::closedPort())
                                : server.url(path);
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(url, sink);
            // QFAIL returns from the slot, so the checks after the catch are reached only when a
            // FetchFailure was thrown.
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), failure);
            QCOMPARE(error.message(), message);
        }
        // Holds for a failure before the body, where both may be 0, and for one in the middle of
        // it. A window that locked its controls on workBegin can rely on a matching workEnd.
        QCOMPARE(begins, ends);
    }

    // An error status's page is not the file: nothing of it reaches the sink.
    void anErrorPageIsNoBody()
    {
        TestHttpServer server;
        server.serveErrorPage(u"/missing.cfg"_s, 404, "<html><body>Not Found</body></html>");
        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(server.url(u"/missing.cfg"_s), sink);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), FetchFailure::Kind::Status);
        }
        // A caller that writes straight to a file would otherwise keep the HTML page as if it were
        // the package.
        QVERIFY(sink.data().isEmpty());
    }

    // A host under load says when to come back: the failure keeps it for the pool.
    void aBusyAnswerKeepsItsRetryAfter_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<qint64>("retryAfterMs");
        QTest::addColumn<bool>("busy");
        // The header counts seconds and the failure milliseconds, so 7 becomes 7000. Busy needs
        // both a fitting status and a readable wait: the 503 with words has no wait, told as -1,
        // and the 500 has one but is not busy. A wait of 0 is valid and must not be mistaken for a
        // missing one.
        QTest::newRow("503 with seconds") << 503 << QByteArray("7") << qint64(7000) << true;
        QTest::newRow("429 with seconds") << 429 << QByteArray("0") << qint64(0) << true;
        QTest::newRow("503 with words") << 503 << QByteArray("later") << qint64(-1) << false;
        QTest::newRow("500 with seconds") << 500 << QByteArray("7") << qint64(7000) << false;
    }
    void aBusyAnswerKeepsItsRetryAfter()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(qint64, retryAfterMs);
        QFETCH(bool, busy);
        TestHttpServer server;
        server.respondWithStatus(u"/busy"_s, status, {{"Retry-After", retryAfter}});
        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(server.url(u"/busy"_s), sink);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.status(), status);
            QCOMPARE(error.retryAfterMs(), retryAfterMs);
            QCOMPARE(error.isBusy(), busy);
        }
    }

    // What a shared cache between may answer is said on the wire: a fresh request asks every
    // cache to go to the host, old HTTP/1.0 ones included; one for a file a hash fixes does not.
    void freshRequestsForbidCaches_data()
    {
        QTest::addColumn<FetchRequest::Caching>("caching");
        QTest::addColumn<QString>("cacheControl");
        QTest::newRow("fresh") << FetchRequest::Caching::Fresh << u"no-cache"_s;
        // For a shared request the expected value is empty, which stands for a header that was not
        // sent.
        QTest::newRow("shared") << FetchRequest::Caching::Shared << QString();
    }
    void freshRequestsForbidCaches()
    {
        QFETCH(FetchRequest::Caching, caching);
        QFETCH(QString, cacheControl);
        TestHttpServer server;
        server.serve(u"/f"_s, "body");
        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        client.Get(server.url(u"/f"_s), sink, caching);
        QCOMPARE(server.lastHeader(u"/f"_s, u"Cache-Control"_s), cacheControl);
        QCOMPARE(server.lastHeader(u"/f"_s, u"Pragma"_s), cacheControl);
        // Ranged requests go through a separate method, so the caching choice is checked there
        // again. Offset 0 with no validator asks for the file from its start.
        client.GetRange(server.url(u"/f"_s), 0, {}, [&](const HttpResponse &) -> QIODevice & { return sink; }, caching);
        QCOMPARE(server.lastHeader(u"/f"_s, u"Cache-Control"_s), cacheControl);
    }

    // Over https a real host answers with HTTP/2, where one connection carries every request:
    // the time-outs watch each transfer all the same.
    void failuresOverHttp2_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<FetchFailure::Kind>("failure");
        QTest::addColumn<QString>("message");
        // HTTP/2 has no reason phrase, so the message ends at the number, unlike "HTTP/1.1 404 Not
        // Found".
        QTest::newRow("error status") << u"/missing.7z"_s << FetchFailure::Kind::Status << u"HTTP/2 404"_s;
        QTest::newRow("slower than the minimum speed")
            << u"/large.7z"_s << FetchFailure::Kind::TooSlow
            << u"The connection is too slow: less than 1 KB/s over 2 s."_s;
    }
    void failuresOverHttp2()
    {
        QFETCH(QString, path);
        QFETCH(FetchFailure::Kind, failure);
        QFETCH(QString, message);
        if (!NginxServer::installed())
            QSKIP("nginx is not installed (/usr/sbin/nginx, Debian package nginx-light)");
        NginxServer nginx;
        NginxServer::Settings settings;
        settings.https = true;
        // Below the client's minimum of 1024 bytes a second, so large.7z runs into the speed
        // limit: about 1000 bytes come in the window of 2 s, where 2048 are needed.
        settings.bytesPerSecond = 500;
        QVERIFY2(nginx.start(settings), qPrintable(nginx.error()));
        // The file is put into the folder of the running server. No missing.7z is made, so the
        // other row gets its 404.
        QFile large(nginx.root() + u"/large.7z"_s);
        QVERIFY(large.open(QIODevice::WriteOnly));
        large.write(pattern(100000));
        large.close();

        HttpClient client;
        client.MinimumSpeed = 1024;
        client.MinimumSpeedWindow = 2000;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(nginx.url(path), sink);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), failure);
            QCOMPARE(error.message(), message);
        }
        // nginx is a separate process and may log the request a little after the client has its
        // answer, so the check waits for the entry. The logged protocol then proves that HTTP/2
        // was really agreed on and the test did not fall back to HTTP/1.1.
        QTRY_VERIFY(!nginx.requests().isEmpty());
        QCOMPARE(nginx.requests().first(), u"HTTP/2.0 GET "_s + path);
    }

    // Qt tells only of a failed handshake; the person reads that the certificate is not trusted,
    // and the system's reason.
    void anUntrustedCertificateIsNamed()
    {
        if (!NginxServer::installed())
            QSKIP("nginx is not installed (/usr/sbin/nginx, Debian package nginx-light)");
        NginxServer nginx;
        NginxServer::Settings settings;
        settings.https = true;
        QVERIFY2(nginx.start(settings), qPrintable(nginx.error()));
        // The system's authorities alone, without the one made for the tests.
        const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        QSslConfiguration untrusting = trusting;
        untrusting.setCaCertificates(QSslConfiguration::systemCaCertificates());
        QSslConfiguration::setDefaultConfiguration(untrusting);
        // The default configuration belongs to the whole process, and a failed check returns
        // early, so a guard puts it back on each way out. It refers to trusting, which is declared
        // earlier and therefore outlives it.
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trusting); });

        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(nginx.url(u"/updatevarn.cfg"_s), sink);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), FetchFailure::Kind::Other);
            QVERIFY2(error.message().startsWith(u"The server's certificate is not trusted: the issuer certificate"_s),
                     qPrintable(error.message()));
        }
        // The handshake fails before any HTTP is sent, so the server must have no request to show.
        QVERIFY(nginx.requests().isEmpty());
    }

    void rangeRequestsTellHowTheServerAnswered_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("validator");
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<int>("answer");
        QTest::addColumn<qint64>("bodyStart"); // where the written body starts; -1: none written
        const QString etag = u"\"v7\""_s;
        using Answer = HttpClient::RangeAnswer;
        // The server holds 10000 bytes with the ETag "v7". Offset 4000 with that tag continues at
        // byte 4000; the older tag "v6", or a server that ignores ranges, brings the whole file,
        // and what the caller already has must be overwritten from 0.
        QTest::newRow("resume accepted") << qint64(4000) << etag << true << int(Answer::Continued)
                                         << qint64(4000);
        QTest::newRow("by Last-Modified") << qint64(4000) << u"Tue, 15 Nov 1994 08:12:31 GMT"_s
                                          << true << int(Answer::Continued) << qint64(4000);
        QTest::newRow("from the start") << qint64(0) << etag << true << int(Answer::WholeFile)
                                        << qint64(0);
        QTest::newRow("file changed") << qint64(4000) << u"\"v6\""_s << true
                                      << int(Answer::WholeFile) << qint64(0);
        QTest::newRow("ranges ignored") << qint64(4000) << etag << false << int(Answer::WholeFile)
                                        << qint64(0);
        // The offset equals the file's length, so no byte is left to send. This is an answer and
        // not a failure, and no sink is asked for.
        QTest::newRow("nothing left") << qint64(10000) << etag << true
                                      << int(Answer::NotSatisfiable) << qint64(-1);
    }
    void rangeRequestsTellHowTheServerAnswered()
    {
        QFETCH(qint64, offset);
        QFETCH(QString, validator);
        QFETCH(bool, ranges);
        QFETCH(int, answer);
        QFETCH(qint64, bodyStart);
        TestHttpServer server;
        const QByteArray body = pattern(10000);
        server.serveFile(u"/fix.7z"_s,
                         {body, "\"v7\"", "Tue, 15 Nov 1994 08:12:31 GMT", ranges});

        HttpClient client;
        QList<qint64> begins, works;
        connect(&client, &HttpClient::workBegin, this, [&](qint64 size) { begins.append(size); });
        connect(&client, &HttpClient::work, this, [&](qint64 reached) { works.append(reached); });
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        int chosen = 0;
        // The sink is supplied by a callback that gets the response, so a caller can decide
        // between appending and starting afresh once the answer is known. Counting the calls shows
        // that the choice is made once, or not at all when there is no body.
        const HttpClient::RangeAnswer answered = client.GetRange(
            server.url(u"/fix.7z"_s), offset, validator, [&](const HttpResponse &) -> QIODevice & {
                ++chosen;
                return sink;
            });

        QCOMPARE(int(answered), answer);
        QCOMPARE(client.Response().etag, u"\"v7\""_s);
        QCOMPARE(client.Response().lastModified, u"Tue, 15 Nov 1994 08:12:31 GMT"_s);
        // The total is the length of the file, not of the body: with offset 4000 the body has 6000
        // bytes, but the total stays 10000.
        QCOMPARE(client.Response().totalLength, body.size());
        // At offset 0 neither Range nor If-Range may be sent. If-Range makes the server check the
        // validator itself and answer with the whole file when it no longer matches.
        QCOMPARE(server.lastHeader(u"/fix.7z"_s, u"Range"_s),
                 offset > 0 ? u"bytes=%1-"_s.arg(offset) : QString());
        QCOMPARE(server.lastHeader(u"/fix.7z"_s, u"If-Range"_s), offset > 0 ? validator : QString());
        // Offsets count bytes of the file as stored; a compressed transfer would make them point
        // elsewhere.
        QCOMPARE(server.lastHeader(u"/fix.7z"_s, u"Accept-Encoding"_s), u"identity"_s);
        if (bodyStart < 0) {
            QCOMPARE(chosen, 0);
            QVERIFY(begins.isEmpty());
            return;
        }
        // The progress counts the whole file, from where the body starts in it.
        QCOMPARE(chosen, 1);
        QCOMPARE(sink.data(), body.mid(bodyStart));
        QCOMPARE(begins, QList<qint64>{body.size()});
        // When resuming at 4000 the first step already lies above 4000 and the last is 10000, so a
        // progress bar goes on from where it stood.
        QVERIFY(works.first() > bodyStart);
        QCOMPARE(works.last(), body.size());
    }

    void rangesNameAStrongValidator_data()
    {
        QTest::addColumn<QString>("etag");
        QTest::addColumn<QString>("lastModified");
        QTest::addColumn<QString>("validator");
        const QString date = u"Tue, 15 Nov 1994 08:12:31 GMT"_s;
        QTest::newRow("ETag first") << u"\"a1\""_s << date << u"\"a1\""_s;
        // If-Range demands a strong comparison, which a tag starting with W/ cannot give. The date
        // takes its place, and without a date the validator is empty, so there is nothing to tie a
        // resumed part to the file.
        QTest::newRow("weak ETag") << u"W/\"a1\""_s << date << date;
        QTest::newRow("weak ETag alone") << u"W/\"a1\""_s << QString() << QString();
        QTest::newRow("neither") << QString() << QString() << QString();
    }
    void rangesNameAStrongValidator()
    {
        QFETCH(QString, etag);
        QFETCH(QString, lastModified);
        QFETCH(QString, validator);
        HttpResponse response;
        response.etag = etag;
        response.lastModified = lastModified;
        QCOMPARE(response.validator(), validator);
    }

    // Qt never sends loopback addresses through a proxy: the server is named by a host only the
    // proxy knows, so the body can only have come through it.
    void requestsGoThroughTheSystemProxy()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows takes the system's proxy from its Internet settings, not from http_proxy");
#endif
        TestHttpServer server;
        server.serve(u"/fix.7z"_s, pattern(5000));
        TestHttpProxy proxy;
        const SystemProxy systemProxy(proxy);
        // Keeps the port of the real server but swaps its loopback address for the made-up host
        // name.
        const QString url = u"http://varn.test:%1/fix.7z"_s.arg(QUrl(server.url({})).port());

        HttpClient client;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        client.Get(url, sink);
        QCOMPARE(sink.data(), pattern(5000));
        // A proxy is sent the full address in the request line, while the server behind it sees
        // the bare path. Both logs together show the way the request took.
        QCOMPARE(proxy.requests(), QStringList{u"GET "_s + url});
        QCOMPARE(server.requests(), QStringList{u"GET /fix.7z"_s});
    }

    // The window goes on while the disk holds the body back, and the progress counts only
    // what has been written.
    void aHeldDiskHoldsTheNetworkNotTheWindow()
    {
        TestHttpServer server;
        // 24 MB gives the network far more to deliver than a few writes take, so much of the body
        // is still outstanding while the disk is held.
        const QByteArray body = pattern(24 * 1024 * 1024);
        server.serve(u"/base.7z"_s, body);
        HttpClient client;
        HeldDisk disk;
        bool aheadOfTheDisk = false;
        // Each step is compared with what the disk holds at that moment, and one overrun is
        // remembered to the end. Looking at the final values alone would miss it, since both then
        // equal the body's length.
        connect(&client, &HttpClient::work, this, [&](qint64 received) {
            aheadOfTheDisk = aheadOfTheDisk || received > disk.written();
        });
        int ticks = 0;
        QTimer ticker;
        // Ticks arrive only while the event loop runs inside Get. The 20th, after 100 ms or more,
        // frees the disk, so the transfer can finish only if writing does not block that loop;
        // otherwise the held write would fail after its five seconds.
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (++ticks == 20)
                disk.free();
        });
        ticker.start(5);
        client.Get(server.url(u"/base.7z"_s), disk);
        QVERIFY(ticks >= 20);
        QVERIFY(!aheadOfTheDisk);
        QCOMPARE(disk.data(), body);
    }

    void disconnectEndsTheRunningTransfer()
    {
        TestHttpServer server;
        server.trickle(u"/slow.7z"_s, pattern(4 * 1024 * 1024), 16 * 1024, 50);
        HttpClient client;
        // Cancels from within a progress signal, while Get is still on the stack. The body is sent
        // in 256 pieces with 50 ms between them, about 13 s in all, so the first signal comes long
        // before its end.
        connect(&client, &HttpClient::work, &client, &HttpClient::Disconnect);
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        try {
            client.Get(server.url(u"/slow.7z"_s), sink);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), FetchFailure::Kind::Cancelled);
            QCOMPARE(error.message(), u"Disconnected."_s);
        }
        QVERIFY(sink.data().size() < 4 * 1024 * 1024);
    }

    void unwritableSinkEndsTheTransfer()
    {
        TestHttpServer server;
        server.serve(u"/fix.7z"_s, pattern(1000));
        HttpClient client;
        QBuffer readOnly;
        // A device opened for reading refuses the write. The fault lies on this side of the
        // connection, so it has to be told as Local and not as a lost connection that might be
        // worth another try.
        readOnly.open(QIODevice::ReadOnly);
        try {
            client.Get(server.url(u"/fix.7z"_s), readOnly);
            QFAIL("no error");
        } catch (const FetchFailure &error) {
            QCOMPARE(error.kind(), FetchFailure::Kind::Local);
        }
    }

    // Last: once the application has been told to quit, every later local loop returns at once.
    void quittingTheApplicationEndsTheTransfer()
    {
        TestHttpServer server;
        server.trickle(u"/slow.7z"_s, pattern(4 * 1024 * 1024), 16 * 1024, 50);
        HttpClient client;
        connect(&client, &HttpClient::work, qApp, &QCoreApplication::quit);
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        bool ended = false;
        // Queued before exec() so that Get runs inside the application's main loop, as it does in
        // the window, and quit() reaches both loops. The exception is caught in the lambda because
        // it must not pass through Qt's event loop; any other kind of failure leaves ended false.
        QTimer::singleShot(0, this, [&] {
            try {
                client.Get(server.url(u"/slow.7z"_s), sink);
            } catch (const FetchFailure &error) {
                ended = error.kind() == FetchFailure::Kind::Quitting;
            }
        });
        QCoreApplication::exec();
        QVERIFY(ended);
        QVERIFY(sink.data().size() < 4 * 1024 * 1024);
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
