/*
 * Tests how a running updater gives way to a newer one: the Windows command line as text, the
 * POSIX replacement with real processes, and the window's way from the check to the handover. The
 * window tests publish a manifest, open the window, run the check, then compare the recorded
 * dialogs, the replacements asked of the platform and the files left in the folder. Where a
 * question is expected, its answer is queued before the check, because the check is what asks it.
 */
#include "core/program/SelfReplacement.h"
#include "platform/posix/PosixPlatform.h"
#include "platform/windows/win32/ReplacementCommand.h"
#include "tests/support/Mounts.h"
#include "tests/support/ProgramImages.h"
#include "tests/support/UpdateServerFixture.h"

#include <QProcess>


using namespace Qt::StringLiterals;

namespace {

const QString reloadMessage = u"The program will be reloaded. Press OK to continue."_s;

// The permissions are set after the writing and replace those the file was created with. Without
// the run bit a script cannot be started directly, which lets a test prove that the replacement
// adds it.
void writeScript(const QString &path, const QByteArray &script, bool executable)
{
    WindowFixture::writeFile(path, script);
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QFile::setPermissions(path, permissions);
}

} // namespace

class TestSelfReplacement : public QObject
{
    Q_OBJECT

private slots:
    void windowsCommand_data()
    {
        QTest::addColumn<QString>("newFile");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QString>("command");

        // A pause, the move, tried again after longer pauses while the new file is still there,
        // then the start.
        const auto expected = [](const QString &newFile, const QString &executable, bool restart) {
            // Both paths are quoted because they may hold blanks, and /y overwrites the old
            // program without asking. Giving both values to one arg() call fills them in a single
            // pass, so a %1 or %2 inside a path is left alone.
            const QString move = u"Move /y \"%1\" \"%2\""_s.arg(newFile, executable);
            // Pings go out about a second apart, so -n 2 pauses for roughly one second. A single &
            // goes on to the next command whether or not the one before succeeded.
            QString command = u"C:\\Windows\\system32\\cmd.exe /c ping -n 2 localhost > nul & "_s + move;
            // The counts 3, 5 and 9 pause for about 2, 4 and 8 seconds, which with the first pause
            // gives the old program some 15 seconds to end. A move that worked has taken the new
            // file away, so the remaining rounds are skipped. The outer brackets keep each "if" to
            // its own round; without them a false condition would also skip everything after it,
            // the start included.
            for (const char *pings : {"3", "5", "9"})
                command += u" & (if exist \"%1\" (ping -n %2 localhost > nul & %3))"_s.arg(
                    newFile, QLatin1StringView(pings), move);
            // Start takes its first quoted argument as a window title, so the empty pair of quotes
            // has to stand before the program's path.
            return command + (restart ? u" & Start \"\" \"%1\""_s.arg(executable) : QString());
        };
        // Written out in full instead of built by the helper above, so that a mistake in the
        // helper cannot hide the same mistake in the command.
        QTest::newRow("in Program Files")
            << u"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe"_s
            << u"C:\\Program Files\\Varn\\VarnUpdater.exe"_s << true
            << u"C:\\Windows\\system32\\cmd.exe /c ping -n 2 localhost > nul & Move /y "
               u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" "
               u"\"C:\\Program Files\\Varn\\VarnUpdater.exe\" & (if exist "
               u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" (ping -n 3 localhost > nul & "
               u"Move /y \"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" "
               u"\"C:\\Program Files\\Varn\\VarnUpdater.exe\")) & (if exist "
               u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" (ping -n 5 localhost > nul & "
               u"Move /y \"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" "
               u"\"C:\\Program Files\\Varn\\VarnUpdater.exe\")) & (if exist "
               u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" (ping -n 9 localhost > nul & "
               u"Move /y \"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdater.exe\" "
               u"\"C:\\Program Files\\Varn\\VarnUpdater.exe\")) & Start \"\" "
               u"\"C:\\Program Files\\Varn\\VarnUpdater.exe\""_s;
        // These paths bring letters outside ASCII, a blank and round brackets, which would end a
        // bracketed group in cmd if they were not quoted.
        const QString otherFile = u"C:\\Users\\Игрок\\AppData\\Roaming\\Varn\\VarnUpdater.exe"_s;
        const QString otherExecutable = u"D:\\Games\\varn-tools\\updater (2).exe"_s;
        QTest::newRow("another name and folder") << otherFile << otherExecutable << true
                                                 << expected(otherFile, otherExecutable, true);
        // 3 characters for the drive, 24 times 12 for the folders and 15 for the file name make
        // 306, well past the classic Windows limit of 260.
        const QString deep = u"D:\\"_s + QString(u"deep folder\\"_s).repeated(24) + u"VarnUpdater.exe"_s;
        QVERIFY(deep.size() >= 260);
        QTest::newRow("a path of 260 characters and more")
            << u"C:\\V\\VarnUpdater.exe"_s << deep << true << expected(u"C:\\V\\VarnUpdater.exe"_s, deep, true);
        QTest::newRow("the command line's update, not started again")
            << u"C:\\Varn\\VarnUpdater.exe"_s << u"C:\\Server\\VarnUpdater.exe"_s << false
            << expected(u"C:\\Varn\\VarnUpdater.exe"_s, u"C:\\Server\\VarnUpdater.exe"_s, false);
    }
    // The command is only compared as text and not run, so no cmd.exe is needed.
    void windowsCommand()
    {
        QFETCH(QString, newFile);
        QFETCH(QString, executable);
        QFETCH(bool, restart);
        QFETCH(QString, command);
        QCOMPARE(QString::fromStdWString(win32::replacementCommand(
                     L"C:\\Windows\\system32\\cmd.exe", newFile.toStdWString(),
                     executable.toStdWString(), restart)),
                 command);
    }

