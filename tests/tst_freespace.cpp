/*
 * Pins down how a lack of disk space is worked out and worded. One test feeds byte counts straight
 * into the message, so its result does not depend on the disk; the others ask the system about a
 * temporary folder and about paths below it that do not exist.
 */
#include "core/net/FreeSpace.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestFreeSpace : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot before the tests. The C locale writes a full stop as decimal point
    // and no group separators, as the expected sizes have them.
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    void shortageNamesTheFolderAndBothSizes_data()
    {
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<QString>("message");
        const QString folder = u"Not enough free space in \""_s
                               + QDir::toNativeSeparators(u"/games/sourcemods"_s) + u"\": "_s;
        QTest::newRow("megabytes") << qint64(1234) * 1048576 << qint64(12) * 1048576
                                   << folder + u"1234.00MB needed, 12.00MB free."_s;
        QTest::newRow("fractions") << qint64(1572864) << qint64(524288)
                                   << folder + u"1.50MB needed, 0.50MB free."_s;
        // 20 * 1024 * 1048576 bytes are 20480MB, shown without decimals, while 1234.00MB above
        // still has two.
        QTest::newRow("tens of gigabytes") << qint64(20) * 1024 * 1048576 << qint64(0)
                                           << folder + u"20480MB needed, 0.00MB free."_s;
    }
    void shortageNamesTheFolderAndBothSizes()
    {
        QFETCH(qint64, needed);
        QFETCH(qint64, free);
        QFETCH(QString, message);
        QCOMPARE(FreeSpace::shortageMessage(u"/games/sourcemods"_s, needed, free), message);
    }

    // The download folder may not exist yet: its file system is the nearest parent's.
    void checkAnswersForAFolderNotMadeYet()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"varngame/download"_s);
        QVERIFY(FreeSpace::available(folder) > 0);
        QCOMPARE(FreeSpace::check(folder, 1), QString());
        // 2^60 bytes exceed the room on an ordinary disk, so the refusal does not depend on the
        // machine.
        const QString refused = FreeSpace::check(folder, qint64(1) << 60);
        QVERIFY2(refused.startsWith(u"Not enough free space in \""_s + QDir::toNativeSeparators(folder)
                                    + u"\": "_s),
                 qPrintable(refused));
        QVERIFY(refused.contains(u"MB needed, "_s));
    }

    // The chunk cache and the staging draw on one free space where one file system holds both.
    void sameFileSystem()
    {
        QTemporaryDir dir;
        QVERIFY(FreeSpace::sameFileSystem(dir.path(), dir.filePath(u"not made/yet"_s)));
#ifdef Q_OS_LINUX
        QVERIFY(!FreeSpace::sameFileSystem(dir.path(), u"/proc"_s));
#endif
    }
};

QTEST_GUILESS_MAIN(TestFreeSpace)
#include "tst_freespace.moc"
