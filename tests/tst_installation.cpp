/*
 * Clicks the updater's buttons and checks what an installation leaves behind: the game files, the
 * updater's own folder, the memo, the message boxes, the controls and the requests the server saw.
 * The fixtures publish a manifest, open the window and run the check; a test then serves a
 * package, a fault or a small disk and clicks. A click returns when its handler is done, so
 * results are checked right after it, while timers and signals watch what happens in between. The
 * test that closes the window has to stay last.
 */
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/Mounts.h"
#include "tests/support/ProgramImages.h"
#include "tests/support/TestStore.h"
#include "tests/support/UpdateServerFixture.h"

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString canceled = u"Download canceled"_s;
const QString failed = u"Something went wrong :c"_s;

// The controls that wait while an update installs.
const QStringList lockedControls{u"CheckUpdateBut"_s, u"GaemBut"_s, u"QelPathEdit"_s,
                                 u"GetFoldBut"_s, u"ChangeFoldBut"_s, u"VerifyFilesBut"_s};

// The start value is fixed, so each run gets the same bytes, and a longer result begins with the
// shorter one. They hardly compress, which keeps a package about as large as its content; the size
// and speed tests rely on that. The start value must not be zero, because the shifts and XORs
// would then yield zeros for ever.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

// The Patch package: version 2.1 and a map file.
QByteArray patchPackage()
{
    return sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                            {u"varngame/maps/varn_harbour.bsp"_s, "BSP map"}});
}

class InstallFixture : public UpdateServerFixture
{
public:
    // An empty installed string means that no version is installed yet. The changes replace
    // manifest entries by name, such as TypeBase or FileBase.
    explicit InstallFixture(const QString &installed, const QList<std::pair<QString, QString>> &changes = {})
        : UpdateServerFixture(installed)
    {
        // The manifest has to be published before the check reads it, and the window opened before
        // its controls are looked up. Boxes from this preparation are thrown away, so a test that
        // takes the recorded ones sees just those its own click caused.
        publish(manifest(changes));
        open().show();
        check();
        Dialogs::takeRecorded();
    }

    // Sends the press and release directly to the button, so the whole installation, with its
    // nested event loops, runs inside this call. Whatever should act during the transfer, such as
    // a timer, a queued answer or a second click, has to be set up before it.
    void click(const char *button) { QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton); }

    QByteArray installedVersionFile() const
    {
        return readFile(sourcemods + u"/varngame/version.txt"_s);
    }

    QStringList enabledOfTheLocked() const
    {
        // Keeps the order of lockedControls, so comparing the result with that list says that each
        // of them is enabled again, and a failure names those that are left.
        QStringList enabled;
        for (const QString &name : lockedControls)
            if (window->findChild<QWidget *>(name)->isEnabled())
                enabled.append(name);
        return enabled;
    }
};

// A Base record of `type` and `file` over a server that holds a package at /base.7z and
// /base.EXE and a program at /Base.exe, with its Update button clicked: the record's type and
// extension choose which way it goes.
class WayFixture : public InstallFixture
{
public:
    // Nothing is installed at first, so a version file found afterwards must have come from the
    // package.
    WayFixture(const QString &type, const QString &file)
        : InstallFixture(QString(), {{u"TypeBase"_s, type}, {u"FileBase"_s, file}})
    {
        const QByteArray base = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.0\r\n"}});
        // The same archive is offered under two extensions that differ in case, so only the name
        // can account for a different treatment.
        server.serve(u"/base.7z"_s, base);
        server.serve(u"/base.EXE"_s, base);
        server.serve(u"/Base.exe"_s, ProgramImages::pe(0x8664));
        // Taken between the check and the click, so a test can tell a memo left alone from one
        // that was rewritten.
        memoBefore = memo();
        click("BaseUpdate");
        // The constructor already empties the record; tests must look at boxes, as asking Dialogs
        // again would not show them.
        boxes = Dialogs::takeRecorded();
    }

    // The filter is case-sensitive, so both spellings are needed to cover base.7z, base.EXE and
    // Base.exe. HEAD requests from the check do not count, since the filter asks for GET.
    bool fetched() const
    {
        return !server.requests().filter(u"GET /base"_s).isEmpty()
               || !server.requests().filter(u"GET /Base"_s).isEmpty();
    }

    QString memoBefore;
    QList<Dialogs::Box> boxes;
};

} // namespace