    // Hands over while the old script is still in its half-second sleep, then follows the new one
    // by the file it leaves. The blanks in the running folder's name show that the path survives
    // as one argument.
    void posixReplacementWithRealProcesses()
    {
        QTemporaryDir dir;
        const QString running = dir.filePath(u"bin with blanks/VarnUpdater"_s);
        const QString download = dir.filePath(u"Varn/VarnUpdater.exe"_s);
        QDir().mkpath(QFileInfo(running).path());
        QDir().mkpath(QFileInfo(download).path());
        writeScript(running, "#!/bin/sh\nsleep 0.5\n", true);
        // The new updater leaves a mark beside itself, whole once it is there (the test may look
        // between the shell's creating a file and writing it); it arrives without its run bit.
        writeScript(download,
                    "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/started.part\"\n"
                    "mv \"$(dirname \"$0\")/started.part\" \"$(dirname \"$0\")/started\"\n",
                    false);

        QProcess old;
        old.start(running, {});
        QVERIFY(old.waitForStarted());
        PosixPlatform(QString()).startUpdaterReplacement(download, running, old.processId(), true);

        // Collects the ended child, whose process id would otherwise stay taken.
        QVERIFY(old.waitForFinished(5000));
        const QString mark = QFileInfo(running).path() + u"/started"_s;
        // The new script is not a QProcess of this test, so its mark is all there is to wait for.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(mark), 10000);
        // The script writes the path it was started by, so this proves that it ran from the old
        // program's place and not from the download folder. The trimming removes echo's line end.
        QCOMPARE(WindowFixture::readFile(mark).trimmed(), running.toUtf8());
        QVERIFY(!QFileInfo::exists(download));
        QVERIFY(QFileInfo(running).isExecutable());
        // Only the new script contains this word; the old one just sleeps.
        QVERIFY(WindowFixture::readFile(running).contains("started"));
    }

    // Follows a Yes to the end: the new updater is fetched, the reload is announced, the platform
    // is asked for the replacement and the window closes.
    void yesReplacesTheUpdater()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        const QByteArray newUpdater = ProgramImages::pe(0x8664);
        fixture.server.serve(u"/VarnUpdater.exe"_s, newUpdater);
        TMainForm &window = fixture.open();
        window.show();
        Dialogs::queueAnswer(QMessageBox::Yes);
        fixture.check();

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        // The one queued Yes belongs to the question; the second box merely announces the reload
        // and has no button but OK.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].caption, u"Update found"_s);
        QCOMPARE(boxes[1].text, reloadMessage);
        QCOMPARE(boxes[1].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // Beside the updater, on its own disk, ready to be renamed over it.
        const QString staged = fixture.executable() + u".new"_s;
        // The test platform notes the request without carrying it out, which is why the staged
        // file can still be read afterwards.
        QCOMPARE(fixture.platform.replacements, QStringList{staged + u" -> "_s + fixture.executable()});
        QCOMPARE(WindowFixture::readFile(staged), newUpdater);
        QVERIFY(!QFileInfo::exists(fixture.varnFolder() + u"/VarnUpdater.exe"_s));
        QVERIFY(!window.isVisible());
        QVERIFY(QFileInfo::exists(fixture.settingsPath()));
        // The check has finished its work behind the closed window.
        QVERIFY(!window.busy());
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|12.35MB"_s);
        QVERIFY(!fixture.manifestCopyExists());
    }

