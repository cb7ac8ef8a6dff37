/*
 * Checks how the sourcemods folder is built from the Steam path. The separator is an argument and
 * selects the rules, so the Windows rows run on Linux too; nothing is looked up on a disk.
 */
#include "core/game/GameFolders.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestGameFolders : public QObject
{
    Q_OBJECT

private slots:
    void sourcemodsFolder_data()
    {
        QTest::addColumn<QString>("steamPath");
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<QString>("folder");

        QTest::newRow("Windows: drive upper-cased, slashes turned")
            << u"c:/program files/steam"_s << QChar(u'\\')
            << u"C:\\program files\\steam\\steamapps\\sourcemods"_s;
        // The slashes are turned first, giving C:\steam\, and \steamapps\sourcemods is then
        // appended whole, so the two separators meet. The result is compared as text, which makes
        // the doubled one part of the contract.
        QTest::newRow("Windows: trailing slash keeps the doubled backslash")
            << u"c:/steam/"_s << QChar(u'\\') << u"C:\\steam\\\\steamapps\\sourcemods"_s;
        QTest::newRow("Windows: network path")
            << u"//server/share/steam"_s << QChar(u'\\')
            << u"\\\\server\\share\\steam\\steamapps\\sourcemods"_s;
        QTest::newRow("Windows: letter outside ASCII keeps its case")
            << u"é:/steam"_s << QChar(u'\\') << u"é:\\steam\\steamapps\\sourcemods"_s;
        // A path that already has an upper-case drive and backslashes comes through unchanged
        // before the folders are appended.
        QTest::newRow("Windows: nothing else changes")
            << u"D:\\Games\\Steam"_s << QChar(u'\\') << u"D:\\Games\\Steam\\steamapps\\sourcemods"_s;
        QTest::newRow("Linux: appended only")
            << u"/home/me/.local/share/Steam"_s << QChar(u'/')
            << u"/home/me/.local/share/Steam/steamapps/sourcemods"_s;
        QTest::newRow("Linux: case and doubled separators kept")
            << u"/home/me/steam/"_s << QChar(u'/') << u"/home/me/steam//steamapps/sourcemods"_s;
    }
    void sourcemodsFolder()
    {
        QFETCH(QString, steamPath);
        QFETCH(QChar, separator);
        QFETCH(QString, folder);
        QCOMPARE(GameFolders::sourcemodsFolder(steamPath, separator), folder);
    }
};

QTEST_APPLESS_MAIN(TestGameFolders)
#include "tst_gamefolders.moc"
