#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/SourcePool.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

using Kind = FetchFailure::Kind;
using Action = SourcePool::Next::Action;

const QString file = u"http://h0/v/p.7z"_s;

// The manifest's own host h0 and mirrors h1, h2, ... of one file.
std::unique_ptr<Mirrors> places(int count)
{
    QStringList mirrors;
    for (int place = 1; place < count; ++place)
        mirrors.append(u"http://h%1/v/"_s.arg(place));
    return std::make_unique<Mirrors>(u"http://h0/v/updatevarn.cfg"_s, mirrors);
}

FetchFailure failureOf(Kind kind, int status)
{
    if (kind == Kind::Status)
        return {kind, u"HTTP/1.1 %1 Reason"_s.arg(status), status};
    if (kind == Kind::Damaged)
        return FetchFailure::damaged(u"sent a damaged piece"_s, u"damaged"_s);
    return {kind, u"why"_s};
}

} // namespace

class TestSourcePool : public QObject
{
    Q_OBJECT

private slots:
    void afterAFailure_data()
    {
        QTest::addColumn<int>("placeCount");
        QTest::addColumn<QList<int>>("droppedBefore");
        QTest::addColumn<int>("place");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("next");
        QTest::addColumn<int>("pause");
        QTest::addColumn<QStringList>("notes");
        const QList<int> none;
        QTest::newRow("no answer: the next place")
            << 2 << none << 0 << Kind::NoAnswer << 0 << 1 << Action::Switch << 1 << 0
            << QStringList{u"h0 did not answer; going on with h1"_s};
        QTest::newRow("404: the next place")
            << 3 << none << 0 << Kind::Status << 404 << 1 << Action::Switch << 1 << 0
            << QStringList{u"h0 answered HTTP/1.1 404 Reason; going on with h1"_s};
        QTest::newRow("a mirror's damaged piece: dropped, the manifest's host goes on")
            << 3 << none << 1 << Kind::Damaged << 0 << 1 << Action::Switch << 0 << 0
            << QStringList{u"h1 sent a damaged piece; going on with h0"_s};
        QTest::newRow("another request of a place already dropped: on, unsaid")
            << 3 << QList<int>{0} << 0 << Kind::Closed << 0 << 1 << Action::Switch << 1 << 0
            << QStringList();
        QTest::newRow("the last place, broken: again after the first pause")
            << 1 << none << 0 << Kind::Closed << 0 << 1 << Action::Retry << 0 << 1000 << QStringList();
        QTest::newRow("the last place, timed out at the fourth attempt")
            << 2 << QList<int>{0} << 1 << Kind::TimedOut << 0 << 4 << Action::Retry << 1 << 8000
            << QStringList();
        QTest::newRow("the last place, too slow at the last attempt: given up")
            << 1 << none << 0 << Kind::TooSlow << 0 << 5 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("the last place, 404: given up at once")
            << 1 << none << 0 << Kind::Status << 404 << 1 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("the last place, 503: given up at once")
            << 1 << none << 0 << Kind::Status << 503 << 1 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("the last place, another part: given up")
            << 1 << none << 0 << Kind::WrongPart << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("the last place, damaged: once more at once")
            << 1 << none << 0 << Kind::Damaged << 0 << 1 << Action::Retry << 0 << 0 << QStringList();
        QTest::newRow("the last place, damaged twice: given up")
            << 1 << none << 0 << Kind::Damaged << 0 << 2 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("refused as the connection closed: the same place again, no attempt")
            << 2 << none << 0 << Kind::Refused << 0 << 1 << Action::Again << 0 << 0 << QStringList();
        QTest::newRow("the last place, refused at the last attempt: again")
            << 1 << none << 0 << Kind::Refused << 0 << 5 << Action::Again << 0 << 0 << QStringList();
        QTest::newRow("a full disk drops no place")
            << 2 << none << 0 << Kind::Local << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("a cancel drops no place")
            << 2 << none << 0 << Kind::Cancelled << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList();
        QTest::newRow("the program ending drops no place")
            << 2 << none << 0 << Kind::Quitting << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList();
    }
    void afterAFailure()
    {
        QFETCH(int, placeCount);
        QFETCH(QList<int>, droppedBefore);
        QFETCH(int, place);
        QFETCH(Kind, kind);
        QFETCH(int, status);
        QFETCH(int, attempt);
        QFETCH(Action, action);
        QFETCH(int, next);
        QFETCH(int, pause);
        QFETCH(QStringList, notes);
        const auto mirrors = places(placeCount);
        SourcePool pool(*mirrors, file, {});
        for (const int dropped : droppedBefore)
            QVERIFY(pool.drop(dropped, u"failed earlier"_s));
        QStringList told;
        connect(mirrors.get(), &Mirrors::note, this, [&](const QString &text) { told.append(text); });

        const SourcePool::Next decided = pool.failed(place, failureOf(kind, status), attempt);

        QCOMPARE(decided.action, action);
        if (action != Action::GiveUp) {
            QCOMPARE(decided.place, next);
            QCOMPARE(decided.pauseMs, pause);
        }
        QCOMPARE(told, notes);
        // A place is dropped only by a switch away from it.
        QCOMPARE(pool.usable().contains(place), action != Action::Switch);
    }

