#include "core/net/FetchFailure.h"
#include "core/net/Mirrors.h"
#include "core/net/SourcePool.h"
#include "core/net/TakeOver.h"
#include "core/net/TransferEngine.h"

#include <QSignalSpy>
#include <QtTest>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 MiB = 1 << 20;

// The bytes every place holds of an item.
QByteArray contentOf(int item, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 at = 0; at < size; ++at)
        bytes[at] = char((at * 7 + item * 13) % 251);
    return bytes;
}

// Requests answered by the test, never by a network.
class FakeTransport : public Transport
{
public:
    struct Made
    {
        Request request;
        RangeReply head;
        QByteArray body;
        qint64 read = 0;
        bool finished = false;
        std::optional<FetchFailure> failure;
        bool ended = false; // by the engine
    };

    QMap<quint64, Made> made;
    QList<quint64> renewed;
    QList<int> dropped;

    quint64 get(const Request &request) override
    {
        made.insert(++m_made, {request});
        return m_made;
    }
    RangeReply head(quint64 request) const override { return made.value(request).head; }
    bool http2(quint64) const override { return true; }
    qint64 available(quint64 request) const override
    {
        const Made &one = made[request];
        return one.ended ? 0 : one.body.size() - one.read;
    }
    qint64 read(quint64 request, char *into, qint64 most) override
    {
        Made &one = made[request];
        const qint64 count = std::min(most, available(request));
        std::copy_n(one.body.constData() + one.read, count, into);
        one.read += count;
        return count;
    }
    bool isFinished(quint64 request) const override { return made.value(request).finished; }
    std::optional<FetchFailure> failure(quint64 request) const override { return made.value(request).failure; }
    void end(quint64 request) override { made[request].ended = true; }
    void renew(quint64 request) override { renewed.append(request); }
    void drop(int place) override
    {
        dropped.append(place);
        for (Made &one : made) {
            if (one.request.place == place)
                one.ended = true;
        }
    }

    // The requests the engine still waits for, in the order made.
    QList<quint64> open() const
    {
        QList<quint64> open;
        for (auto one = made.cbegin(); one != made.cend(); ++one) {
            if (!one->ended && !one->finished)
                open.append(one.key());
        }
        return open;
    }
    // The open request for `item` (by its path), 0 for none.
    quint64 openFor(const QString &path) const
    {
        for (const quint64 request : open()) {
            if (made[request].request.url.endsWith(u'/' + path))
                return request;
        }
        return 0;
    }
    // `bytes` of the body, after the head of a part from the request's first byte.
    void bring(quint64 request, const QByteArray &bytes, RangeReply head = {})
    {
        Made &one = made[request];
        if (one.head.body == RangeReply::Body::None)
            one.head = head.body != RangeReply::Body::None ? head : RangeReply{RangeReply::Body::Part, one.request.first};
        one.body += bytes;
        emit sent(request);
        emit readable(request);
    }
    void finish(quint64 request, std::optional<FetchFailure> failure = std::nullopt)
    {
        made[request].finished = true;
        made[request].failure = std::move(failure);
        emit finished(request);
    }

private:
    quint64 m_made = 0;
};

// Items named "0", "1", ... of equal size, kept in memory; each whole item waits for the test to
// say how its check went.
class MemorySink : public TransferSink
{
public:
    MemorySink(int count, qint64 size, qint64 leastSpan = MiB, qint64 grain = 1)
        : m_size(size)
        , m_leastSpan(leastSpan)
        , m_grain(grain)
    {
        for (int item = 0; item < count; ++item)
            bytes.append(QByteArray(size, '\0'));
        arrived.resize(count);
    }

    QList<QByteArray> bytes;
    QList<qint64> arrived;
    QList<int> unchecked; // whole, not yet checked
    bool passOverWhole = false;

    Item item(int item) const override
    {
        return {.path = QString::number(item), .size = m_size, .ranged = true, .leastSpan = m_leastSpan,
                .grain = m_grain, .passOverWhole = passOverWhole};
    }
    void write(int item, qint64 at, QByteArray data, int) override
    {
        bytes[item].replace(at, data.size(), data);
        arrived[item] += data.size();
    }
    void spanEnded(int item) override
    {
        if (arrived[item] >= m_size && !unchecked.contains(item))
            unchecked.append(item);
    }
    FetchFailure tooLarge(int) const override
    {
        return FetchFailure::damaged(u"sent too much"_s, u"too large"_s);
    }
    int pending() const override { return int(unchecked.size()); }

