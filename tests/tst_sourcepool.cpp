/*
 * Checks what a pool of download places for one file decides when a request fails: switch to
 * another place, retry after a pause, ask again, wait for a busy host or give up. The tests hand
 * the pool made-up failures and compare the action, place and pause it returns. They also tell it
 * which bytes were served and what time it is, so no network or real clock takes part. The pool
 * keeps what it learns between calls, such as dropped places and runs of busy answers, so each
 * case builds a new one.
 */
#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/SourcePool.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

using Kind = FetchFailure::Kind;
using Action = SourcePool::Next::Action;

// In the same /v/ folder as the manifest address that places() gives, and the mirrors end in /v/
// too.
const QString file = u"http://h0/v/p.7z"_s;

// The manifest's own host h0 and mirrors h1, h2, ... of one file.
std::unique_ptr<Mirrors> places(int count)
{
    // The count includes h0: places(3) gives h0 with the mirrors h1 and h2, and places(1) gives no
    // mirror, which makes h0 the last place from the start.
    QStringList mirrors;
    for (int place = 1; place < count; ++place)
        mirrors.append(u"http://h%1/v/"_s.arg(place));
    return std::make_unique<Mirrors>(u"http://h0/v/updatevarn.cfg"_s, mirrors);
}

// The status matters for Kind::Status alone. No Retry-After is set here, so a 503 made by this
// function is an ordinary failure; whenBusy() uses FetchFailure::ofStatus() to give one.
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
    // The attempt counts from 1. In the rows that give up, the next place of -1 and the pause of 0
    // are mere fillers and are not compared.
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
        QTest::addColumn<bool>("pastCaches");
        const QList<int> none;
        QTest::newRow("no answer: the next place")
            << 2 << none << 0 << Kind::NoAnswer << 0 << 1 << Action::Switch << 1 << 0
            << QStringList{u"h0 did not answer; going on with h1"_s} << false;
        QTest::newRow("404: the next place")
            << 3 << none << 0 << Kind::Status << 404 << 1 << Action::Switch << 1 << 0
            << QStringList{u"h0 answered HTTP/1.1 404 Reason; going on with h1"_s} << false;
        // Place 1 fails and 0 takes over, not 2: the next place is not simply the next number.
        // After damage the new request must also go past caches, which might hold the same bad
        // bytes.
        QTest::newRow("a mirror's damaged piece: dropped, the manifest's host goes on")
            << 3 << none << 1 << Kind::Damaged << 0 << 1 << Action::Switch << 0 << 0
            << QStringList{u"h1 sent a damaged piece; going on with h0"_s} << true;
        // Several requests may run on one place, and each fails in its turn. The first dropped the
        // place and was reported; the later ones move on without a second note.
        QTest::newRow("another request of a place already dropped: on, unsaid")
            << 3 << QList<int>{0} << 0 << Kind::Closed << 0 << 1 << Action::Switch << 1 << 0
            << QStringList() << false;
        QTest::newRow("the last place, broken: again after the first pause")
            << 1 << none << 0 << Kind::Closed << 0 << 1 << Action::Retry << 0 << 1000 << QStringList() << false;
        // The pauses grow with the attempt: 1000 ms after the first, as in the row above, and 8000
        // ms after the fourth.
        QTest::newRow("the last place, timed out at the fourth attempt")
            << 2 << QList<int>{0} << 1 << Kind::TimedOut << 0 << 4 << Action::Retry << 1 << 8000
            << QStringList() << false;
        // The fifth attempt is the last, so there is no pause left to wait out.
        QTest::newRow("the last place, too slow at the last attempt: given up")
            << 1 << none << 0 << Kind::TooSlow << 0 << 5 << Action::GiveUp << -1 << 0 << QStringList() << false;
        QTest::newRow("the last place, 404: given up at once")
            << 1 << none << 0 << Kind::Status << 404 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
        // Without a time to come back at, a 503 is treated like the 404 above; whenBusy_data() has
        // the rows with one.
        QTest::newRow("the last place, 503 without Retry-After: given up at once")
            << 1 << none << 0 << Kind::Status << 503 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
        QTest::newRow("the last place, another part: given up")
            << 1 << none << 0 << Kind::WrongPart << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
        // Damage is not a matter of load, so there is no pause. The repeat goes past caches, and a
        // second damaged copy, in the next row, ends it.
        QTest::newRow("the last place, damaged: once more at once")
            << 1 << none << 0 << Kind::Damaged << 0 << 1 << Action::Retry << 0 << 0 << QStringList() << true;
        QTest::newRow("the last place, damaged twice: given up")
            << 1 << none << 0 << Kind::Damaged << 0 << 2 << Action::GiveUp << -1 << 0 << QStringList() << false;
        QTest::newRow("refused as the connection closed: the same place again, no attempt")
            << 2 << none << 0 << Kind::Refused << 0 << 1 << Action::Again << 0 << 0 << QStringList() << false;
        // A refusal spends no attempt, so even at the fifth, where a slow place is given up, the
        // request is simply made again.
        QTest::newRow("the last place, refused at the last attempt: again")
            << 1 << none << 0 << Kind::Refused << 0 << 5 << Action::Again << 0 << 0 << QStringList() << false;
        // A failure on this side would follow to the mirror as well, so the pool gives up although
        // h1 is free, and h0 stays usable.
        QTest::newRow("a full disk drops no place")
            << 2 << none << 0 << Kind::Local << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
        QTest::newRow("a cancel drops no place")
            << 2 << none << 0 << Kind::Cancelled << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
        QTest::newRow("the program ending drops no place")
            << 2 << none << 0 << Kind::Quitting << 0 << 1 << Action::GiveUp << -1 << 0 << QStringList() << false;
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
        QFETCH(bool, pastCaches);
        const auto mirrors = places(placeCount);
        // The pool is given the mirrors by reference, so they are declared first and outlive it. A
        // jitter of 0 makes the pauses exact.
        SourcePool pool(*mirrors, file, {.jitter = [] { return 0.0; }});
        for (const int dropped : droppedBefore)
            QVERIFY(pool.drop(dropped, u"failed earlier"_s));
        QStringList told;
        // Connected after the earlier drops, so only notes from the call under test are collected.
        // Both objects live in this thread, so the notes are in the list by the time failed()
        // returns.
        connect(mirrors.get(), &Mirrors::note, this, [&](const QString &text) { told.append(text); });

        const SourcePool::Next decided = pool.failed(place, failureOf(kind, status), attempt);

        QCOMPARE(decided.action, action);
        // Giving up names no place to go on with, so place and pause are left out of the
        // comparison.
        if (action != Action::GiveUp) {
            QCOMPARE(decided.place, next);
            QCOMPARE(decided.pauseMs, pause);
        }
        QCOMPARE(decided.pastCaches, pastCaches);
        QCOMPARE(told, notes);
        // A place is dropped only by a switch away from it.
        QCOMPARE(pool.usable().contains(place), action != Action::Switch);
    }

    // A host under load answers 503 or 429 and says when to come back: the last place is asked
    // again once that has passed, lengthened by the jitter, with no attempt of the work's spent.
    void whenBusy_data()
    {
        QTest::addColumn<int>("placeCount");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("retryAfterMs");  // -1: none asked
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("busyBefore");    // busy answers of the place just before
        QTest::addColumn<int>("servedAfter");   // a byte served after this many of them; -1: none
        QTest::addColumn<double>("jitter");
        QTest::addColumn<QList<int>>("pauses");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("pause");
        // The limits are read from the class, so the rows at the edge and one beyond it move with
        // them.
        const int limit = SourcePool::busyInARow;
        const int longest = SourcePool::longestBusyWaitMs;
        const QList<int> pauses = SourcePool::Policy().pauses;
        QTest::newRow("503, 30 s asked: waited as told")
            << 1 << Kind::Status << 503 << 30000 << 1 << 0 << -1 << 0.0 << pauses << Action::Wait << 30000;
        // A host that asks for 0 s would be asked again at once; the first pause of the policy is
        // the least that is waited.
        QTest::newRow("429, 0 s asked: the first pause")
            << 1 << Kind::Status << 429 << 0 << 1 << 0 << -1 << 0.0 << pauses << Action::Wait << 1000;
        QTest::newRow("0 s asked where the policy has no pauses: a second all the same")
            << 1 << Kind::Status << 503 << 0 << 1 << 0 << -1 << 0.0 << QList<int>() << Action::Wait << 1000;
        // Three busy answers came before, so this is the fourth in the run and its pause is 8000
        // ms. The longer of that and the 2000 ms asked is taken.
        QTest::newRow("asked less than the pause its run of busy answers reached: that pause")
            << 1 << Kind::Status << 503 << 2000 << 1 << 3 << -1 << 0.0 << pauses << Action::Wait << 8000;
        // Half of the jitter is added as a share of the wait: 30000 * (1 + 0.5 / 2) = 37500.
        QTest::newRow("the jitter lengthens the wait by up to half")
            << 1 << Kind::Status << 503 << 30000 << 1 << 0 << -1 << 0.5 << pauses << Action::Wait << 37500;
        // 30000 * (1 + 0.999 / 2) = 44985, just short of one and a half times what was asked.
        QTest::newRow("the jitter at its top")
            << 1 << Kind::Status << 503 << 30000 << 1 << 0 << -1 << 0.999 << pauses << Action::Wait << 44985;
        QTest::newRow("no attempt of the work's: busy after its last attempt")
            << 1 << Kind::Status << 503 << 1000 << 5 << 0 << -1 << 0.0 << pauses << Action::Wait << 1000;
        // The time asked for is not waited when another place can serve at once, hence a pause of
        // 0.
        QTest::newRow("busy with a mirror left: the mirror goes on at once")
            << 2 << Kind::Status << 503 << 1000 << 1 << 0 << -1 << 0.0 << pauses << Action::Switch << 0;
        QTest::newRow("the longest wait asked: waited")
            << 1 << Kind::Status << 503 << longest << 1 << 0 << -1 << 0.0 << pauses << Action::Wait << longest;
        // One millisecond beyond the longest wait is enough: the wait is not cut down to the
        // limit, the place is given up.
        QTest::newRow("a longer wait asked: a closed host, given up")
            << 1 << Kind::Status << 503 << longest + 1 << 1 << 0 << -1 << 0.0 << pauses << Action::GiveUp << 0;
        QTest::newRow("the last busy answer in a row allowed")
            << 1 << Kind::Status << 503 << 1000 << 1 << limit - 1 << -1 << 0.0 << pauses << Action::Wait << 8000;
        QTest::newRow("one busy answer more in a row than allowed: given up")
            << 1 << Kind::Status << 503 << 1000 << 1 << limit << -1 << 0.0 << pauses << Action::GiveUp << 0;
        // The byte served halfway ends the run, so only the busy answers after it count and the
        // limit is not reached.
        QTest::newRow("as many, but a byte served between: waited")
            << 1 << Kind::Status << 503 << 1000 << 1 << limit << limit / 2 << 0.0 << pauses << Action::Wait << 8000;
        // A Retry-After does not make a failure busy by itself; the status has to be 503 or 429.
        QTest::newRow("500 with a Retry-After: not busy, given up")
            << 1 << Kind::Status << 500 << 1000 << 1 << 0 << -1 << 0.0 << pauses << Action::GiveUp << 0;
        // The pause after the second attempt is 2000 ms, and 2000 * (1 + 0.5 / 2) = 2500. No busy
        // answer is involved, so the -1 is not used.
        QTest::newRow("a broken connection's pause is lengthened by the jitter too")
            << 1 << Kind::Closed << 0 << -1 << 2 << 0 << -1 << 0.5 << pauses << Action::Retry << 2500;
    }
    void whenBusy()
    {
        QFETCH(int, placeCount);
        QFETCH(Kind, kind);
        QFETCH(int, status);
        QFETCH(int, retryAfterMs);
        QFETCH(int, attempt);
        QFETCH(int, busyBefore);
        QFETCH(int, servedAfter);
        QFETCH(double, jitter);
        QFETCH(QList<int>, pauses);
        QFETCH(Action, action);
        QFETCH(int, pause);
        const auto mirrors = places(placeCount);
        SourcePool pool(*mirrors, file, {.pauses = pauses, .jitter = [jitter] { return jitter; }});
        const FetchFailure busy = FetchFailure::ofStatus(503, u"HTTP/1.1 503 Service Unavailable"_s, 1000);
        // Builds up the run of busy answers. Each of them must still be waited for, which holds
        // only with a single place: with a mirror left the first would switch, so the row with two
        // places has none before.
        for (int answer = 1; answer <= busyBefore; ++answer) {
            QCOMPARE(pool.failed(0, busy, 1).action, Action::Wait);
            // One byte is enough to end the run.
            if (answer == servedAfter)
                pool.served(0, 1);
        }
        // ofStatus() carries the Retry-After, which failureOf() does not; the other kinds have
        // none to carry.
        const FetchFailure failure = kind == Kind::Status
                                         ? FetchFailure::ofStatus(status, u"HTTP/1.1 %1 Reason"_s.arg(status), retryAfterMs)
                                         : failureOf(kind, status);

        const SourcePool::Next decided = pool.failed(0, failure, attempt);

        QCOMPARE(decided.action, action);
        if (action != Action::GiveUp)
            QCOMPARE(decided.pauseMs, pause);
        // A busy host says nothing about bad bytes, so none of these rows asks to go past caches.
        QVERIFY(!decided.pastCaches);
    }

    // Players turned away at one moment with the same Retry-After come back spread over half
    // of it again, none before it: on the test's clock, the returns of 200 players whose jitter
    // comes from seeded generators.
    void aCrowdComesBackSpread()
    {
        constexpr int players = 200;
        constexpr int toldMs = 10000;
        const auto mirrors = places(1);
        QList<int> returns;
        for (int player = 0; player < players; ++player) {
            // Seeds 1 to 200, one for each player, give the same spread in every run. The
            // generator is shared by pointer because drawing a number changes it and the function
            // holding it may be copied.
            auto random = std::make_shared<QRandomGenerator>(quint32(player + 1));
            SourcePool pool(*mirrors, file, {.jitter = [random] { return random->generateDouble(); }});
            const SourcePool::Next next =
                pool.failed(0, FetchFailure::ofStatus(503, u"HTTP/1.1 503 Service Unavailable"_s, toldMs), 1);
            // Each player has a pool of its own with a single place, so there is no mirror to
            // switch to.
            QCOMPARE(next.action, Action::Wait);
            returns.append(next.pauseMs);
        }
        // Both the first and last values below and the binary searches need the list in order.
        std::sort(returns.begin(), returns.end());
        QVERIFY(returns.constFirst() >= toldMs);
        // Strictly below 15000: generateDouble() stays under 1, so the added half is not quite
        // reached.
        QVERIFY(returns.constLast() < toldMs * 3 / 2);
        // No second of the five holds more than a third of the crowd.
        for (int second = 0; second < 5; ++second) {
            // Each second runs from its start up to but not including the next, so a return at
            // exactly 11000 counts in second 1 and not twice.
            const auto from = std::lower_bound(returns.cbegin(), returns.cend(), toldMs + second * 1000);
            const auto to = std::lower_bound(returns.cbegin(), returns.cend(), toldMs + (second + 1) * 1000);
            // The division is whole, so the bound is 66 of 200. An even spread would put 40 in
            // each second.
            QVERIFY2(to - from <= players / 3, qPrintable(u"%1 in second %2"_s.arg(to - from).arg(second)));
        }
    }

    // Refusals go on without end only while the place also serves: a place that refuses every
    // request fails like a broken connection once more were refused than any loop keeps in
    // flight.
    void refusalsInARow_data()
    {
        QTest::addColumn<int>("placeCount");
        QTest::addColumn<bool>("servedBetween");
        QTest::addColumn<Action>("action"); // after one refusal more than the limit
        // The bytes served halfway start the count anew, so the refusal after the limit is not yet
        // one too many.
        QTest::newRow("the last place, serving between") << 1 << true << Action::Again;
        // Past the limit the refusals count as a failure of the place, and the last place gets a
        // retry with a pause, as a closed connection does.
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
        // As many refusals as allowed, each answered by asking again; the call after the loop is
        // the first one over.
        for (int refusal = 1; refusal <= SourcePool::refusalsInARow; ++refusal) {
            QCOMPARE(pool.failed(0, refused, 1).action, Action::Again);
            // Served in the middle and not at the end, so the refusals after it still form a run,
            // but one shorter than the limit.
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
        // Pairs in one flat list: {1, 3} says that place 1 was dropped in second 3.
        QTest::addColumn<QList<int>>("dropped");  // in order, with the second each went
        // A quarter of 1000 is 250, so 240 is too slow and the 260 of the next row is not.
        QTest::newRow("a quarter of the fastest, judged after three seconds")
            << QList<int>{1000, 240} << QList<bool>{true, true} << 5 << QList<int>{1, 3};
        QTest::newRow("a little more than a quarter stays")
            << QList<int>{1000, 260} << QList<bool>{true, true} << 5 << QList<int>();
        // No bytes at all counts as a speed of 0 as long as the place has work; the next row has
        // the same rates, but the place is idle and stays.
        QTest::newRow("busy without a byte")
            << QList<int>{1000, 0} << QList<bool>{true, true} << 5 << QList<int>{1, 3};
        QTest::newRow("an idle place is not judged")
            << QList<int>{1000, 0} << QList<bool>{true, false} << 5 << QList<int>();
        // Measured against the fastest, not the next one up: 100 is below 250, while 800 is well
        // above it.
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
        // Only the time passed since this origin matters; measure() must be given times on the
        // same clock.
        pool.begin(50000); // any origin
        QList<int> seen;
        for (int second = 1; second <= seconds; ++second) {
            QList<int> working;
            for (int place = 0; place < rates.size(); ++place) {
                // A dropped place gets no more work, as it would in a real download; an idle one
                // is left out of the list that measure() receives.
                if (!busy[place] || !pool.usable().contains(place))
                    continue;
                pool.served(place, rates[place]);
                working.append(place);
            }
            // The bytes of a second are reported before the clock moves on to its end, so a place
            // is judged on whole seconds: at 53000 three have passed.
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
        // Place 0 is listed twice, once for each request, yet one second passed: 3000 bytes a
        // second. Counting the second twice would give 1500.
        pool.measure({0, 0}, 1000);
        QCOMPARE(pool.speed(0), 3000.0);
        // Four seconds without work must not count; if they did, the speed would fall to 3000 / 5
        // = 600.
        pool.measure({}, 5000);
        QCOMPARE(pool.speed(0), 3000.0);
    }
};

QTEST_GUILESS_MAIN(TestSourcePool)
#include "tst_sourcepool.moc"
