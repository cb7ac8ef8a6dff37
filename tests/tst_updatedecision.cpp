/*
 * Checks three pieces of logic that need neither window nor network: the order of version texts,
 * the decision which components count as installed and which is offered, and the text for a size
 * in megabytes. The tables in the _data functions feed the test function of the same name. The
 * decision rests on the version order, so the oddities of comparing versions as text show up in
 * its table too.
 */
#include "core/text/SizeText.h"
#include "core/text/UpdateDecision.h"
#include "core/text/VersionOrder.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestUpdateDecision : public QObject
{
    Q_OBJECT

private slots:
    // Versions are compared character by character, not number by number. In "1.10" and "1.9" the
    // third characters decide, and '1' comes before '9'. Capitals come before small letters, so
    // "2.0B" is below "2.0a".
    void versionOrder_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("below");
        QTest::newRow("older") << u"2.0"_s << u"2.1"_s << true;
        QTest::newRow("equal") << u"2.1"_s << u"2.1"_s << false;
        QTest::newRow("newer") << u"2.2"_s << u"2.1"_s << false;
        QTest::newRow("text order: 1.10 below 1.9") << u"1.10"_s << u"1.9"_s << true;
        QTest::newRow("prefix is smaller") << u"2.1"_s << u"2.1.1"_s << true;
        QTest::newRow("empty below anything") << QString() << u"1.0"_s << true;
        QTest::newRow("nothing below empty") << u"1.0"_s << QString() << false;
        QTest::newRow("letter case counts") << u"2.0B"_s << u"2.0a"_s << true;
    }
    void versionOrder()
    {
        QFETCH(QString, version);
        QFETCH(QString, other);
        QFETCH(bool, below);
        QCOMPARE(VersionOrder::isBelow(version, other), below);
        // The overload for 8-bit text must give the same answer as the one for QString.
        QCOMPARE(VersionOrder::isBelow(version.toUtf8(), other.toUtf8()), below);
    }

    void eightBitOrderIsUnsigned()
    {
        QVERIFY(VersionOrder::isBelow(QByteArrayView("2.0.0.56"), QByteArrayView("2.0.0.6")));
        QVERIFY(!VersionOrder::isBelow(QByteArrayView("2.0.0.56"), QByteArrayView("2.0.0.100")));
        QVERIFY(VersionOrder::isBelow(QByteArrayView("2.0"), QByteArrayView("2.0\xE9")));
    }

    void decide_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("fix");
        QTest::addColumn<QString>("checked");  // Base, Patch, Fix as x or -
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<int>("offered"); // -1: none

        // The prefix in u"Update" is part of the literal, so a variable named u does not clash
        // with it.
        const QString r = u"Redownload"_s, u = u"Update"_s, n = u"---"_s;
        QTest::newRow("latest installed") << u"2.1.3"_s << u"2.0"_s << u"2.1"_s << u"2.1.3"_s
                                          << u"xxx"_s << u"xxx"_s << QStringList{r, r, r} << -1;
        QTest::newRow("patch installed: fix next") << u"2.1"_s << u"2.0"_s << u"2.1"_s << u"2.1.3"_s
                                                   << u"xx-"_s << u"xxx"_s << QStringList{r, r, u} << int(Fix);
        QTest::newRow("base installed: patch next") << u"2.0"_s << u"2.0"_s << u"2.1"_s << u"2.1.3"_s
                                                    << u"x--"_s << u"xx-"_s << QStringList{r, u, n} << int(Patch);
        QTest::newRow("nothing installed: base next") << QString() << u"2.0"_s << u"2.1"_s << u"2.1.3"_s
                                                      << u"---"_s << u"x--"_s << QStringList{u, n, n} << int(Base);
        // No version is below an empty one, so without a Fix version even an empty installed
        // version passes for the latest. The three rows are checked and nothing is offered.
        QTest::newRow("no Fix version: nothing offered") << QString() << u"2.0"_s << u"2.1"_s << QString()
                                                         << u"xxx"_s << u"xxx"_s << QStringList{r, r, r} << -1;
        // As text, 1.9 is not below 1.10, so the installed version counts as the latest.
        QTest::newRow("1.9 installed, 1.10 latest") << u"1.9"_s << u"1.0"_s << u"1.5"_s << u"1.10"_s
                                                    << u"xxx"_s << u"xxx"_s << QStringList{r, r, r} << -1;
    }
    void decide()
    {
        QFETCH(QString, installed);
        QFETCH(QString, base);
        QFETCH(QString, patch);
        QFETCH(QString, fix);
        QFETCH(QString, checked);
        QFETCH(QString, enabled);
        QFETCH(QStringList, captions);
        QFETCH(int, offered);

        // Just the versions are filled in: the decision has to come from them and the installed
        // version.
        ComponentUpdates updates;
        updates[Base].Version = base;
        updates[Patch].Version = patch;
        updates[Fix].Version = fix;
        const UpdateDecision decision = UpdateDecision::decide(installed, updates);
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(decision.checked[row], checked[row] == u'x');
            QCOMPARE(decision.enabled[row], enabled[row] == u'x');
            QCOMPARE(decision.captions[row], captions[row]);
        }
        // An empty optional becomes -1, which is no component's number, so that one int column
        // covers both cases.
        QCOMPARE(decision.offered ? int(*decision.offered) : -1, offered);
    }

    // The value is first rounded to four significant digits and then printed with two decimals.
    // 123.456 becomes 123.5 and then "123.50"; 1234.56 becomes 1235 and then "1235.00". From ten
    // thousand on the decimals are dropped, and whole megabytes are kept: 12345.67 gives "12346".
    void sizeText_data()
    {
        QTest::addColumn<double>("megabytes");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        // Starts from a float, the type in which the update records hold their sizes.
        QTest::newRow("four digits, two decimals") << double(12.3453f) << u"C"_s << u"12.35"_s;
        QTest::newRow("rounded to four digits") << 123.456 << u"C"_s << u"123.50"_s;
        QTest::newRow("thousands") << 1234.56 << u"C"_s << u"1235.00"_s;
        QTest::newRow("tiny") << 0.004 << u"C"_s << u"0.00"_s;
        QTest::newRow("zero") << 0.0 << u"C"_s << u"0.00"_s;
        QTest::newRow("decimal comma") << 12.3453 << u"de_DE"_s << u"12,35"_s;
        // The locale sets the decimal sign, but its group separator is left out: "1235.00", not
        // "1,235.00".
        QTest::newRow("no group separator") << 1234.56 << u"en_US"_s << u"1235.00"_s;
        QTest::newRow("just below ten thousand") << 9999.4 << u"C"_s << u"9999.00"_s;
        QTest::newRow("ten thousand and more: whole megabytes") << 12345.67 << u"de_DE"_s << u"12346"_s;
    }
    void sizeText()
    {
        QFETCH(double, megabytes);
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QCOMPARE(SizeText::megabytes(megabytes, QLocale(locale)), text);
    }
};

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestUpdateDecision)
#include "tst_updatedecision.moc"