    // The item's check ended: it is good, or its bytes are fetched again.
    void checked(TransferEngine &engine, int item)
    {
        unchecked.removeOne(item);
        engine.resume();
    }
    void damaged(TransferEngine &engine, int item, const QSet<int> &senders, int attempt = 1)
    {
        unchecked.removeOne(item);
        arrived[item] = 0;
        engine.damaged({item, 0, m_size, attempt}, senders, FetchFailure::damaged(u"sent a damaged item"_s, u"damaged"_s));
    }

private:
    qint64 m_size;
    qint64 m_leastSpan;
    qint64 m_grain;
};

// The engine over a fake transport, places h0, h1, ... and a clock the test moves.
struct Fixture
{
    explicit Fixture(int places, MemorySink &sink, int atOnce = 1)
        : mirrors(u"http://h0/v/updatevarn.cfg"_s, mirrorsBeyond(places))
        , pool(mirrors, u"http://h0/v/"_s, {3, {0}, 2, [] { return 0.0; }})
        , engine(transport, sink, {.atOnce = [atOnce](int) { return atOnce; }})
        , sink(sink)
    {
    }

    static QStringList mirrorsBeyond(int places)
    {
        QStringList mirrors;
        for (int place = 1; place < places; ++place)
            mirrors.append(u"http://h%1/v/"_s.arg(place));
        return mirrors;
    }

    void begin()
    {
        std::deque<TransferWork> work;
        for (int item = 0; item < sink.bytes.size(); ++item)
            work.push_back({item, 0, sink.item(item).size});
        engine.begin(pool, std::move(work), [this] { return now; });
    }
    // Pauses of the pool's answers run as timers.
    static void settle() { QCoreApplication::processEvents(); }
    // The clock moves on by `ms`, a second at a time as the engine's round sees it.
    void pass(qint64 ms)
    {
        for (const qint64 end = now + ms; now < end;) {
            now = std::min(end, now + 1000);
            engine.tick();
            settle();
        }
    }
    // Answers `request` with the rest of its item's bytes from its first, and ends it well.
    void serve(quint64 request)
    {
        const Transport::Request &asked = transport.made[request].request;
        const int item = asked.url.section(u'/', -1).toInt();
        const qint64 size = sink.item(item).size;
        const qint64 end = asked.end < 0 ? size : asked.end;
        transport.bring(request, contentOf(item, size).mid(asked.first, end - asked.first));
        if (transport.made.contains(request) && !transport.made[request].ended)
            transport.finish(request);
    }
    // Serves every open request, and those they lead to, until none is left.
    void serveAll()
    {
        for (QList<quint64> open = transport.open(); !open.isEmpty(); open = transport.open()) {
            serve(open.constFirst());
            settle();
        }
    }
    // The one place's answer breaks after `bytes`: the request for the rest.
    quint64 brokenAfter(qint64 bytes)
    {
        begin();
        const quint64 broken = transport.open().constFirst();
        transport.bring(broken, contentOf(0, sink.item(0).size).first(bytes));
        transport.finish(broken, FetchFailure::closed());
        settle();
        const quint64 rest = transport.open().constFirst();
        return transport.made[rest].request.first == bytes ? rest : 0;
    }
    int placeOf(quint64 request) const { return transport.made[request].request.place; }

    qint64 now = 0;
    Mirrors mirrors;
    SourcePool pool;
    FakeTransport transport;
    TransferEngine engine;
    MemorySink &sink;
};

enum class Failing { ServerError, Missing, ClosedEarly, WrongPart };

} // namespace

Q_DECLARE_METATYPE(Failing)