    // When the updater's folder cannot be written, the check asks nothing and fetches nothing; the
    // memo tells the user where to get the new version instead.
    void updaterThatCannotBeReplacedIsNamedNotOffered()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        const QString source = fixture.root.filePath(u"bin-source"_s);
        const QString readOnly = fixture.root.filePath(u"bin"_s);
        QDir().mkpath(source);
        WindowFixture::writeFile(source + u"/VarnUpdater"_s, "old updater");
        // The old updater is written to the source folder first, as nothing can be written through
        // the read-only mount. A mount is used because permission bits would not stop a test run
        // as root.
        const ReadOnlyMount mount(source, readOnly);
        if (!mount.mounted())
            QSKIP("read-only bind mounts are not allowed here");
        TMainForm &window = fixture.open();
        // Has to come before the check, which decides by this path whether the updater can be
        // replaced.
        window.findChild<UpdateEngine *>()->setExecutablePath(readOnly + u"/VarnUpdater"_s);
        fixture.check();

        QVERIFY(Dialogs::takeRecorded().isEmpty()); // no question
        QCOMPARE(fixture.server.requests().count(u"GET /VarnUpdater.exe"_s), 0);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|12.35MB"_s);
        const QStringList memo = fixture.memo().split(u'\n');
        QCOMPARE(memo.first(), u"Latest Varn version is 2.1.3"_s);
        QCOMPARE(memo.last(), u"A newer Varn Updater (version 9.0) is available. This updater cannot "
                              u"replace itself in \""_s
                                  + readOnly + u"\", which is read-only: download it from "_s
                                  + fixture.server.url(u"/VarnUpdater.exe"_s)
                                  + u" and put it in a folder of yours, such as your home folder."_s);
    }

    // A complete VarnUpdater.exe from earlier lies in the folder while the new download breaks
    // off. The old file must be gone afterwards, or it could pass for the one just fetched.
    void staleDownloadIsNeverInstalled()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        fixture.server.closeEarly(u"/VarnUpdater.exe"_s, 700000, 1000);
        TMainForm &window = fixture.open();
        window.show();
        WindowFixture::writeFile(fixture.varnFolder() + u"/VarnUpdater.exe"_s, "stale updater");
        Dialogs::queueAnswer(QMessageBox::Yes);
        fixture.check();

        QCOMPARE(Dialogs::takeRecorded().size(), 1); // the question, no reload message
        QVERIFY(fixture.platform.replacements.isEmpty());
        // What arrived is kept to be resumed, but nothing can be taken for a new updater.
        QCOMPARE(fixture.appFolderFiles(), (QStringList{u"Varn.cfg"_s, u"VarnUpdater.exe.part"_s,
                                                        u"VarnUpdater.exe.part.info"_s}));
        QVERIFY(window.isVisible());
    }

    void failedOrCancelledTransferSaysSoAlone_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("failed") << false;
        QTest::newRow("cancelled") << true;
    }
    // In the "failed" row nothing is served under /Base.exe, so the transfer cannot succeed; in
    // the "cancelled" row the file comes slowly and the button is clicked again meanwhile. Both
    // must end alike, with a single memo line and no dialog.
    void failedOrCancelledTransferSaysSoAlone()
    {
        QFETCH(bool, cancel);
        // A Base record whose file is an executable takes the updater's way.
        UpdateServerFixture fixture{QString()};
        fixture.publish(fixture.manifest({{u"FileBase"_s, u"SERVER/Base.exe"_s}}));
        if (cancel)
            fixture.server.trickle(u"/Base.exe"_s, QByteArray(4 * 1048576, 'x'), 16 * 1024, 20);
        TMainForm &window = fixture.open();
        window.show();
        fixture.check();
        auto *base = fixture.control<QPushButton>("BaseUpdate");
        // Arranged ahead of the click below, because the transfer has already ended when that
        // click returns.
        if (cancel)
            fixture.clickDuringTransfer("BaseUpdate");
        QTest::mouseClick(base, Qt::LeftButton);

        QVERIFY(Dialogs::takeRecorded().isEmpty());
        QCOMPARE(fixture.memo(), u"Something went wrong :c"_s);
        QVERIFY(fixture.platform.replacements.isEmpty());
        // Unlike the updater's broken download above, no partial file stays behind here.
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QVERIFY(window.isVisible());
        QVERIFY(!window.busy());
        // The button has its first caption back, so the update can be tried again.
        QCOMPARE(base->text(), u"Update"_s);
    }
};

// The window tests need a full widget application, so the GUI-less main used for plain parsing
// would not do.
QTEST_MAIN(TestSelfReplacement)
#include "tst_selfreplacement.moc"