    // Refusals go on without end only while the place also serves: a place that refuses every
    // request fails like a broken connection once more were refused than any loop keeps in
    // flight.
    void refusalsInARow_data()
    {
        QTest::addColumn<int>("placeCount");
        QTest::addColumn<bool>("servedBetween");
        QTest::addColumn<Action>("action"); // after one refusal more than the limit
        QTest::newRow("the last place, serving between") << 1 << true << Action::Again;
        QTest::newRow("the last place, refusing everything") << 1 << false << Action::Retry;
        QTest::newRow("a mirror refusing everything: dropped") << 2 << false << Action::Switch;
    }
    void refusalsInARow()
    {
        QFETCH(int, placeCount);
        QFETCH(bool, servedBetween);
        QFETCH(Action, action);
        const auto mirrors = places(placeCount);
        SourcePool pool(*mirrors, file, {});
        const FetchFailure refused = failureOf(Kind::Refused, 0);
        for (int refusal = 1; refusal <= SourcePool::refusalsInARow; ++refusal) {
            QCOMPARE(pool.failed(0, refused, 1).action, Action::Again);
            if (servedBetween && refusal == SourcePool::refusalsInARow / 2)
                pool.served(0, 1);
        }
        QCOMPARE(pool.failed(0, refused, 1).action, action);
    }

    // Each place's bytes per second while it had work, on a clock of the test's own: which
    // places are dropped as too slow, and when.
    void tooSlow_data()
    {
        QTest::addColumn<QList<int>>("rates");    // bytes each second, per place
        QTest::addColumn<QList<bool>>("busy");    // whether each place has work
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QList<int>>("dropped");  // in order, with the second each went
        QTest::newRow("a quarter of the fastest, judged after three seconds")
            << QList<int>{1000, 240} << QList<bool>{true, true} << 5 << QList<int>{1, 3};
        QTest::newRow("a little more than a quarter stays")
            << QList<int>{1000, 260} << QList<bool>{true, true} << 5 << QList<int>();
        QTest::newRow("busy without a byte")
            << QList<int>{1000, 0} << QList<bool>{true, true} << 5 << QList<int>{1, 3};
        QTest::newRow("an idle place is not judged")
            << QList<int>{1000, 0} << QList<bool>{true, false} << 5 << QList<int>();
        QTest::newRow("the slowest of three")
            << QList<int>{1000, 800, 100} << QList<bool>{true, true, true} << 5 << QList<int>{2, 3};
        QTest::newRow("the last place is kept, however slow")
            << QList<int>{10} << QList<bool>{true} << 5 << QList<int>();
    }
    void tooSlow()
    {
        QFETCH(QList<int>, rates);
        QFETCH(QList<bool>, busy);
        QFETCH(int, seconds);
        QFETCH(QList<int>, dropped);
        const auto mirrors = places(int(rates.size()));
        SourcePool pool(*mirrors, file, {});
        pool.begin(50000); // any origin
        QList<int> seen;
        for (int second = 1; second <= seconds; ++second) {
            QList<int> working;
            for (int place = 0; place < rates.size(); ++place) {
                if (!busy[place] || !pool.usable().contains(place))
                    continue;
                pool.served(place, rates[place]);
                working.append(place);
            }
            for (const int slow : pool.measure(working, 50000 + second * 1000))
                seen << slow << second;
        }
        QCOMPARE(seen, dropped);
    }

    // A place with two requests at once counts its time once; between requests it keeps its
    // speed.
    void speedCountsTimeWithWork()
    {
        const auto mirrors = places(1);
        SourcePool pool(*mirrors, file, {});
        pool.begin(0);
        pool.served(0, 3000);
        pool.measure({0, 0}, 1000);
        QCOMPARE(pool.speed(0), 3000.0);
        pool.measure({}, 5000);
        QCOMPARE(pool.speed(0), 3000.0);
    }
};

QTEST_GUILESS_MAIN(TestSourcePool)
#include "tst_sourcepool.moc"