class TestTransferEngine : public QObject
{
    Q_OBJECT

private slots:
    void splitOfATakeOver_data()
    {
        QTest::addColumn<qint64>("at");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<double>("theirs");
        QTest::addColumn<double>("own");
        QTest::addColumn<qint64>("grain");
        QTest::addColumn<qint64>("split");
        QTest::newRow("no speed of its own yet: halves") << 0LL << 8 * MiB << 1e6 << 0.0 << 1LL << 4 * MiB;
        QTest::newRow("three times as fast takes three quarters") << 0LL << 8 * MiB << 1e6 << 3e6 << 1LL << 2 * MiB;
        QTest::newRow("at a multiple of the grain") << MiB << 9 * MiB << 1e6 << 1e6 << 3 * MiB << 6 * MiB;
        QTest::newRow("the far part is never less than the least span")
            << 0LL << 4 * MiB << 1e9 << 1.0 << 1LL << 3 * MiB;
        QTest::newRow("too short to share") << 0LL << MiB + MiB / 2 << 1e6 << 1e6 << 1LL << 0LL;
    }
    void splitOfATakeOver()
    {
        QFETCH(qint64, at);
        QFETCH(qint64, end);
        QFETCH(double, theirs);
        QFETCH(double, own);
        QFETCH(qint64, grain);
        QFETCH(qint64, split);
        QCOMPARE(TakeOver::split(at, end, theirs, own, MiB, grain), split);
    }

