// Sentences with a count read as English: "1 file is", "2 files are", never "file(s)".

#include "core/text/Counted.h"
#include "engine/UpdateEngine.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestWording : public QObject
{
    Q_OBJECT

private slots:
    void countsTakeTheNounInTheirNumber_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << qint64(0) << u"0 requests"_s;
        QTest::newRow("one") << qint64(1) << u"1 request"_s;
        QTest::newRow("two") << qint64(2) << u"2 requests"_s;
        QTest::newRow("thousands grouped") << qint64(4346) << u"4,346 requests"_s;
    }

    void countsTakeTheNounInTheirNumber()
    {
        QFETCH(qint64, count);
        QFETCH(QString, expected);
        QCOMPARE(counted(count, u"request", u"requests"), expected);
    }

    void verifyProblemsReadAsOneSentence_data()
    {
        QTest::addColumn<int>("damaged");
        QTest::addColumn<int>("missing");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one damaged") << 1 << 0 << u"1 file of Varn 1.1 is damaged, it"_s;
        QTest::newRow("one missing") << 0 << 1 << u"1 file of Varn 1.1 is missing, it"_s;
        QTest::newRow("some damaged") << 3 << 0 << u"3 files of Varn 1.1 are damaged, them"_s;
        QTest::newRow("both") << 1 << 1 << u"2 files of Varn 1.1 are damaged or missing, them"_s;
    }

    void verifyProblemsReadAsOneSentence()
    {
        QFETCH(int, damaged);
        QFETCH(int, missing);
        QFETCH(QString, expected);
        VerifyReport report;
        report.compared = true;
        report.version = u"1.1"_s;
        for (int i = 0; i < damaged; ++i)
            report.damaged.append(u"varngame/maps/d%1.bsp"_s.arg(i));
        for (int i = 0; i < missing; ++i)
            report.missing.append(u"varngame/maps/m%1.bsp"_s.arg(i));
        QCOMPARE(report.problem() + u", "_s + report.them(), expected);
    }
};

QTEST_GUILESS_MAIN(TestWording)
#include "tst_wording.moc"
