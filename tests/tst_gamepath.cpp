/*
 * Tabulates which paths a package or manifest may name below varngame, and which single problem is
 * reported for the others. Each row gives a path, whether it is a folder and how its steps are
 * taken, and one test slot passes these to GamePath::problem. Where several problems apply, the
 * expected value also fixes which one wins.
 */
#include "core/text/GamePath.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using GamePath::Problem;
using GamePath::Steps;

// Makes the two types known to QMetaType, through which addColumn and QFETCH carry the columns.
Q_DECLARE_METATYPE(GamePath::Problem)
Q_DECLARE_METATYPE(GamePath::Steps)

class TestGamePath : public QObject
{
    Q_OBJECT

private slots:
    void problem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Problem>("problem");

        const auto row = [](const char *name, const QString &path, bool isFolder, Steps steps, Problem problem) {
            // The suffix keeps the two rows that share a name apart in the test's output, such as
            // "a file (normalised)" and "a file (as written)".
            QTest::addRow("%s (%s)", name, steps == Steps::Normalised ? "normalised" : "as written")
                << path << isFolder << steps << problem;
        };
        // Most paths are judged alike however their steps are taken.
        const auto both = [&](const char *name, const QString &path, bool isFolder, Problem problem) {
            row(name, path, isFolder, Steps::Normalised, problem);
            row(name, path, isFolder, Steps::AsWritten, problem);
        };

        both("a file", u"varngame/bin/client.so"_s, false, Problem::None);
        both("a folder", u"varngame/maps"_s, true, Problem::None);
        both("backslashes", u"varngame\\bin\\client.dll"_s, false, Problem::None);
        // Dots beside other characters are part of a name. A step of two or more dots alone is a
        // climb, as the rows with "..." and ".. " show.
        both("names with dots that stay names", u"varngame/..x/y..z/.cfg"_s, false, Problem::None);
        both("varngame as a folder", u"varngame"_s, true, Problem::None);
        // The same text passes as a folder one row above: varngame itself may be a folder, but a
        // file must lie below it.
        both("varngame as a file", u"varngame"_s, false, Problem::OutsideGameFolder);
        both("empty", QString(), false, Problem::NoName);
        both("absolute", u"/varngame/x"_s, false, Problem::AbsolutePath);
        both("absolute with a backslash", u"\\varngame\\x"_s, false, Problem::AbsolutePath);
        // Two leading separators are judged before one, so this is a network path and not merely
        // an absolute one.
        both("network", u"//server/share/varngame/x"_s, false, Problem::NetworkPath);
        both("network with backslashes", u"\\\\server\\share\\varngame\\x"_s, false, Problem::NetworkPath);
        both("Windows device namespace", u"\\\\?\\C:\\varngame\\x"_s, false, Problem::NetworkPath);
        // Without a separator after the colon, Windows takes such a path relative to the drive's
        // current folder, so it is refused like a drive root.
        both("a drive", u"C:varngame/x"_s, false, Problem::DrivePath);
        both("a drive root", u"c:\\varngame\\x"_s, false, Problem::DrivePath);
        both("a colon further on", u"varngame/a:b"_s, false, Problem::Colon);
        // The first step is not varngame either, yet the colon is what gets reported. On NTFS a
        // colon after a name selects a stream of that file or folder.
        both("a stream on a folder", u"varngame:stream"_s, true, Problem::Colon);
        both("a parent step", u"varngame/../othermod/x"_s, false, Problem::ParentStep);
        // This resolves to varngame/b, inside the folder, and is refused all the same: a parent
        // step is judged by its presence, not by where it leads.
        both("a parent step that stays inside", u"varngame/a/../b"_s, false, Problem::ParentStep);
        both("a parent step first", u"../varngame/x"_s, false, Problem::ParentStep);
        both("climbing with backslashes", u"varngame\\..\\..\\x"_s, false, Problem::ParentStep);
        both("three dots", u"varngame/.../x"_s, false, Problem::ParentStep);
        both("dots and a blank", u"varngame/.. /x"_s, false, Problem::ParentStep);
        both("a climb at the end of a folder", u"varngame/maps/.."_s, true, Problem::ParentStep);
        both("another mod", u"othermod/x"_s, false, Problem::OutsideGameFolder);
        // The first step is compared whole; a mere prefix match would let varngamex through.
        both("a longer name", u"varngamex/y"_s, false, Problem::OutsideGameFolder);
        // Another folder on Linux; refused everywhere so that a path means the same on each system.
        both("another case", u"VARNGAME/x"_s, false, Problem::OutsideGameFolder);

        // 7-Zip drops empty and "." steps when it unpacks; a path used as written must not have them.
        row("an empty step", u"varngame//x"_s, false, Steps::Normalised, Problem::None);
        row("an empty step", u"varngame//x"_s, false, Steps::AsWritten, Problem::OddStep);
        row("a dot step", u"varngame/./x"_s, false, Steps::Normalised, Problem::None);
        row("a dot step", u"varngame/./x"_s, false, Steps::AsWritten, Problem::OddStep);
        row("a leading dot step", u"./varngame/x"_s, false, Steps::Normalised, Problem::None);
        row("a leading dot step", u"./varngame/x"_s, false, Steps::AsWritten, Problem::OddStep);
        row("a trailing separator", u"varngame/maps/"_s, true, Steps::Normalised, Problem::None);
        row("a trailing separator", u"varngame/maps/"_s, true, Steps::AsWritten, Problem::OddStep);
        // Dropping the empty last step leaves varngame as a file, which has the same answer as
        // that path without the separator.
        row("varngame and a separator as a file", u"varngame/"_s, false, Steps::Normalised,
            Problem::OutsideGameFolder);
        // Normalising leaves no step at all. The text was not empty, so the answer is
        // OutsideGameFolder and not NoName.
        row("only a dot", u"."_s, true, Steps::Normalised, Problem::OutsideGameFolder);
        row("only a dot", u"."_s, true, Steps::AsWritten, Problem::OddStep);
        // A climb is the worse fault, named whatever else is odd.
        row("an empty step, then a climb", u"varngame//../x"_s, false, Steps::AsWritten, Problem::ParentStep);
    }
    void problem()
    {
        QFETCH(QString, path);
        QFETCH(bool, isFolder);
        QFETCH(Steps, steps);
        QFETCH(Problem, problem);
        QCOMPARE(GamePath::problem(path, isFolder, steps), problem);
    }
};

QTEST_GUILESS_MAIN(TestGamePath)
#include "tst_gamepath.moc"