    void anIdlePlaceTakesOverTheFarEnd_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("grain");
        QTest::addColumn<qint64>("split"); // 0: no take-over
        QTest::newRow("halves") << 8 * MiB << 1LL << 4 * MiB;
        QTest::newRow("at a piece's start") << 8 * MiB << 3 * MiB << 6 * MiB;
        QTest::newRow("too short to share") << MiB + MiB / 2 << 1LL << 0LL;
    }
    void anIdlePlaceTakesOverTheFarEnd()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, grain);
        QFETCH(qint64, split);
        MemorySink sink(1, size, MiB, grain);
        Fixture fixture(2, sink);
        fixture.begin();

        const QList<quint64> asked = fixture.transport.open();
        QCOMPARE(asked.size(), split > 0 ? 2 : 1);
        QCOMPARE(fixture.placeOf(asked[0]), 0);
        if (split > 0) {
            const Transport::Request &farEnd = fixture.transport.made[asked[1]].request;
            QCOMPARE(farEnd.place, 1);
            QCOMPARE(farEnd.first, split);
            QCOMPARE(farEnd.end, -1);
        }
        // The first place sends on past the part it kept: it is cut off where the other's begins.
        fixture.transport.bring(asked[0], contentOf(0, size));
        QCOMPARE(fixture.transport.made[asked[0]].ended, split > 0);
        if (split == 0)
            fixture.transport.finish(asked[0]);
        fixture.serveAll();
        QCOMPARE(sink.bytes[0], contentOf(0, size));
        QCOMPARE(sink.arrived[0], size);
        QCOMPARE(sink.unchecked, QList<int>{0});
        QVERIFY(!fixture.engine.ended());
        sink.checked(fixture.engine, 0);
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void aSwitchWithdrawsTheDroppedPlacesRequests_data()
    {
        QTest::addColumn<Failing>("failing");
        QTest::newRow("a server error") << Failing::ServerError;
        QTest::newRow("the item missing") << Failing::Missing;
        QTest::newRow("a body that ends early") << Failing::ClosedEarly;
        QTest::newRow("another part than asked") << Failing::WrongPart;
    }
    void aSwitchWithdrawsTheDroppedPlacesRequests()
    {
        QFETCH(Failing, failing);
        MemorySink sink(4, 256 << 10);
        Fixture fixture(2, sink, 2);
        fixture.begin();
        // Each place in turn: h0 asks for 0 and 2, h1 for 1 and 3.
        const quint64 failed = fixture.transport.openFor(u"0"_s);
        const quint64 other = fixture.transport.openFor(u"2"_s);
        QCOMPARE(fixture.placeOf(failed), 0);
        QCOMPARE(fixture.placeOf(other), 0);

        switch (failing) {
        case Failing::ServerError:
            fixture.transport.finish(failed, FetchFailure(FetchFailure::Kind::Status, u"HTTP/1.1 500 Oops"_s, 500));
            break;
        case Failing::Missing:
            fixture.transport.finish(failed, FetchFailure(FetchFailure::Kind::Status, u"HTTP/1.1 404 Not Found"_s, 404));
            break;
        case Failing::ClosedEarly:
            fixture.transport.bring(failed, contentOf(0, 1000));
            fixture.transport.finish(failed);
            break;
        case Failing::WrongPart:
            fixture.transport.bring(failed, contentOf(0, 1000), {RangeReply::Body::Part, 5000});
            break;
        }
        Fixture::settle();
        // The place is dropped, and what else it had goes on at the other one at once.
        QCOMPARE(fixture.mirrors.usableFor(fixture.pool.url()), QList<int>{1});
        QVERIFY(fixture.transport.made[other].ended);
        fixture.serveAll();
        for (const FakeTransport::Made &made : std::as_const(fixture.transport.made)) {
            if (made.request.place == 0)
                QVERIFY(made.request.url.endsWith(u"/0"_s) || made.request.url.endsWith(u"/2"_s));
        }
        for (int item = 0; item < 4; ++item) {
            QCOMPARE(sink.bytes[item], contentOf(item, 256 << 10));
            sink.checked(fixture.engine, item);
        }
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void damagedBytesAreFetchedAgain_data()
    {
        QTest::addColumn<int>("places");
        QTest::addColumn<QList<int>>("senders");
        QTest::addColumn<QList<int>>("usableAfter");
        QTest::addColumn<int>("askedOf");
        QTest::addColumn<bool>("fromOne");
        QTest::newRow("one sender: dropped") << 2 << QList<int>{0} << QList<int>{1} << 1 << false;
        QTest::newRow("several senders: sent whole by one") << 2 << QList<int>{0, 1} << QList<int>{0, 1} << 0 << true;
        QTest::newRow("held from an earlier run") << 1 << QList<int>{-1} << QList<int>{0} << 0 << true;
        QTest::newRow("the last place: once more") << 1 << QList<int>{0} << QList<int>{0} << 0 << false;
    }
    void damagedBytesAreFetchedAgain()
    {
        QFETCH(int, places);
        QFETCH(QList<int>, senders);
        QFETCH(QList<int>, usableAfter);
        QFETCH(int, askedOf);
        QFETCH(bool, fromOne);
        MemorySink sink(1, 512 << 10);
        Fixture fixture(places, sink);
        fixture.begin();
        fixture.serveAll();
        QCOMPARE(sink.unchecked, QList<int>{0});

        sink.damaged(fixture.engine, 0, QSet<int>(senders.cbegin(), senders.cend()));
        Fixture::settle();
        QCOMPARE(fixture.mirrors.usableFor(fixture.pool.url()), usableAfter);
        const QList<quint64> again = fixture.transport.open();
        QCOMPARE(again.size(), 1);
        const Transport::Request &request = fixture.transport.made[again[0]].request;
        QCOMPARE(request.place, askedOf);
        QCOMPARE(request.first, 0);
        // A shared cache between may hold the damaged copy.
        QVERIFY(request.pastCaches);
        // Sent whole by one place: none takes a part of it over.
        fixture.pass(1000);
        QCOMPARE(fixture.transport.open().size(), fromOne || usableAfter.size() == 1 ? 1 : 2);
        fixture.serveAll();
        sink.checked(fixture.engine, 0);
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void damagedTwiceAtTheLastPlaceEndsTheTransfer()
    {
        MemorySink sink(1, 512 << 10);
        Fixture fixture(1, sink);
        fixture.begin();
        fixture.serveAll();
        sink.damaged(fixture.engine, 0, {0}, 1);
        Fixture::settle();
        fixture.serveAll();
        sink.damaged(fixture.engine, 0, {0}, 2);
        Fixture::settle();
        QVERIFY(fixture.engine.ended());
        QVERIFY(fixture.engine.failure());
        QCOMPARE(fixture.engine.failure()->kind(), FetchFailure::Kind::Damaged);
        QVERIFY(fixture.transport.open().isEmpty());
    }

    void aSilentPlaceIsToldAndThenAskedOverNewConnections()
    {
        MemorySink sink(1, 2 * MiB);
        Fixture fixture(1, sink);
        QSignalSpy silent(&fixture.engine, &TransferEngine::silent);
        fixture.begin();
        const quint64 stalled = fixture.transport.open().constFirst();
        fixture.transport.bring(stalled, contentOf(0, 2 * MiB).first(1000));

        fixture.pass(FetchDefaults::silentShownAfterS * 1000 + 1000);
        QVERIFY(!silent.isEmpty());
        QCOMPARE(silent.constLast().at(0).toString(), u"h0"_s);
        QVERIFY(silent.constLast().at(1).toInt() >= FetchDefaults::silentShownAfterS);
        QVERIFY(fixture.transport.dropped.isEmpty());

        fixture.pass(FetchDefaults::readTimeoutMs);
        QCOMPARE(fixture.transport.dropped, QList<int>{0});
        QVERIFY(fixture.transport.made[stalled].ended);
        // The rest is asked again, from where the stalled request reached.
        const QList<quint64> again = fixture.transport.open();
        QCOMPARE(again.size(), 1);
        QCOMPARE(fixture.transport.made[again[0]].request.first, 1000);
        fixture.serveAll();
        QCOMPARE(sink.bytes[0], contentOf(0, 2 * MiB));
        sink.checked(fixture.engine, 0);
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void aRequestTheConnectionLostIsAskedAgain_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("refused as the connection closed") << true;
        QTest::newRow("never sent") << false;
    }
    void aRequestTheConnectionLostIsAskedAgain()
    {
        QFETCH(bool, refused);
        MemorySink sink(2, 256 << 10);
        Fixture fixture(1, sink, 2);
        fixture.begin();
        const quint64 first = fixture.transport.openFor(u"0"_s);
        const quint64 lost = fixture.transport.openFor(u"1"_s);
        // The place has answered in this run: a request it does not begin is lost, not slow.
        fixture.serve(first);
        if (refused)
            fixture.transport.finish(lost, FetchFailure(FetchFailure::Kind::Refused, u"refused"_s));
        else
            fixture.pass(FetchDefaults::lostAfterMs + 1000);
        Fixture::settle();
        QCOMPARE(fixture.transport.renewed, QList<quint64>{lost});
        QVERIFY(fixture.transport.made[lost].ended || fixture.transport.made[lost].finished);
        const quint64 again = fixture.transport.openFor(u"1"_s);
        QVERIFY(again > lost);
        fixture.serveAll();
        QCOMPARE(sink.bytes[1], contentOf(1, 256 << 10));
        // The host counts what it served: the lost request is none.
        QCOMPARE(fixture.engine.requests(), 2);
        sink.checked(fixture.engine, 0);
        sink.checked(fixture.engine, 1);
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void cancelEndsEveryRequest()
    {
        MemorySink sink(4, 256 << 10);
        Fixture fixture(2, sink, 2);
        fixture.begin();
        const QList<quint64> open = fixture.transport.open();
        QCOMPARE(open.size(), 4);
        fixture.transport.bring(open[0], contentOf(0, 1000));
        fixture.engine.cancel();
        QVERIFY(fixture.engine.ended());
        QCOMPARE(fixture.engine.failure()->kind(), FetchFailure::Kind::Cancelled);
        QVERIFY(fixture.transport.open().isEmpty());
        // Nothing more reaches the sink, nor starts.
        fixture.transport.bring(open[1], contentOf(1, 1000));
        fixture.pass(3000);
        QCOMPARE(sink.arrived[1], 0);
        QCOMPARE(fixture.transport.made.size(), 4);
    }

    void aWholeItemForAPartIsPassedOverWhereTheSinkAllowsIt()
    {
        MemorySink sink(1, 512 << 10);
        sink.passOverWhole = true;
        Fixture fixture(1, sink);
        const quint64 rest = fixture.brokenAfter(1000);
        fixture.transport.bring(rest, contentOf(0, 512 << 10), {RangeReply::Body::Whole, 0});
        fixture.transport.finish(rest);
        QCOMPARE(sink.bytes[0], contentOf(0, 512 << 10));
        sink.checked(fixture.engine, 0);
        QVERIFY(fixture.engine.ended());
        QVERIFY(!fixture.engine.failure());
    }

    void aWholeItemForAPartIsAWrongAnswerElsewhere()
    {
        MemorySink sink(1, 512 << 10);
        Fixture fixture(1, sink);
        const quint64 rest = fixture.brokenAfter(1000);
        fixture.transport.bring(rest, contentOf(0, 512 << 10), {RangeReply::Body::Whole, 0});
        Fixture::settle();
        QVERIFY(fixture.transport.made[rest].ended);
        QVERIFY(fixture.engine.ended());
        QVERIFY(fixture.engine.failure());
        QCOMPARE(fixture.engine.failure()->message(), FetchFailure::wrongPart().message());
        QCOMPARE(sink.arrived[0], 1000);
    }
};

QTEST_GUILESS_MAIN(TestTransferEngine)
#include "tst_transferengine.moc"
