/*
 * Checks how a Retry-After value becomes a wait in milliseconds and how the forms of an HTTP date
 * are read. Each table row is parsed against one fixed answer time, so the expected waits are
 * plain numbers. That answer time comes from httpDate itself, which a second test pins to UTC.
 */
#include "core/net/RetryAfter.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestRetryAfter : public QObject
{
    Q_OBJECT

private slots:
    // What a Retry-After asks, counted from the answer's own Date.
    void waitAsked_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("waitMs"); // -1: nothing the client can read
        QTest::newRow("seconds") << QByteArray("120") << qint64(120000);
        QTest::newRow("no seconds") << QByteArray("0") << qint64(0);
        QTest::newRow("blanks around") << QByteArray(" 5 ") << qint64(5000);
        // The digits exceed 64 bits, so the wait is capped at 999999999 s. The qint64 cast comes
        // before the multiplication because the product does not fit a 32-bit int.
        QTest::newRow("years of seconds: held from overflowing")
            << QByteArray("99999999999999999999999") << qint64(999999999) * 1000;
        // 08:51:07 less the answer's 08:49:37 is 90 s.
        QTest::newRow("a date 90 s after the answer")
            << QByteArray("Sun, 06 Nov 1994 08:51:07 GMT") << qint64(90000);
        QTest::newRow("a date of the obsolete RFC 850 form")
            << QByteArray("Sunday, 06-Nov-94 08:51:07 GMT") << qint64(90000);
        QTest::newRow("a date of the asctime form")
            << QByteArray("Sun Nov  6 08:51:07 1994") << qint64(90000);
        // Nearly 50 minutes before the answer gives 0, not a negative wait, since -1 already means
        // unreadable.
        QTest::newRow("a date already passed: at once")
            << QByteArray("Sun, 06 Nov 1994 08:00:00 GMT") << qint64(0);
        QTest::newRow("negative seconds") << QByteArray("-5") << qint64(-1);
        QTest::newRow("fractions of seconds") << QByteArray("1.5") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("words") << QByteArray("soon") << qint64(-1);
        QTest::newRow("a date in another zone") << QByteArray("Sun, 06 Nov 1994 08:51:07 CET") << qint64(-1);
        QTest::newRow("a month that is none") << QByteArray("Sun, 06 Noz 1994 08:51:07 GMT") << qint64(-1);
        QTest::newRow("a day that is none") << QByteArray("Sun, 31 Nov 1994 08:51:07 GMT") << qint64(-1);
    }
    void waitAsked()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, waitMs);
        const QDateTime answered = RetryAfter::httpDate("Sun, 06 Nov 1994 08:49:37 GMT");
        QVERIFY(answered.isValid());
        QCOMPARE(RetryAfter::parse(value, answered), waitMs);
    }

    void httpDateIsUtc()
    {
        QCOMPARE(RetryAfter::httpDate("Sun, 06 Nov 1994 08:49:37 GMT"),
                 QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc()));
        // The two-digit year 26 has to land in 2026, while the 94 in the table above means 1994.
        QCOMPARE(RetryAfter::httpDate("Thursday, 01-Jan-26 00:00:00 GMT").date(), QDate(2026, 1, 1));
    }
};

QTEST_GUILESS_MAIN(TestRetryAfter)
#include "tst_retryafter.moc"
