/*
 * Feeds pieces of 7-Zip's console output to a parser and checks the percentage it reports after
 * each one, then runs 7-Zip on a package built here and feeds its output to the same parser. The
 * parser carries what it has read from one piece to the next, so the order of the pieces counts
 * and each case starts with a fresh one. The last case checks the Windows command line text of the
 * same kind of extraction.
 */
#include "core/archive/SevenZip.h"
#include "core/archive/SevenZipProgress.h"
#include "platform/Platform.h"
#include "tests/support/ArchiveBuilder.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestSevenZipProgress : public QObject
{
    Q_OBJECT

private slots:
    void pieces_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QList<int>>("percents"); // after each piece

        QTest::newRow("one line") << QByteArrayList{" 42% 12 - varngame/file"} << QList<int>{42};
        // The digits alone give -1: a number counts once its percent sign has come, so the 4 must
        // be kept until the next piece brings "2%".
        QTest::newRow("a number cut in two")
            << QByteArrayList{"  4", "2% 3 - varngame/a"} << QList<int>{-1, 42};
        QTest::newRow("percent sign in the next piece")
            << QByteArrayList{" 42", "%"} << QList<int>{-1, 42};
        // 7-Zip rubs out its last line with backspaces and blanks before the next one.
        QTest::newRow("rubbed out and printed anew")
            << QByteArrayList{"  0%\b\b\b\b    \b\b\b\b 14% 1\b\b\b\b\b\b      \b\b\b\b\b\b 69% 1",
                              "\b\b\b\b\b\b      \b\b\b\b\b\b100% 21 - varngame/f28\b\b\b\b"}
            << QList<int>{69, 100};
        // Two percentages in one piece give one result, the later: 55 is passed over for 60.
        QTest::newRow("carriage returns") << QByteArrayList{"\r 55% 2\r 60% 3\r\n"} << QList<int>{60};
        QTest::newRow("a percent in a file name")
            << QByteArrayList{"  7% 3 - varngame/50% off.txt"} << QList<int>{7};
        QTest::newRow("header lines hold none")
            << QByteArrayList{"Extracting archive: 100%.7z\nPath = 100%.7z\n"} << QList<int>{-1};
        // A number above 100 is ignored, not cut down to 100, so the result stays -1.
        QTest::newRow("no more than 100") << QByteArrayList{"250%\b\b\b\b"} << QList<int>{-1};
        // The second piece holds no percentage, and feed() then returns the last one again: 93,
        // not -1.
        QTest::newRow("the summary keeps the last")
            << QByteArrayList{" 93% 5\b\b\b\b\b\b", "Everything is Ok\n\nFiles: 30\n"} << QList<int>{93, 93};
    }
    void pieces()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QList<int>, percents);
        SevenZipProgress progress;
        QList<int> seen;
        for (const QByteArray &piece : pieces)
            seen.append(progress.feed(piece));
        QCOMPARE(seen, percents);
        QCOMPARE(progress.percent(), percents.last());
    }

    // 7-Zip itself, with the command the updater runs, read in small pieces.
    void realSevenZip()
    {
        // 3 MiB left unset because the loop below writes each byte; the fixed seed gives the same
        // bytes in every run.
        QByteArray incompressible(3 << 20, Qt::Uninitialized);
        QRandomGenerator generator(7);
        for (char &c : incompressible)
            c = char(generator.bounded(256));
        QTemporaryDir work;
        const QString package = work.filePath(u"VarnUpdate-2.1.7z"_s);
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sevenZipPackage({{u"varngame/version.txt"_s, "2.1"},
                                    {u"varngame/a.vpk"_s, incompressible},
                                    {u"varngame/b.vpk"_s, incompressible.right(1 << 20)}}));
        // Closing writes out what QFile still buffers; 7-Zip opens the package as another process
        // and would otherwise find it cut short.
        file.close();
        const QString staging = work.filePath(u".varn-staging"_s);

        QProcess sevenZip;
        sevenZip.start(createSystemPlatform()->sevenZipProgram(),
                       SevenZip::extractWithProgress(package, staging).arguments);
        QVERIFY(sevenZip.waitForFinished(60000));
        QCOMPARE(sevenZip.exitCode(), 0);
        const QByteArray output = sevenZip.readAllStandardOutput();
        // 7-Zip prints a percentage when it starts and then a few times a second: a quick unpack
        // may show 0% only. The engine takes the exit code as the end.
        SevenZipProgress progress;
        int last = -1;
        // Five bytes a step, and the last step takes what is left: 12 bytes go in as 5, 5 and 2.
        // Without the minimum, sliced() would reach past the end.
        for (qsizetype at = 0; at < output.size(); at += 5) {
            const int percent = progress.feed(output.sliced(at, std::min<qsizetype>(5, output.size() - at)));
            // Starting from -1 lets feed() return -1 until the first percentage; after that the
            // value may stand still but not fall.
            QVERIFY(percent >= last && percent <= 100);
            last = percent;
        }
        // A parser that found nothing would pass the loop with -1 throughout, so one percentage at
        // least must have been seen.
        QVERIFY(last >= 0);
        QFile version(staging + u"/varngame/version.txt"_s);
        QVERIFY(version.open(QIODevice::ReadOnly));
        QCOMPARE(version.readAll(), QByteArray("2.1"));
    }

    void extractCommand()
    {
        const ProcessCommand windows = SevenZip::extractWithProgress(
            u"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdate-2.1.7z"_s,
            u"C:\\Program Files (x86)\\Steam\\steamapps\\sourcemods\\.varn-staging"_s);
        // Compared as one string because the quoting is part of the result: the staging path has
        // spaces and must stay one argument.
        QCOMPARE(windows.windowsParameters,
                 u"x -y -bsp1 -o\"C:\\Program Files (x86)\\Steam\\steamapps\\sourcemods\\.varn-staging\\\" "
                 u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdate-2.1.7z\""_s);
    }
};

QTEST_GUILESS_MAIN(TestSevenZipProgress)
#include "tst_sevenzipprogress.moc"
