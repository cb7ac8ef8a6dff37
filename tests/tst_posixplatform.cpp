/*
 * Tests PosixPlatform against the running system: real files in temporary folders, the real PATH
 * variable and real child processes started through `/bin/sh`. The home and the updater's own
 * folder are constructor arguments, so the searches can be pointed at folders built for the test.
 * The process tests look at what comes back from a child: its exit code, its output and the end of
 * its error output.
 */
#include "platform/posix/PosixPlatform.h"
#include "tests/support/SteamHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestPosixPlatform : public QObject
{
    Q_OBJECT

private slots:
    void steamIsLookedForInTheHome()
    {
        QTemporaryDir home;
        // In these entries `~` is the temporary home, as the expected path below shows.
        SteamHome::build(home.path(), {u"~/.steam/registry.vdf: SteamPath=~/.local/share/Steam"_s,
                                       u"~/.local/share/Steam/steamapps/sourcemods/"_s});
        const SteamLocations::Found found = PosixPlatform(home.path()).findSteam();
        QCOMPARE(found.sourcemods, home.filePath(u".local/share/Steam/steamapps/sourcemods"_s));
        QVERIFY(found.searched);
    }

    void sevenZipIsFound_data()
    {
        QTest::addColumn<QStringList>("onPath");
        QTest::addColumn<QString>("besideProgram"); // a 7zz in the updater's own folder: "", "runnable", "not runnable"
        QTest::addColumn<QString>("found");         // a name on the path, or "beside"
        // Taken together the rows fix the order of preference: 7z, then 7zz, then 7za on the PATH,
        // and the copy beside the updater last.
        QTest::newRow("p7zip's 7z") << QStringList{u"7z"_s, u"7zz"_s} << QString() << u"7z"_s;
        QTest::newRow("7-Zip's 7zz") << QStringList{u"7zz"_s, u"7za"_s} << QString() << u"7zz"_s;
        QTest::newRow("stand-alone 7za") << QStringList{u"7za"_s} << QString() << u"7za"_s;
        QTest::newRow("none") << QStringList{} << QString() << QString();
        QTest::newRow("only the bundled 7zz") << QStringList{} << u"runnable"_s << u"beside"_s;
        QTest::newRow("the system's before the bundled")
            << QStringList{u"7za"_s} << u"runnable"_s << u"7za"_s;
        // The file exists but lacks the permission to execute, so it must be passed over and not
        // returned.
        QTest::newRow("a bundled 7zz that cannot run") << QStringList{} << u"not runnable"_s << QString();
    }
    void sevenZipIsFound()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, besideProgram);
        QFETCH(QString, found);
        QTemporaryDir bin;
        QTemporaryDir programFolder;
        // A failing QVERIFY returns from this lambda only: the failure is recorded, but the test
        // function goes on.
        const auto writeProgram = [](const QString &path, bool runnable) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner
                                | (runnable ? QFile::ExeOwner : QFile::Permissions()));
        };
        for (const QString &program : onPath)
            writeProgram(bin.filePath(program), true);
        if (!besideProgram.isEmpty())
            writeProgram(programFolder.filePath(u"7zz"_s), besideProgram == u"runnable"_s);
        // PATH belongs to the whole process. It is narrowed to the temporary folder so that a
        // 7-Zip installed on the machine cannot answer, and restored before QCOMPARE, because a
        // failing QCOMPARE returns at once and would leave the changed PATH to the tests that
        // follow.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8());
        const QString program = PosixPlatform(QString(), programFolder.path()).sevenZipProgram();
        qputenv("PATH", path);
        QCOMPARE(program, found.isEmpty()       ? QString()
                          : found == u"beside"_s ? programFolder.filePath(u"7zz"_s)
                                                 : bin.filePath(found));
    }

    void runAndWaitTellsTheExitCode_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode"); // -1: no exit code
        QTest::newRow("success") << u"/bin/sh"_s << QStringList{u"-c"_s, u"exit 0"_s} << 0;
        QTest::newRow("fatal error") << u"/bin/sh"_s << QStringList{u"-c"_s, u"exit 2"_s} << 2;
        // The shell takes the argument after its script as `$0` and the next as `$1`. It exits
        // with 7 only if `$1` arrives as one piece, blanks and quotes included.
        QTest::newRow("arguments arrive whole")
            << u"/bin/sh"_s << QStringList{u"-c"_s, u"[ \"$1\" = 'a \"b\" c' ] && exit 7"_s, u"sh"_s, u"a \"b\" c"_s} << 7;
        QTest::newRow("cannot be started") << u"/nonexistent/7z"_s << QStringList{} << -1;
        // `$$` is the shell's own process id, so the shell ends itself by a signal. A process that
        // dies this way has no exit code.
        QTest::newRow("crashed") << u"/bin/sh"_s << QStringList{u"-c"_s, u"kill -SEGV $$"_s} << -1;
    }
    void runAndWaitTellsTheExitCode()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        PosixPlatform platform{QString()};
        const std::optional<int> result = platform.runAndWait(program, {arguments, QString()}, true);
        // -1 can stand for "no exit code" because an exit code on POSIX lies between 0 and 255.
        QCOMPARE(result.value_or(-1), exitCode);
    }

    // A program that fails says why in its last lines: those stay for the message, the rest goes.
    void runAndReadKeepsTheEndOfTheErrors()
    {
        PosixPlatform platform{QString()};
        QByteArray output;
        // The script writes one line to its output and 2001 lines to its errors, and the two
        // streams must stay apart.
        const ProgramEnd end = platform.runAndRead(
            u"/bin/sh"_s,
            {{u"-c"_s, u"echo listed; for i in $(seq 2000); do echo \"noise $i\" >&2; done; "
                       u"echo 'ERROR: x.7z : No space left on device' >&2; exit 2"_s},
             QString()},
            [&](QByteArrayView piece) { output += piece; });
        QCOMPARE(end.exitCode, 2);
        QCOMPARE(output, "listed\n"_ba);
        // The last four lines are left, joined by single blanks, whereas the normal output above
        // keeps its line end.
        QCOMPARE(end.errorOutput,
                 u"noise 1998 noise 1999 noise 2000 ERROR: x.7z : No space left on device"_s);
    }
};

QTEST_MAIN(TestPosixPlatform)
#include "tst_posixplatform.moc"
