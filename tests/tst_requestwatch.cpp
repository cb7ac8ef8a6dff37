#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/PoolAnswer.h"
#include "core/net/RangeReply.h"
#include "core/net/RequestWatch.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

constexpr RequestWatch::Timing timing{30000, 2000};

struct Work
{
    int attempt = 1;
    SourcePool::Next answer = {};
    int name = 0;
};

} // namespace

// The watch over a loop's requests, the reader of range replies and the pool's answers carried
// out, each through tables and a clock of the test's own: no network.
class TestRequestWatch : public QObject
{
    Q_OBJECT

private slots:
    // One place answered request 1 (or did not), and request 2 was made at 0 and never sent; a
    // request 3 may be under way on another connection.
    void aRequestNeverSentIsLost_data()
    {
        QTest::addColumn<bool>("answeredBefore");
        QTest::addColumn<bool>("http2");
        QTest::addColumn<bool>("anotherUnderWay");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<bool>("lost");
        QTest::newRow("HTTP/2, at the tail: lost") << true << true << false << false << qint64(2000) << true;
        QTest::newRow("HTTP/2, later ones go on: lost") << true << true << true << false << qint64(2000) << true;
        QTest::newRow("HTTP/2, not yet") << true << true << false << false << qint64(1999) << false;
        QTest::newRow("sent: only the read time-out ends it") << true << true << false << true << qint64(60000) << false;
        QTest::newRow("HTTP/1.1, waits its turn behind one under way") << true << false << true << false << qint64(60000) << false;
        QTest::newRow("HTTP/1.1, nothing under way: lost") << true << false << false << false << qint64(2000) << true;
        QTest::newRow("no answer yet: a slow first connection") << false << true << false << false << qint64(20000) << false;
    }
    void aRequestNeverSentIsLost()
    {
        QFETCH(bool, answeredBefore);
        QFETCH(bool, http2);
        QFETCH(bool, anotherUnderWay);
        QFETCH(bool, sent);
        QFETCH(qint64, nowMs);
        QFETCH(bool, lost);
        RequestWatch watch(timing);
        watch.made(1, 0, 0);
        if (answeredBefore)
            watch.answered(1, http2, 0);
        watch.ended(1);
        watch.made(2, 0, 0);
        if (sent)
            watch.sent(2);
        if (anotherUnderWay) {
            watch.made(3, 0, 0);
            watch.sent(3);
        }

        QCOMPARE(watch.takeLost(nowMs), lost ? QList<quint64>{2} : QList<quint64>{});
    }

    // Told once: a lost request is watched no more, and its place is idle once it was the last.
    void aLostRequestIsToldOnce()
    {
        RequestWatch watch(timing);
        watch.made(1, 0, 0);
        watch.answered(1, true, 0);
        watch.ended(1);
        watch.made(2, 0, 0);
        QCOMPARE(watch.takeLost(2000), QList<quint64>{2});
        QCOMPARE(watch.takeLost(12000), QList<quint64>{});
        QCOMPARE(watch.busy(), QList<int>{});
    }

    // A place's requests brought bytes last at `progressMs` (or never, from 0).
    void aPlaceThatBringsNothingStalls_data()
    {
        QTest::addColumn<qint64>("progressMs");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<qint64>("silentMs");
        using Told = QList<std::pair<int, int>>;
        QTest::addColumn<Told>("told"); // to the user: place, whole seconds
        QTest::newRow("nothing since asked") << qint64(-1) << qint64(30000) << true << qint64(30000) << Told{{4, 30}};
        QTest::newRow("bytes a while ago") << qint64(10000) << qint64(39999) << false << qint64(29999) << Told{{4, 29}};
        QTest::newRow("silent long enough to tell") << qint64(10000) << qint64(15000) << false << qint64(5000) << Told{{4, 5}};
        QTest::newRow("bytes just now") << qint64(29000) << qint64(30000) << false << qint64(1000) << Told{};
    }
    void aPlaceThatBringsNothingStalls()
    {
        QFETCH(qint64, progressMs);
        QFETCH(qint64, nowMs);
        QFETCH(bool, stalled);
        QFETCH(qint64, silentMs);
        using Told = QList<std::pair<int, int>>;
        QFETCH(Told, told);
        RequestWatch watch(timing);
        watch.made(1, 4, 0);
        watch.sent(1);
        if (progressMs >= 0)
            watch.brought(4, progressMs);

        QCOMPARE(watch.stalled(nowMs), stalled ? QList<int>{4} : QList<int>{});
        QCOMPARE(watch.silentMs(4, nowMs), silentMs);
        QCOMPARE(watch.silences(nowMs), told);
        QCOMPARE(watch.busy(), QList<int>{4});
    }