class TestInstallation : public QObject
{
    Q_OBJECT

private slots:
    void packageInstallsAndTheRowsMoveOn()
    {
        InstallFixture fixture(u"2.0"_s);
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|12.35MB"_s); // before the new package's HEAD

        fixture.click("PatchUpdate");

        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/maps/varn_harbour.bsp"_s), "BSP map"_ba);
        QCOMPARE(fixture.window->installedVersion(), u"2.1"_s);
        // The check that follows the installation redraws the rows: Base and Patch are marked as
        // installed, offer Redownload and lose their size, while Fix still waits to be installed.
        QCOMPARE(fixture.rows(), (QStringList{u"2.0|x|on|Redownload|"_s, u"2.1|x|on|Redownload|"_s,
                                              u"2.1.3|-|on|Update|3.00MB"_s}));
        QCOMPARE(fixture.memo().section(u'\n', 0, 0), u"Latest Varn version is 2.1.3"_s);
        // The downloaded package is deleted once it is installed, so the settings are the one file
        // left.
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QVERIFY(!fixture.control<QPushButton>("PatchUpdate")->isDefault());
        QVERIFY(!fixture.window->busy());
        // Listed and checked first, then unpacked beside the game, never into it.
        const QString package = fixture.varnFolder() + u"/VarnUpdate-2.1.7z"_s;
        // The first entry of each command is the program's own path, which differs between
        // machines, so mid(1) leaves it out. The order matters: the listing lets the entries be
        // judged before anything is written.
        QCOMPARE(fixture.platform.programsRun.size(), 2);
        QCOMPARE(fixture.platform.programsRun[0].mid(1),
                 (QStringList{u"l"_s, u"-slt"_s, u"-sccUTF-8"_s, package}));
        QCOMPARE(fixture.platform.programsRun[1].mid(1),
                 (QStringList{u"unpack"_s, package, fixture.sourcemods + u"/.varn-staging"_s}));
        // Hidden entries are included because the staging folder's name starts with a dot; without
        // that flag a leftover would go unseen.
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void failingCheckAfterTheInstallationStillClearsUp()
    {
        InstallFixture fixture(u"2.0"_s);
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        // A folder in the way of the manifest copy: the check after the installation ends in an
        // error.
        QDir().mkdir(fixture.varnFolder() + u"/Update.cfg"_s);
        fixture.click("PatchUpdate");
        // The package was already in place when the check failed, so the new version stays and the
        // error concerns the check alone.
        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith(u"Cannot create file \""_s), qPrintable(boxes[0].text));
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        // The handler has to unlock the window on its error path too; otherwise the person would
        // have to restart the updater.
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QVERIFY(!fixture.window->busy());
        QCOMPARE(fixture.control<QPushButton>("PatchUpdate")->text(), u"Update"_s);
        QVERIFY(!fixture.control<QPushButton>("PatchUpdate")->isDefault());
    }

