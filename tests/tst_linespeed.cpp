/*
 * Feeds LineSpeed with pairs of time and total bytes and compares the text it makes of them. The
 * table test turns stretches of constant speed into samples and looks at the text after the last
 * one. The rows pin down three states: no text at first, then the speed alone, then the speed
 * beside the best so far.
 */
#include "core/net/LineSpeed.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The expected texts say MB, but the unit counted is 1048576 bytes.
constexpr double MiB = 1048576.0;

// A stretch of a transfer: so long, at so many MiB a second; `again`: a download begun anew.
struct Stretch
{
    qint64 ms;
    double mibPerSecond;
    bool again = false;
};

} // namespace

Q_DECLARE_METATYPE(QList<Stretch>)

class TestLineSpeed : public QObject
{
    Q_OBJECT

private slots:
    void speedBesideTheBest_data()
    {
        QTest::addColumn<QList<Stretch>>("stretches");
        QTest::addColumn<QString>("text");

        QTest::newRow("under half a second") << QList<Stretch>{{400, 5}} << QString();
        QTest::newRow("before a whole window") << QList<Stretch>{{2000, 2}} << u"2.00 MB/s"_s;
        QTest::newRow("steady") << QList<Stretch>{{5000, 12.5}} << u"12.50 of 12.50 MB/s"_s;
        QTest::newRow("a host slowed") << QList<Stretch>{{4000, 12}, {4000, 3}} << u"3.00 of 12.00 MB/s"_s;
        QTest::newRow("a stall") << QList<Stretch>{{4000, 4}, {3000, 0}} << u"0.00 of 4.00 MB/s"_s;
        // The window is 3000 ms long: 1500 ms at 2 and 1500 ms at 8 average 5, which is also the
        // new best.
        QTest::newRow("speeding up") << QList<Stretch>{{4000, 2}, {1500, 8}} << u"5.00 of 5.00 MB/s"_s;
        // The byte count falls back to 0, so the window starts afresh, while the best of 8 is
        // kept.
        QTest::newRow("begun anew")
            << QList<Stretch>{{4000, 8}, {2000, 2, true}} << u"2.00 of 8.00 MB/s"_s;
    }

    // Samples every 100 ms, as a transfer reports its bytes.
    void speedBesideTheBest()
    {
        QFETCH(QList<Stretch>, stretches);
        QFETCH(QString, text);

        LineSpeed speed;
        qint64 ms = 0;
        double bytes = 1000000; // what an earlier run left: not this run's speed
        // The first sample is only the base line; its 1000000 bytes must not count as speed.
        speed.add(ms, qint64(bytes));
        for (const Stretch &stretch : stretches) {
            if (stretch.again)
                bytes = 0;
            for (qint64 passed = 100; passed <= stretch.ms; passed += 100) {
                bytes += stretch.mibPerSecond * MiB / 10;
                speed.add(ms + passed, qint64(bytes));
            }
            ms += stretch.ms;
        }
        QCOMPARE(speed.text(QLocale::c()), text);
    }

    void theUsersLocale()
    {
        LineSpeed speed;
        // 4000 ms is more than a window, so the best is shown too, with the locale's decimal
        // comma.
        for (qint64 ms = 0; ms <= 4000; ms += 100)
            speed.add(ms, qint64(double(ms) * 2.4 * MiB / 1000));
        QCOMPARE(speed.text(QLocale(QLocale::German)), u"2,40 of 2,40 MB/s"_s);
    }
};

QTEST_GUILESS_MAIN(TestLineSpeed)
#include "tst_linespeed.moc"