    // A place without requests is neither stalled nor silent, however long ago it sent: its
    // silence counts from the request that gives it work again.
    void anIdlePlaceIsNeverSilent()
    {
        RequestWatch watch(timing);
        watch.made(1, 0, 0);
        watch.ended(1);
        QCOMPARE(watch.stalled(90000), QList<int>{});
        QCOMPARE(watch.silentMs(0, 90000), qint64(0));
        watch.made(2, 0, 90000);
        QCOMPARE(watch.silentMs(0, 91000), qint64(1000));
        QCOMPARE(watch.stalled(119999), QList<int>{});
        QCOMPARE(watch.stalled(120000), QList<int>{0});
    }

    void rangeReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("askedFrom");
        QTest::addColumn<RangeReply::Body>("body");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("bringsAsked");
        using Body = RangeReply::Body;
        QTest::newRow("the part asked") << 206 << QByteArray("bytes 100-199/1000") << qint64(100) << Body::Part << qint64(1000) << true;
        QTest::newRow("another part") << 206 << QByteArray("bytes 0-199/1000") << qint64(100) << Body::Part << qint64(1000) << false;
        QTest::newRow("a part without its first byte") << 206 << QByteArray("bytes */1000") << qint64(0) << Body::Part << qint64(1000) << false;
        QTest::newRow("the whole file, asked from 0") << 200 << QByteArray() << qint64(0) << Body::Whole << qint64(1000) << true;
        QTest::newRow("the whole file, asked from 100") << 200 << QByteArray() << qint64(100) << Body::Whole << qint64(1000) << false;
        QTest::newRow("416 names the size") << 416 << QByteArray("bytes */1000") << qint64(1000) << Body::None << qint64(1000) << false;
        QTest::newRow("an error page") << 404 << QByteArray() << qint64(0) << Body::None << qint64(1000) << false;
    }
    void rangeReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, askedFrom);
        QFETCH(RangeReply::Body, body);
        QFETCH(qint64, total);
        QFETCH(bool, bringsAsked);
        const RangeReply reply = RangeReply::read(status, contentRange, 1000);
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.total, total);
        QCOMPARE(reply.bringsFrom(askedFrom), bringsAsked);
    }

    // A switch withdraws the dropped place's other requests and puts the work first, as the same
    // attempt; the next place is in the answer the work carries.
    void aSwitchWithdrawsAndGoesOnAtOnce()
    {
        Mirrors places(u"http://h0/v/updatevarn.cfg"_s, {u"http://h1/v/"_s});
        SourcePool pool(places, u"http://h0/v/p.7z"_s, {});
        QObject context;
        PoolWork<Work> work(&context, [] {});
        work.waiting().push_back({1, {}, 7});
        QList<int> withdrawn;
        QVERIFY(work.failed(pool, 0, FetchFailure(FetchFailure::Kind::NoAnswer, u"why"_s), {1, {}, 3},
                            [&](int place) { withdrawn.append(place); }));
        QCOMPARE(withdrawn, QList<int>{0});
        QCOMPARE(work.waiting().front().name, 3);
        QCOMPARE(work.waiting().front().attempt, 1);
        QCOMPARE(work.waiting().front().answer.place, 1);
        QCOMPARE(work.pausing(), 0);
    }

    // At the last place a broken transfer is asked again after the pause, first, as the next
    // attempt; one that fails for good is given up; a pause forgotten does not bring it back.
    void aRetryWaitsItsPauseThenGoesFirst()
    {
        Mirrors places;
        SourcePool pool(places, u"http://h0/v/p.7z"_s, {3, {1}});
        QObject context;
        int resumed = 0;
        PoolWork<Work> work(&context, [&] { ++resumed; });
        work.waiting().push_back({1, {}, 7});
        QVERIFY(work.failed(pool, 0, FetchFailure::closed(), {1, {}, 3}, {}));
        QCOMPARE(work.pausing(), 1);
        QCOMPARE(work.waiting().size(), size_t(1));
        QTRY_COMPARE(resumed, 1);
        QCOMPARE(work.waiting().front().name, 3);
        QCOMPARE(work.waiting().front().attempt, 2);
        QVERIFY(work.idle() == false);
        QVERIFY(!work.failed(pool, 0, FetchFailure::closed(), {3, {}, 3}, {}));
        QVERIFY(work.failed(pool, 0, FetchFailure::closed(), {1, {}, 4}, {}));
        work.clear();
        QTest::qWait(20);
        QCOMPARE(resumed, 1);
        QVERIFY(work.idle());
    }
};

QTEST_GUILESS_MAIN(TestRequestWatch)
#include "tst_requestwatch.moc"