    void progressIsShownWhileTheBodyArrives()
    {
        InstallFixture fixture(u"2.0"_s);
        // Random content keeps the archive near 2 MB. Sent 32 KB at a time with pauses of 20 ms,
        // it takes more than a second, enough for many samples.
        const QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                                    {u"varngame/sound.vpk"_s, randomBytes(2 * 1048576)}});
        // About 1.6 MB/s: long enough for the bar to tell the speed.
        fixture.server.trickle(u"/patch.7z"_s, package, 32 * 1024, 20);
        auto *status = fixture.control<QLabel>("MainStatus");
        auto *bar = fixture.control<QProgressBar>("UpdateProgressBar");
        QStringList seen;
        QStringList speeds;
        QTimer sampler;
        // Runs from the event loop while the click below is still at work. The memo's text limits
        // the samples to the download, as the manifest is fetched through the same controls.
        QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
            if (!status->isVisible() || fixture.memo() != u"Downloading Update..."_s)
                return;
            // Puts text, maximum and visibility into one string, such as "0.50 of
            // 2.00MB|2097300|bar", so that one pattern checks the three as they stood at the same
            // moment.
            seen.append(status->text() + u'|' + QString::number(bar->maximum()) + u'|'
                        + (bar->isVisible() ? u"bar"_s : u"-"_s));
            if (bar->isTextVisible())
                speeds.append(bar->text());
        });
        sampler.start(20);
        fixture.click("PatchUpdate");

        const QString total = QString::number(double(package.size()) / 1048576.0, 'f', 2);
        QVERIFY(!seen.isEmpty());
        // The total is escaped because its full stop would otherwise match any character.
        const QRegularExpression shown(u"^\\d+\\.\\d\\d of "_s + QRegularExpression::escape(total)
                                       + u"MB\\|"_s + QString::number(package.size()) + u"\\|bar$"_s);
        for (const QString &sample : seen)
            QVERIFY2(shown.match(sample).hasMatch(), qPrintable(sample));
        QVERIFY(!speeds.isEmpty());
        // Two forms are accepted: a single speed, or two figures joined by "of".
        for (const QString &speed : speeds)
            QVERIFY2(QRegularExpression(u"^\\d+\\.\\d\\d( of \\d+\\.\\d\\d)? MB/s$"_s).match(speed).hasMatch(),
                     qPrintable(speed));
        QVERIFY(!status->isVisible());
        QVERIFY(!bar->isVisible());
        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
    }

    void withoutAnnouncedLengthTheBarIsBusy()
    {
        InstallFixture fixture(u"2.0"_s);
        const QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                                    {u"varngame/sound.vpk"_s, randomBytes(1048576)}});
        // The last argument turns the announced length off, so there is no total to show and no
        // share to compute.
        fixture.server.trickle(u"/patch.7z"_s, package, 64 * 1024, 10, false);
        int busyIndicator = 0;
        QStringList texts;
        auto *status = fixture.control<QLabel>("MainStatus");
        auto *bar = fixture.control<QProgressBar>("UpdateProgressBar");
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
            if (fixture.memo() != u"Downloading Update..."_s)
                return; // the check after the installation fetches its manifest too
            // A maximum of 0, with a minimum of 0, makes QProgressBar show its moving busy
            // indicator in place of a share.
            if (bar->isVisible() && bar->maximum() == 0)
                ++busyIndicator;
            if (status->isVisible())
                texts.append(status->text());
        });
        sampler.start(10);
        fixture.click("PatchUpdate");
        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        // The label may still hold its initial text "Status" until the first bytes are reported;
        // after that it names just the amount received, without "of".
        for (const QString &text : texts)
            QVERIFY2(QRegularExpression(u"^\\d+\\.\\d\\dMB$"_s).match(text).hasMatch() || text == u"Status"_s,
                     qPrintable(text));
        QVERIFY(busyIndicator > 0);
    }

    void barKeepsItsProportionsBeyondTwoGigabytes()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        auto *bar = fixture.control<QProgressBar>("UpdateProgressBar");
        // QProgressBar counts in int, which ends just below 2 GB, so 6 GB have to be scaled down
        // for the bar. Calling the slots by name tests this without a transfer of that size.
        const qint64 size = 6LL * 1024 * 1024 * 1024;
        QVERIFY(QMetaObject::invokeMethod(&window, "IdHTTPWorkBegin", Q_ARG(qint64, size)));
        QVERIFY(QMetaObject::invokeMethod(&window, "IdHTTPWork", Q_ARG(qint64, size / 4)));
        QVERIFY(bar->maximum() > 0);
        // A quarter of the bytes must give a quarter of the bar, whatever scale was chosen, and
        // the full size must reach the maximum exactly despite rounding.
        QCOMPARE(double(bar->value()) / bar->maximum(), 0.25);
        QVERIFY(QMetaObject::invokeMethod(&window, "IdHTTPWork", Q_ARG(qint64, size)));
        QCOMPARE(bar->value(), bar->maximum());
    }

    void cancel_data()
    {
        QTest::addColumn<QByteArray>("cancelButton");
        QTest::newRow("the running button") << "PatchUpdate"_ba;
        // While one component installs, a click on another row's button cancels as well and must
        // not start that row's own installation.
        QTest::newRow("another component's button") << "BaseUpdate"_ba;
    }
    void cancel()
    {
        QFETCH(QByteArray, cancelButton);
        InstallFixture fixture(u"2.0"_s);
        // A minute of data: a transfer that ran on after the cancel would show, with room for a
        // busy machine.
        fixture.server.trickle(u"/patch.7z"_s, randomBytes(6 * 1048576), 2 * 1024, 20);
        // Has to be arranged before the Patch button is clicked, as that click does not return
        // until the installation has ended.
        fixture.clickDuringTransfer(cancelButton.constData());
        // What a screen reader calls the row buttons while the Patch installs.
        QStringList namesWhileBusy;
        // pressed comes before clicked, so the names are read while the installation still runs
        // and the cancel has not begun.
        QObject::connect(fixture.control<QPushButton>(cancelButton.constData()), &QPushButton::pressed,
                         [&] { namesWhileBusy = fixture.buttonNames(); });
        QElapsedTimer clock;
        clock.start();
        fixture.click("PatchUpdate");

        QVERIFY2(clock.elapsed() < 30000, "the transfer ran on after the cancel");
        QCOMPARE(fixture.memo(), canceled);
        QCOMPARE(fixture.label("UpdateInfoLabel"), canceled);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QCOMPARE(fixture.control<QPushButton>("PatchUpdate")->text(), u"Update"_s);
        QCOMPARE(fixture.control<QPushButton>("BaseUpdate")->text(), u"Redownload"_s);
        // Just the running row is called Cancel, though the other buttons cancel too. Afterwards
        // the names are back to what they were before the click.
        QCOMPARE(namesWhileBusy, (QStringList{u"Redownload Base"_s, u"Cancel Patch update"_s, u"Update Fix"_s}));
        QCOMPARE(fixture.buttonNames(), (QStringList{u"Redownload Base"_s, u"Update Patch"_s, u"Update Fix"_s}));
        QVERIFY(!fixture.control<QPushButton>("PatchUpdate")->isDefault());
        QVERIFY(!fixture.window->busy());
        QVERIFY(fixture.platform.programsRun.isEmpty());
        // The fixture writes this file without a line end and the packages write one with it, so
        // the exact bytes show that nothing was unpacked over it.
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        // No second installation started from the cancelling click.
        QCOMPARE(fixture.server.requests().count(u"GET /base.7z"_s), 0);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("package"); // null: the server answers 404
        QTest::addColumn<bool>("readOnlyAppFolder"); // turned read-only after the check
        QTest::newRow("download fails") << QByteArray() << false;
        QTest::newRow("damaged archive") << randomBytes(5000) << false;
        QTest::newRow("the updater's folder read-only") << patchPackage() << true;
    }
    void failures()
    {
        QFETCH(QByteArray, package);
        QFETCH(bool, readOnlyAppFolder);
        InstallFixture fixture(u"2.0"_s);
        // A null array means that the file is withdrawn; an empty but non-null one would be served
        // as an empty file.
        if (package.isNull())
            fixture.server.withdraw(u"/patch.7z"_s);
        else
            fixture.server.serve(u"/patch.7z"_s, package);
        // Filled in one row only, after the fixture has made its check. Declared after the
        // fixture, it is destroyed first, before the fixture's folders go.
        std::optional<ReadOnlyMount> readOnly;
        if (readOnlyAppFolder) {
            readOnly.emplace(fixture.varnFolder(), fixture.varnFolder());
            if (!readOnly->mounted())
                QSKIP("bind mounts are not allowed here");
        }
        fixture.click("PatchUpdate");

        // In the memo, as every failed download, never in an error box.
        QCOMPARE(Dialogs::takeRecorded().size(), 0);
        QCOMPARE(fixture.memo(), failed);
        QCOMPARE(fixture.label("UpdateInfoLabel"), failed);
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QCOMPARE(fixture.control<QPushButton>("PatchUpdate")->text(), u"Update"_s);
        QVERIFY(!fixture.window->busy());
        // Just the damaged archive gets as far as 7-Zip, whose listing rejects it. With a missing
        // package or a read-only folder there is no file to list, so no program is run.
        QCOMPARE(fixture.platform.programsRun.size(), package.isNull() || readOnlyAppFolder ? 0 : 1);
    }

    void hostilePackageIsRefusedBeforeUnpacking_data()
    {
        // One entry a line: its kind, its path in the archive and, for a symbolic link, its
        // target. Each row starts with a harmless version.txt, so the refusal has to cover the
        // whole package and not just the bad entry.
        QTest::addColumn<QString>("entries"); // for buildHostileArchives
        QTest::addColumn<QString>("message");
        QTest::newRow("a step out of the folder")
            << u"file varngame/version.txt\nfile ../outside.txt"_s
            << u"The package was not installed. The package holds an entry that climbs out of its "
               u"folder: ../outside.txt"_s;
        QTest::newRow("a link out of varngame")
            << u"file varngame/version.txt\nsymlink varngame/maps /tmp"_s
            << u"The package was not installed. The package holds a symbolic link: varngame/maps"_s;
        QTest::newRow("beside varngame")
            << u"file varngame/version.txt\nfile other/autoexec.cfg"_s
            << u"The package was not installed. The package holds an entry outside varngame: "
               u"other/autoexec.cfg"_s;
    }
    void hostilePackageIsRefusedBeforeUnpacking()
    {
        QFETCH(QString, entries);
        QFETCH(QString, message);
        InstallFixture fixture(u"2.0"_s);
        QTemporaryDir work;
        const QString archive = work.filePath(u"patch.zip"_s);
        // The line starting with "==" names the archive to write, and the lines after it are its
        // entries.
        buildHostileArchives(u"== "_s + archive + u'\n' + entries + u'\n');
        fixture.server.serve(u"/patch.7z"_s, WindowFixture::readFile(archive));
        // Taken before the click and compared afterwards, so a file unpacked anywhere directly in
        // the fixture's root would show, whatever its name.
        const QStringList before = QDir(fixture.root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        fixture.click("PatchUpdate");

        QCOMPARE(fixture.memo(), message);
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        QCOMPARE(QDir(fixture.root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        // Seen from the staging folder, ../outside.txt would land here in sourcemods, so this
        // listing covers the place that entry aims at.
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.platform.programsRun.size(), 1); // the listing, no unpacking
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
    }

    void fileThatCannotBeReplacedLeavesTheGameAsItWas()
    {
        InstallFixture fixture(u"2.0"_s);
        const QString map = fixture.sourcemods + u"/varngame/maps/varn_harbour.bsp"_s;
        QDir().mkpath(QFileInfo(map).path());
        WindowFixture::writeFile(map, "old map");
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        // As a file the running game holds open on Windows.
        if (QProcess::execute(u"chattr"_s, {u"+i"_s, map}) != 0)
            QSKIP("immutable files are not supported here");
        // The flag has to be cleared even when a check below fails and returns early, because an
        // immutable file cannot be deleted and would keep the fixture's temporary folder alive.
        const auto release = qScopeGuard([&] { QProcess::execute(u"chattr"_s, {u"-i"_s, map}); });
        fixture.click("PatchUpdate");

        // The memo names the file relative to sourcemods and adds the system's own reason, so the
        // person can see which file was in the way.
        QCOMPARE(fixture.memo(), u"The update could not be applied and the installed version is "
                                 u"unchanged: varngame/maps/varn_harbour.bsp could not be replaced: "
                                 u"Operation not permitted"_s);
        // The package brings a new version.txt as well. Finding the old one beside the old map
        // shows that the update is applied as a whole or not at all.
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        QCOMPARE(WindowFixture::readFile(map), "old map"_ba);
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QVERIFY(!fixture.window->busy());
    }

    void interruptedInstallationIsUndoneAtTheNextStart()
    {
        // The plain server fixture does not open the window, which leaves room to lay out the
        // remains of the interrupted update before the program starts and looks for them.
        UpdateServerFixture fixture(u"2.0"_s);
        const QString versionFile = fixture.sourcemods + u"/varngame/version.txt"_s;
        // What a kill after the first move leaves: the journal, a staged version.txt, and a new
        // map already in place.
        const QString staging = fixture.sourcemods + u"/.varn-staging/varngame"_s;
        QDir().mkpath(staging + u"/maps"_s);
        WindowFixture::writeFile(staging + u"/version.txt"_s, "version=2.1\r\n");
        QDir().mkpath(fixture.sourcemods + u"/varngame/maps"_s);
        WindowFixture::writeFile(fixture.sourcemods + u"/varngame/maps/new.bsp"_s, "new map");
        // The journal lists what the update was to put in place: a folder, a new map and the
        // version file. The map has been moved and must be deleted again, whereas version.txt
        // still lies in staging, so the installed one must be left as it is.
        WindowFixture::writeFile(fixture.sourcemods + u"/.varn-apply.journal"_s,
                                 "varn-apply-journal 1\nfolder varngame/maps\nfile varngame/maps/new.bsp\n"
                                 "file varngame/version.txt\nend\n");
        fixture.open();

        QCOMPARE(fixture.memo(), u"The update that was interrupted last time was undone; the "
                                 u"installed version is unchanged."_s);
        QCOMPARE(fixture.window->installedVersion(), u"2.0"_s);
        QCOMPARE(WindowFixture::readFile(versionFile), "version=2.0"_ba);
        QVERIFY(!QFileInfo::exists(fixture.sourcemods + u"/varngame/maps/new.bsp"_s));
        // The journal and the staging folder go too; a journal left behind would be found again at
        // the following start.
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
    }

    void brokenDownloadResumesWhereItBroke_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::newRow("ETag") << "\"patch-2.1\""_ba << QByteArray();
        // With no ETag the date has to serve as the validator that ties the first part to the same
        // file.
        QTest::newRow("Last-Modified only") << QByteArray() << "Tue, 15 Dec 2026 08:00:00 GMT"_ba;
    }
    void brokenDownloadResumesWhereItBroke()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        InstallFixture fixture(u"2.0"_s);
        const QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                                    {u"varngame/sound.vpk"_s, randomBytes(1048576)}});
        TestHttpServer::File file;
        file.body = package;
        file.etag = etag;
        file.lastModified = lastModified;
        // The connection breaks after 40 percent of the package, some 420 KB of a little over 1
        // MB, so there is a real part to continue from.
        file.cutAt = package.size() * 4 / 10;
        fixture.server.serveFile(u"/patch.7z"_s, file);
        QStringList memos;
        // The final text replaces the earlier ones, so each change is recorded to find the retry
        // message that showed only for a while.
        QObject::connect(fixture.control<QPlainTextEdit>("UpdateInfoMemo"), &QPlainTextEdit::textChanged,
                         [&] { memos.append(fixture.memo()); });
        fixture.click("PatchUpdate");

        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        QVERIFY2(memos.contains(u"Connection lost, retrying (2 of 5)..."_s), qPrintable(memos.join(u'|')));
        // The empty entry is the first request, which asks for no range. The second starts exactly
        // at the cut, so no received byte was lost or fetched twice.
        QCOMPARE(fixture.server.rangesAsked(u"/patch.7z"_s),
                 (QStringList{QString(), u"bytes=%1-"_s.arg(file.cutAt)}));
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    void partLeftByAnotherVersionIsDeletedFirst()
    {
        InstallFixture fixture(u"2.0"_s);
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        // The part and its info file belong to version 1.9, while the button installs 2.1. Their
        // names do not match the new download, so they cannot be resumed and would otherwise stay
        // for good.
        WindowFixture::writeFile(fixture.varnFolder() + u"/VarnUpdate-1.9.7z.part"_s, "old part");
        WindowFixture::writeFile(fixture.varnFolder() + u"/VarnUpdate-1.9.7z.part.info"_s, "Url=x\n");
        fixture.click("PatchUpdate");
        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    // The game holds its files open (Windows): nothing is fetched until the player closes it.
    void runningGameOffersRetry_data()
    {
        QTest::addColumn<Platform::FilesInUse>("inUse");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        // The first member lists programs by name, the second a file whose holder is unknown; the
        // wording of the message depends on which one is filled.
        const Platform::FilesInUse named{{u"Varn (hl2.exe)"_s}, {}};
        const QString closeVarn = u"Close Varn (hl2.exe) first; nothing was changed."_s;
        QTest::newRow("named, cancelled") << named << closeVarn << QMessageBox::Cancel;
        QTest::newRow("named, retried once closed") << named << closeVarn << QMessageBox::Retry;
        QTest::newRow("a file held by a program the system does not name")
            << Platform::FilesInUse{{}, u"%1/varngame/bin/client.dll"_s}
            << u"Close the game first: varngame/bin/client.dll is in use by another program; "
               u"nothing was changed."_s
            << QMessageBox::Cancel;
    }
    void runningGameOffersRetry()
    {
        QFETCH(Platform::FilesInUse, inUse);
        QFETCH(QString, sentence);
        QFETCH(QMessageBox::StandardButton, answer);
        InstallFixture fixture(u"2.0"_s);
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        // The row could not know the fixture's temporary folder, so its %1 is filled in here. An
        // empty text has no place marker, and arg() would print a warning for it.
        if (!inUse.file.isEmpty())
            inUse.file = inUse.file.arg(fixture.sourcemods);
        // A single answer: the first look finds the game running, and a look after Retry finds
        // nothing in use, as if the player had closed it. The one recorded box confirms that the
        // question is not repeated.
        fixture.platform.filesInUseAnswers = {inUse};
        // The reply must be queued before the click, since the box opens inside it.
        Dialogs::queueAnswer(answer);
        QStringList memos;
        QObject::connect(fixture.control<QPlainTextEdit>("UpdateInfoMemo"), &QPlainTextEdit::textChanged,
                         [&] { memos.append(fixture.memo()); });
        fixture.click("PatchUpdate");

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, sentence);
        QCOMPARE(boxes[0].buttons, QMessageBox::Retry | QMessageBox::Cancel);
        QVERIFY2(memos.contains(sentence), qPrintable(memos.join(u'|')));
        const bool retried = answer == QMessageBox::Retry;
        // Cancel has to leave the server without a request for the package, and Retry carries on
        // to a normal installation with one request.
        QCOMPARE(fixture.server.requests().count(u"GET /patch.7z"_s), retried ? 1 : 0);
        QCOMPARE(fixture.installedVersionFile(), retried ? "version=2.1\r\n"_ba : "version=2.0"_ba);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    // Each failure names its real cause, in the system's words where the system gave one.
    void readOnlySourcemodsIsNamed()
    {
        InstallFixture fixture(u"2.0"_s);
        fixture.server.serve(u"/patch.7z"_s, patchPackage());
        // Mounted over itself after the check, so reading still works and the first thing to fail
        // is writing the staging folder, whose path the memo names.
        const ReadOnlyMount readOnly(fixture.sourcemods, fixture.sourcemods);
        if (!readOnly.mounted())
            QSKIP("bind mounts are not allowed here");
        fixture.click("PatchUpdate");

        QCOMPARE(fixture.memo(), u"The package was not installed: %1/.varn-staging cannot be written: "
                                 u"Read-only file system."_s.arg(fixture.sourcemods));
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }
    void folderInThePackageWhereTheGameHasAFile()
    {
        InstallFixture fixture(u"2.0"_s);
        // The entry below version.txt makes that name a folder in the package, while the installed
        // game has a file there.
        fixture.server.serve(u"/patch.7z"_s,
                             sevenZipPackage({{u"varngame/version.txt/version=2.1"_s, "a folder"},
                                              {u"varngame/maps/varn_harbour.bsp"_s, "new map"}}));
        fixture.click("PatchUpdate");

        QCOMPARE(fixture.memo(), u"The update could not be applied and the installed version is "
                                 u"unchanged: varngame/version.txt is a folder in the package and a "
                                 u"file in the game."_s);
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        // The map had no such conflict, yet it must not be installed either: clashes have to be
        // found before the first file is moved.
        QVERIFY(!QFile::exists(fixture.sourcemods + u"/varngame/maps/varn_harbour.bsp"_s));
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
    }

    void notEnoughRoomFetchesNothing_data()
    {
        QTest::addColumn<bool>("forTheDownload"); // else for unpacking
        QTest::newRow("the updater's folder") << true;
        QTest::newRow("the sourcemods folder") << false;
    }
    void notEnoughRoomFetchesNothing()
    {
        QFETCH(bool, forTheDownload);
        UpdateServerFixture fixture(u"2.0"_s);
        // The download goes to the updater's own folder and the unpacking to sourcemods, so making
        // one of them 1 MB small at a time tells which of the two checks refuses.
        const QString small = forTheDownload ? fixture.varnFolder() : fixture.sourcemods;
        const SmallDisk disk(small, 1048576);
        if (!disk.mounted())
            QSKIP("mounting a small tmpfs is not allowed here");
        // Three megabytes that pack into a few kilobytes: only unpacking needs the room.
        const QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                                    {u"varngame/zeros.vpk"_s, QByteArray(3 * 1048576, 0)}});
        // For the download the size is known from the check, so nothing needs to be fetched to
        // refuse it.
        if (forTheDownload)
            fixture.server.serveGenerated(u"/patch.7z"_s, patchBytes);
        else
            fixture.server.serve(u"/patch.7z"_s, package);
        fixture.publish(fixture.manifest());
        fixture.open().show();
        fixture.check();
        QTest::mouseClick(fixture.control<QPushButton>("PatchUpdate"), Qt::LeftButton);

        QVERIFY2(fixture.memo().startsWith(u"Not enough free space in \""_s + small + u"\": "_s),
                 qPrintable(fixture.memo()));
        // 12.35MB is the announced size of the package. The 3.00MB are the unpacked content: 3 *
        // 1048576 bytes of zeros and 13 bytes of version.txt.
        QVERIFY2(fixture.memo().contains(forTheDownload ? u"12.35MB needed"_s : u"3.00MB needed"_s),
                 qPrintable(fixture.memo()));
        // The unpacked size is known only from the archive's listing, so in that row the package
        // is fetched once and then refused before unpacking.
        QCOMPARE(fixture.server.requests().count(u"GET /patch.7z"_s), forTheDownload ? 0 : 1);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), "version=2.0"_ba);
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
    }

    void fullDiskWhileUnpackingChangesNothing()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        WindowFixture::writeFile(fixture.sourcemods + u"/varngame/maps.txt"_s, "old maps");
        const SmallDisk disk(fixture.sourcemods, 1048576);
        if (!disk.mounted())
            QSKIP("mounting a small tmpfs is not allowed here");
        // Few bytes by the listing, but every file takes a page of the disk: the room runs out
        // while 7-Zip unpacks.
        QMap<QString, QByteArray> files{{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                        {u"varngame/maps.txt"_s, "new maps"}};
        // The contents add up to 421 bytes, 13 + 8 + 400, so the check of the listed size lets the
        // package pass. With pages of 4 KB the 400 small files alone take about 1.6 MB, more than
        // the disk of 1 MB holds.
        for (int i = 0; i < 400; ++i)
            files.insert(u"varngame/sounds/s%1.wav"_s.arg(i), "x");
        fixture.server.serve(u"/patch.7z"_s, sevenZipPackage(files));
        fixture.publish(fixture.manifest());
        fixture.open().show();
        fixture.check();
        QTest::mouseClick(fixture.control<QPushButton>("PatchUpdate"), Qt::LeftButton);

        QCOMPARE(fixture.memo(), failed);
        // Unpacking goes to the staging folder, so running out of room there leaves the old files
        // untouched, and the half-filled staging folder is removed.
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), "version=2.0"_ba);
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/maps.txt"_s), "old maps"_ba);
        QVERIFY(!QFileInfo::exists(fixture.sourcemods + u"/varngame/sounds"_s));
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    void missingSevenZipDownloadsNothing()
    {
        InstallFixture fixture(u"2.0"_s);
        // Cleared after the window has opened, so the path is looked at when the button is
        // clicked. The missing program is noticed before the package is fetched, which spares a
        // download that could not be used.
        fixture.platform.sevenZip.clear();
        const QString memoBefore = fixture.memo();
        fixture.click("PatchUpdate");

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, u"Error"_s);
        QCOMPARE(boxes[0].text, u"Please install 7-Zip to unpack the patches"_s);
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(fixture.platform.openedUrls, QStringList{u"https://www.7-zip.org/"_s});
        QCOMPARE(fixture.server.requests().count(u"GET /patch.7z"_s), 0);
        // The box says what to do, so the memo keeps the text of the check.
        QCOMPARE(fixture.memo(), memoBefore);
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
    }

    void manualRecordOpensOnlyAWebPage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("opened");
        QTest::newRow("Manual page") << u"https://www.moddb.com/mods/varn"_s << true;
        // The type is judged before the extension: a Manual record that names an .exe opens in the
        // browser and does not replace the updater.
        QTest::newRow("Manual wins over .exe") << u"http://example.com/Base.exe"_s << true;
        // The address comes from the manifest and would be handed to the system to open.
        // Restricting it to web addresses keeps a record from starting a local program, a program
        // on a share or another application's scheme.
        QTest::newRow("Manual local program is not opened") << u"file:///bin/sh"_s << false;
        QTest::newRow("Manual network share is not opened") << u"\\\\server\\share\\setup.exe"_s << false;
        QTest::newRow("Manual other scheme is not opened") << u"steam://run/0"_s << false;
    }
    void manualRecordOpensOnlyAWebPage()
    {
        QFETCH(QString, file);
        QFETCH(bool, opened);
        WayFixture fixture(u"Manual"_s, file);
        QCOMPARE(fixture.boxes.size(), 1);
        QCOMPARE(fixture.boxes[0].text, u"Please download the update and install it manually."_s);
        QCOMPARE(fixture.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(fixture.platform.openedUrls, opened ? QStringList{file} : QStringList{});
        // A page that was opened leaves the memo alone, while a refused address is told as a
        // failure. The box with the request to install by hand appears in both cases.
        QCOMPARE(fixture.memo(), opened ? fixture.memoBefore : failed);
        QVERIFY(!fixture.fetched());
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QVERIFY(!fixture.window->busy());
    }

    void otherTypeOrExtensionIsAPackage_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        // The type is compared with its case: "Manual" is the manual way, and "manual" is treated
        // like any other type.
        QTest::newRow("manual in lower case is a package") << u"manual"_s << u"SERVER/base.7z"_s;
        // The extension is compared with its case as well, so .EXE is unpacked by 7-Zip while .exe
        // replaces the updater.
        QTest::newRow(".EXE is a package") << u"Auto"_s << u"SERVER/base.EXE"_s;
    }
    void otherTypeOrExtensionIsAPackage()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        WayFixture fixture(type, file);
        QVERIFY(fixture.fetched());
        // The listing and the unpacking, as for a .7z package. The line end in version.txt below
        // shows that the file came from the package.
        QCOMPARE(fixture.platform.programsRun.size(), 2);
        QCOMPARE(fixture.installedVersionFile(), "version=2.0\r\n"_ba);
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QVERIFY(!fixture.window->busy());
    }

    void exeReplacesTheUpdater()
    {
        WayFixture fixture(u"Auto"_s, u"SERVER/Base.exe"_s);
        // The program is handed to the platform as a replacement for the updater and is not given
        // to 7-Zip.
        QVERIFY(fixture.platform.programsRun.isEmpty());
        QCOMPARE(fixture.platform.replacements.size(), 1);
        QCOMPARE(fixture.boxes.size(), 1);
        QCOMPARE(fixture.boxes[0].text, u"The program will be reloaded. Press OK to continue."_s);
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
        QVERIFY(!fixture.window->busy());
    }

    void emptyFileTransfersNothing()
    {
        InstallFixture fixture(QString(), {{u"FileBase"_s, QString()}});
        // The name a download would get when the file entry is empty and so has no extension. The
        // leftover has to be removed even though nothing is transferred.
        WindowFixture::writeFile(fixture.varnFolder() + u"/VarnUpdate-2.0"_s, "left over");
        const QString memoBefore = fixture.memo();
        fixture.click("BaseUpdate");
        QCOMPARE(fixture.memo(), memoBefore);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(fixture.server.requests().filter(u"GET /base"_s), QStringList());
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
    }

    void unsafePackageNameWritesNothing_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("file");
        // The version becomes part of the file name, as in VarnUpdate-2.1.7z, so steps in it could
        // lead out of the updater's folder.
        QTest::newRow("version climbing out") << u"../../evil"_s << u"SERVER/base.7z"_s;
        // The last dot of this address is the one in the host, so what follows it is "1/base",
        // which holds a separator and cannot serve as an extension.
        QTest::newRow("extension from the host name") << u"2.0"_s << u"http://127.0.0.1/base"_s;
        // The text after the last dot is "7z?mirror=2", which is not a plain extension either.
        QTest::newRow("query after the extension") << u"2.0"_s << u"SERVER/base.7z?mirror=2"_s;
    }
    void unsafePackageNameWritesNothing()
    {
        QFETCH(QString, version);
        QFETCH(QString, file);
        InstallFixture fixture(QString(), {{u"VersionBase"_s, version}, {u"FileBase"_s, file}});
        const QStringList rootBefore = QDir(fixture.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        fixture.click("BaseUpdate");
        QCOMPARE(fixture.memo(), failed);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(QDir(fixture.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
        // The name is judged before the transfer, so the server must not have been asked for the
        // package at all.
        QVERIFY(fixture.server.requests().filter(u"GET /base"_s).isEmpty());
        QCOMPARE(fixture.enabledOfTheLocked(), lockedControls);
    }

    // Last: once the application quits, every later local loop returns at once.
    void closingTheWindowDuringADownload()
    {
        InstallFixture fixture(u"2.0"_s);
        fixture.server.trickle(u"/patch.7z"_s, randomBytes(4 * 1048576), 16 * 1024, 20);
        auto *status = fixture.control<QLabel>("MainStatus");
        QByteArray settingsAtClose;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
            // The label changes from its initial text once bytes are reported, so the window is
            // closed in the middle of a transfer that lasts about 5 s.
            if (status->isVisible() && status->text() != u"Status"_s) {
                // Stopped first, so that a further tick cannot close the window a second time
                // while the transfer winds down.
                closer.stop();
                fixture.window->close();
                // Read directly after close() returns, which shows that the settings are saved by
                // closing and not later, when the interrupted handler ends.
                settingsAtClose = WindowFixture::readFile(fixture.settingsPath());
            }
        });
        closer.start(5);
        bool handlerReturned = false;
        // Queued so that the click happens inside exec(), as it does in the real program; called
        // directly, it would run before the main loop exists.
        QTimer::singleShot(0, fixture.window.get(), [&] {
            fixture.click("PatchUpdate");
            handlerReturned = true;
        });
        // Ends when the window has closed and the running handler has returned.
        QApplication::exec();

        QVERIFY(handlerReturned);
        QCOMPARE(settingsAtClose, "[Settings]\r\nPath=" + fixture.sourcemods.toUtf8() + "\r\n");
        // What has arrived stays, to be resumed by the next press of the button.
        QCOMPARE(fixture.appFolderFiles(), (QStringList{u"Varn.cfg"_s, u"VarnUpdate-2.1.7z.part"_s,
                                                        u"VarnUpdate-2.1.7z.part.info"_s}));
        // The incomplete package must not have been unpacked, so the installed version is the one
        // from before.
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
    }

    void updateAndRepairThroughTheFileStore()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        const QMap<QString, QByteArray> tree{
            {u"varngame/version.txt"_s, "version=2.1.3\r\n"},
            {u"varngame/maps/varn_harbour.bsp"_s, randomBytes(30000)},
            {u"varngame/scripts/weapons.txt"_s, "pistol 14\n"}};
        TestStore store(fixture.server);
        QList<std::pair<QString, QString>> treeKeys;
        // Each line has the form key=value. It is cut at the first equals sign, so a value that
        // contains one stays whole: "a=b=c" gives "a" and "b=c".
        for (const QString &line : Manifest::treeLines(store.publish(u"2.1.3"_s, tree)))
            treeKeys.append({line.section(u'=', 0, 0), line.section(u'=', 1)});
        fixture.publish(fixture.manifest(treeKeys));
        TMainForm &window = fixture.open();
        window.show();
        fixture.check();

        // Patch leads on to Fix 2.1.3, which the tree holds: one update brings it all.
        QTest::mouseClick(fixture.control<QPushButton>("PatchUpdate"), Qt::LeftButton);
        QCOMPARE(window.installedVersion(), u"2.1.3"_s);
        QVERIFY2(fixture.memo().contains(u"Only what changed was fetched"_s), qPrintable(fixture.memo()));
        // The files came through the store, so the package named by the Patch record must not be
        // fetched as well.
        QVERIFY(!fixture.server.requests().contains(u"GET /patch.7z"_s));
        const QString map = fixture.sourcemods + u"/varngame/maps/varn_harbour.bsp"_s;
        QCOMPARE(fixture.readFile(map), tree.value(u"varngame/maps/varn_harbour.bsp"_s));

        // Changes a single file, and the answer to the coming question is queued before the click
        // that brings it up.
        fixture.writeFile(map, "damaged");
        Dialogs::queueAnswer(QMessageBox::Yes);
        QTest::mouseClick(fixture.control<QPushButton>("VerifyFilesBut"), Qt::LeftButton);
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().text, u"1 file of Varn 2.1.3 is damaged. Repair it now? Only what is needed is downloaded."_s);
        QCOMPARE(fixture.memo(), u"Repaired 1 file of Varn 2.1.3."_s);
        // Compared with the published bytes and not merely with "not damaged", so a repair that
        // wrote some other content would fail.
        QCOMPARE(fixture.readFile(map), tree.value(u"varngame/maps/varn_harbour.bsp"_s));
        QCOMPARE(fixture.control<QPushButton>("VerifyFilesBut")->text(), u"Verify Files"_s);

        // A second pass over the repaired game must ask nothing and find it intact, which shows
        // that the repair lasts. The record of boxes was emptied above, so a new one would show.
        QTest::mouseClick(fixture.control<QPushButton>("VerifyFilesBut"), Qt::LeftButton);
        QVERIFY(Dialogs::takeRecorded().isEmpty());
        QVERIFY2(fixture.memo().startsWith(u"All files of Varn 2.1.3 are intact."_s), qPrintable(fixture.memo()));
    }
};

QTEST_MAIN(TestInstallation)
#include "tst_installation.moc"
