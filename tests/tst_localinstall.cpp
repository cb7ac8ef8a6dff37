/*
 * Drives the main window through WindowFixture and checks how it settles on the sourcemods folder
 * and which installed version it reads there. The tests prepare the settings file, the folders and
 * the fixture's platform before open(), because the window looks at them while it starts. After
 * that they press buttons or invoke ReadInstalledVersion, and compare the path box with
 * gamePath(), and the version with its caption. Message boxes are recorded instead of shown, so a
 * test can also demand that there were none.
 */
#include "tests/support/SteamHome.h"
#include "tests/support/WindowFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

const QString steamPath = u"/home/me/.local/share/Steam"_s;
// The Steam folder above plus steamapps/sourcemods, the part that the program has to add by
// itself.
const QString detected = u"/home/me/.local/share/Steam/steamapps/sourcemods"_s;

} // namespace

class TestLocalInstall : public QObject
{
    Q_OBJECT

private slots:
    void firstStartDetectsTheSourcemodsFolder()
    {
        WindowFixture fixture;
        // Must come before open(), as detection runs during the start.
        fixture.platform.setSteamPath(steamPath);
        TMainForm &window = fixture.open();
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), detected);
        QCOMPARE(window.gamePath(), detected);
        window.close();
        // Closing stores the detected folder, so the next start finds it as the remembered one and
        // has no need to detect.
        QCOMPARE(WindowFixture::readFile(fixture.settingsPath()),
                 "[Settings]\r\nPath=" + detected.toUtf8() + "\r\n");
    }

    void firstStartWithoutSteamKeepsTheLayoutText()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        // The box keeps the design's text, which here is its own name; gamePath() stays empty, so
        // that text is not taken for a folder.
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"QelPathEdit"_s);
        QVERIFY(window.gamePath().isEmpty());
    }

    // On Linux every place Steam may be is searched, and the memo tells the player what was
    // found below the design's own text.
    void firstStartTellsWhereSteamWasFound_data()
    {
        QTest::addColumn<QStringList>("home"); // SteamHome's lines
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("note");
        const QString native = u"~/.local/share/Steam/steamapps/sourcemods"_s;
        const QString flatpak = u"~/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/sourcemods"_s;
        // Both registry files name ~/.local/share/Steam, but the one inside the Flatpak folder
        // means the path below ~/.var/app. The varngame folder lies only in the Flatpak place, and
        // that decides the choice although the native one exists as well.
        QTest::newRow("native and Flatpak")
            << QStringList{u"~/.steam/registry.vdf: SteamPath=~/.local/share/Steam"_s, native + u'/',
                           u"~/.var/app/com.valvesoftware.Steam/.steam/registry.vdf: "
                           u"SteamPath=~/.local/share/Steam"_s,
                           flatpak + u"/varngame/"_s}
            << flatpak
            << u"Steam was found in 2 places; using \"%1\" (it holds Varn). Also found: \"%2\"."_s.arg(
                   flatpak, native);
        // A bare ~/.steam folder without a registry file does not count as a found Steam.
        QTest::newRow("no Steam")
            << QStringList{u"~/.steam/"_s} << u"QelPathEdit"_s
            << u"Steam was not found: no registry file of Steam names a folder that exists, and "
               u"none of its usual folders (native, Flatpak or Snap) is there. Choose Steam's "
               u"steamapps/sourcemods folder with the \"Change\" button, or type it into the box."_s;
    }
    void firstStartTellsWhereSteamWasFound()
    {
        QFETCH(QStringList, home);
        QFETCH(QString, box);
        QFETCH(QString, note);
        WindowFixture fixture;
        fixture.platform.steamHome = fixture.root.filePath(u"home"_s);
        // The folders have to stand before open(); the "~" in the rows is replaced by this
        // temporary home, here and in the expected texts.
        SteamHome::build(fixture.platform.steamHome, home);
        fixture.open();
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(),
                 SteamHome::expanded(box, fixture.platform.steamHome));
        QCOMPARE(fixture.control<QPlainTextEdit>("UpdateInfoMemo")->toPlainText(),
                 u"Click \"Check Update\" button to check for \nthe updates!\n"_s
                     + SteamHome::expanded(note, fixture.platform.steamHome));
    }

    void rememberedFolderWinsOverDetection()
    {
        WindowFixture fixture;
        fixture.platform.setSteamPath(steamPath);
        // Both sources offer a folder here: the platform knows Steam's, the settings name another,
        // and the settings win.
        fixture.writeSettings("[Settings]\r\nPath=/remembered\r\n");
        QCOMPARE(fixture.open().gamePath(), u"/remembered"_s);
    }

    void detectReplacesTheBoxText()
    {
        WindowFixture fixture;
        fixture.platform.setSteamPath(steamPath);
        // The line works without a [Settings] heading above it.
        fixture.writeSettings("Path=/typed\r\n");
        TMainForm &window = fixture.open();
        auto *detect = fixture.control<QPushButton>("GetFoldBut");
        QTest::mouseClick(detect, Qt::LeftButton);
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), detected);
        QCOMPARE(window.gamePath(), detected);
        // On the second click the box already holds the detected text, so QLineEdit reports no
        // change; gamePath() must still be right.
        QTest::mouseClick(detect, Qt::LeftButton);
        QCOMPARE(window.gamePath(), detected);
    }

    void detectWithoutSteamChangesNothing()
    {
        WindowFixture fixture;
        fixture.writeSettings("Path=/typed\r\n");
        TMainForm &window = fixture.open();
        // No Steam path was set, so detection finds nothing; the typed folder stays and no message
        // box appears.
        QTest::mouseClick(fixture.control<QPushButton>("GetFoldBut"), Qt::LeftButton);
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"/typed"_s);
        QCOMPARE(window.gamePath(), u"/typed"_s);
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void changePutsTheChosenFolderIntoTheBox()
    {
        WindowFixture fixture;
        fixture.writeSettings("Path=/before\r\n");
        TMainForm &window = fixture.open();
        auto *change = fixture.control<QPushButton>("ChangeFoldBut");

        // The answer is queued before the click that asks for it. An empty optional is a dialog
        // left without a choice, which must change neither the box nor gamePath().
        Dialogs::queueFolder(std::nullopt);
        QTest::mouseClick(change, Qt::LeftButton);
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"/before"_s);
        QCOMPARE(window.gamePath(), u"/before"_s);

        Dialogs::queueFolder(u"/mnt/games/sourcemods"_s);
        QTest::mouseClick(change, Qt::LeftButton);
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"/mnt/games/sourcemods"_s);
        QCOMPARE(window.gamePath(), u"/mnt/games/sourcemods"_s);
    }

    void changingTheFolderDoesNotRereadTheVersion()
    {
        WindowFixture fixture;
        const QString first = fixture.root.filePath(u"first"_s);
        WindowFixture::makeInstallation(first, "version=2.1\r\n", false);
        // The settings name a folder, so this Steam path is not used at the start, only when the
        // detect button is clicked below.
        fixture.platform.setSteamPath(fixture.root.filePath(u"steam"_s));
        fixture.writeSettings("Path=" + first.toUtf8());
        TMainForm &window = fixture.open();
        Dialogs::queueFolder(fixture.root.filePath(u"elsewhere"_s));
        QTest::mouseClick(fixture.control<QPushButton>("ChangeFoldBut"), Qt::LeftButton);
        QTest::mouseClick(fixture.control<QPushButton>("GetFoldBut"), Qt::LeftButton);
        // Two clicks have moved the path away from the first folder; the version and the caption
        // are still those read at the start.
        QCOMPARE(window.installedVersion(), u"2.1"_s);
        QCOMPARE(fixture.control<QLabel>("CurVersLabel")->text(), u"Current Varn version is 2.1"_s);
    }

    void installedVersion_data()
    {
        QTest::addColumn<QString>("earlier");        // version read from a first folder, if any
        // A null array means that there is no version.txt, while ""_ba means an empty file that
        // exists. The last column makes the same distinction.
        QTest::addColumn<QByteArray>("versionFile"); // null: absent
        QTest::addColumn<bool>("clientLibrary");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QByteArray>("versionFileAfter");

        const QString none = u"Can't get version number"_s;
        // Builds the caption for a known version; the version and the caption are separate columns
        // because they can differ, as in the row with an empty value.
        auto shows = [](const char *version) { return u"Current Varn version is "_s + QString::fromUtf8(version); };

        QTest::newRow("one line") << QString() << "version=2.1\r\n"_ba << false << u"2.1"_s << shows("2.1") << "version=2.1\r\n"_ba;
        // Lines are applied in order, so 2.2 replaces 2.1.
        QTest::newRow("last line wins") << QString() << "version=2.1\nversion=2.2\n"_ba << false << u"2.2"_s << shows("2.2") << "version=2.1\nversion=2.2\n"_ba;
        QTest::newRow("name is case-sensitive") << QString() << "Version=2.1"_ba << false << QString() << none << "Version=2.1"_ba;
        QTest::newRow("blank before equals") << QString() << "version =2.1"_ba << false << QString() << none << "version =2.1"_ba;
        // Only the line ending is cut off; a blank at the end belongs to the version and shows in
        // the caption.
        QTest::newRow("trailing blank kept") << QString() << "version=2.1 "_ba << false << u"2.1 "_s << shows("2.1 ") << "version=2.1 "_ba;
        // The first equals sign splits the line, the second stays in the value.
        QTest::newRow("equals in the value") << QString() << "version=a=b"_ba << false << u"a=b"_s << shows("a=b") << "version=a=b"_ba;
        QTest::newRow("UTF-8 mark") << QString() << "\xEF\xBB\xBFversion=2.1\r\n"_ba << false << u"2.1"_s << shows("2.1") << "\xEF\xBB\xBFversion=2.1\r\n"_ba;
        // The literal is split before the digits: written in one piece, \0 followed by 2 or 1
        // would be read as a single octal escape. The _ba suffix keeps the length, so the zero
        // bytes do not end the array.
        QTest::newRow("UTF-16 mark") << QString() << "\xFF\xFEv\0e\0r\0s\0i\0o\0n\0=\0" "2\0.\0" "1\0"_ba << false << u"2.1"_s << shows("2.1") << "\xFF\xFEv\0e\0r\0s\0i\0o\0n\0=\0" "2\0.\0" "1\0"_ba;
        QTest::newRow("empty file") << QString() << ""_ba << false << QString() << none << ""_ba;
        QTest::newRow("version.txt wins over the game file") << QString() << "version=3.0"_ba << true << u"3.0"_s << shows("3.0") << "version=3.0"_ba;
        // With the game library but no version.txt, 1.0.0 is assumed and written to a new file.
        QTest::newRow("game file only: version.txt created") << QString() << QByteArray() << true << u"1.0.0"_s << shows("1.0.0") << "version=1.0.0\r\n"_ba;
        QTest::newRow("neither file") << QString() << QByteArray() << false << QString() << none << QByteArray();

        // A folder with neither file leaves the version read before in place, and its caption too.
        QTest::newRow("earlier version survives an empty folder") << u"2.1"_s << QByteArray() << false << u"2.1"_s << shows("2.1") << QByteArray();
        QTest::newRow("earlier version survives a file without version") << u"2.1"_s << "name=x\r\n"_ba << false << u"2.1"_s << shows("2.1") << "name=x\r\n"_ba;
        // An empty value differs from a missing line: it does clear the version, but the caption
        // is not rewritten and still shows 2.1.
        QTest::newRow("empty value clears the version, caption stays") << u"2.1"_s << "version="_ba << false << QString() << shows("2.1") << "version="_ba;
        // The library alone outweighs the earlier version: 1.0.0 replaces 2.1 and is written down.
        QTest::newRow("game file after an earlier version") << u"2.1"_s << QByteArray() << true << u"1.0.0"_s << shows("1.0.0") << "version=1.0.0\r\n"_ba;
    }
    void installedVersion()
    {
        QFETCH(QString, earlier);
        QFETCH(QByteArray, versionFile);
        QFETCH(bool, clientLibrary);
        QFETCH(QString, version);
        QFETCH(QString, caption);
        QFETCH(QByteArray, versionFileAfter);

        WindowFixture fixture;
        const QString sourcemods = fixture.root.filePath(u"steamapps/sourcemods"_s);
        WindowFixture::makeInstallation(sourcemods, versionFile, clientLibrary);
        // Without an earlier version the start itself reads the folder under test. Otherwise the
        // window starts on a first folder, and the second reading meets a version that is already
        // set.
        if (earlier.isEmpty()) {
            fixture.writeSettings("Path=" + sourcemods.toUtf8());
            fixture.open();
        } else {
            const QString first = fixture.root.filePath(u"first"_s);
            WindowFixture::makeInstallation(first, "version=" + earlier.toUtf8(), false);
            fixture.writeSettings("Path=" + first.toUtf8());
            fixture.open();
            // Changing the box moves gamePath() to the second folder; the reading itself has to be
            // asked for.
            fixture.control<QLineEdit>("QelPathEdit")->setText(sourcemods);
            // Called by name through the meta-object; invokeMethod returns false if no such method
            // can be invoked, and the test then stops.
            QVERIFY(QMetaObject::invokeMethod(fixture.window.get(), "ReadInstalledVersion"));
        }

        QCOMPARE(fixture.window->installedVersion(), version);
        auto *label = fixture.control<QLabel>("CurVersLabel");
        QCOMPARE(label->text(), caption);
        // The label has to be at least as wide as its caption needs, or the version would be cut
        // off at the end.
        QVERIFY(label->width() >= label->sizeHint().width());
        const QString versionPath = sourcemods + u"/varngame/version.txt"_s;
        // A null and an empty array compare equal, so the next comparison alone would not tell an
        // absent file from an empty one.
        QCOMPARE(QFileInfo::exists(versionPath), !versionFileAfter.isNull());
        QCOMPARE(WindowFixture::readFile(versionPath), versionFileAfter);
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void createdVersionFileIsReadBack()
    {
        WindowFixture fixture;
        const QString sourcemods = fixture.root.filePath(u"sourcemods"_s);
        WindowFixture::makeInstallation(sourcemods, QByteArray(), true);
        fixture.writeSettings("Path=" + sourcemods.toUtf8());
        fixture.open();
        // With the library gone, version.txt is the one file left that names a version.
        QFile::remove(sourcemods + u"/varngame/bin/client.so"_s);
        QVERIFY(QMetaObject::invokeMethod(fixture.window.get(), "ReadInstalledVersion"));
        QCOMPARE(fixture.window->installedVersion(), u"1.0.0"_s);
        // "version=1.0.0" has 13 bytes and CR LF two more: 15 shows that the second reading
        // appended nothing.
        QCOMPARE(WindowFixture::readFile(sourcemods + u"/varngame/version.txt"_s).size(), 15);
    }

    void versionFileErrorsAreReported_data()
    {
        QTest::addColumn<bool>("unreadable"); // else: cannot be created
        QTest::addColumn<QString>("message");
        QTest::newRow("cannot be read") << true << u"Cannot open file \""_s;
        QTest::newRow("cannot be created") << false << u"Cannot create file \""_s;
    }
    void versionFileErrorsAreReported()
    {
        QFETCH(bool, unreadable);
        QFETCH(QString, message);
        WindowFixture fixture;
        const QString sourcemods = fixture.root.filePath(u"sourcemods"_s);
        // The library is present in both rows, so the start would arrive at 1.0.0 if version.txt
        // were not in the way.
        WindowFixture::makeInstallation(sourcemods, QByteArray(), true);
        const QString versionPath = sourcemods + u"/varngame/version.txt"_s;
        // /proc/self/mem exists, but reading it from its beginning fails even for root, where file
        // permissions would not stop the reading. In the other row the folder makes the creation
        // fail.
        if (unreadable)
            QVERIFY(QFile::link(u"/proc/self/mem"_s, versionPath));
        else
            QVERIFY(QDir().mkdir(versionPath)); // a folder in the way
        fixture.writeSettings("Path=" + sourcemods.toUtf8());
        TMainForm &window = fixture.open();

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        // One failure gives one message, not a second one for a follow-up step.
        QCOMPARE(boxes.size(), 1);
        // Only the beginning is compared, up to the blank after the file name; the rest of the
        // message is printed if the check fails.
        QVERIFY2(boxes[0].text.startsWith(message + versionPath + u"\". "_s), qPrintable(boxes[0].text));
        // A failed reading or writing must not end in an assumed 1.0.0.
        QVERIFY(window.installedVersion().isEmpty());
        QCOMPARE(fixture.control<QLabel>("CurVersLabel")->text(), u"Can't get version number"_s);
        // A failed attempt may leave no further visible entry beside the blocked version.txt.
        // Names come sorted, so bin is first.
        QCOMPARE(QDir(sourcemods + u"/varngame"_s).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                 (QStringList{u"bin"_s, u"version.txt"_s}));
    }
};

QTEST_MAIN(TestLocalInstall)
#include "tst_localinstall.moc"
