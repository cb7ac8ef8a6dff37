/*
 * Runs the window's update check against a local HTTP server and compares what the user would see,
 * what the window stores and what the server was asked. A test builds its own UpdateServerFixture
 * with an installed version, sets the server's answers, opens the window and then calls check().
 * The comparisons come straight after check(), so they rely on it returning when the check has
 * ended. For that reason a dialog's answer is queued before the call, and the boxes that appeared
 * are read back from the Dialogs record afterwards. Server answers, rows and records live in the
 * fixture, so one test does not feed the next.
 */
#include "tests/support/UpdateServerFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// The memo's text has plain \n line ends and closes with the hint about the button. The label's
// text keeps the \r\n line ends and has another first line, so the two need separate constants.
const QString offeredMemo = u"Latest Varn version is 2.1.3\n"
                            u"Changelog:\n"
                            u"Fixed the lighthouse.\n"
                            u"New map: varn_harbour\n"
                            u"\n"
                            u"Press \"Update\" button to install an update!"_s;
const QString offeredLabel = u"Varn update 2.1.3\r\n"
                             u"Changelog:\r\n"
                             u"Fixed the lighthouse.\r\n"
                             u"New map: varn_harbour\r\n"_s;
const QString latestText = u"You are currently using latest version of Varn"_s;

// A row reads version|installed|button state|caption|size, with x or - for installed and on or off
// for the button. Before a successful check there is no version and no size, and the buttons are
// off though they already say "Update".
const QStringList initialRows{u"|-|off|Update|"_s, u"|-|off|Update|"_s, u"|-|off|Update|"_s};

// Makes the server fail the requests for one path.
using Spoil = std::function<void(TestHttpServer &server, const QString &path)>;

} // namespace

// Lets QTest carry the function type in a data column. The macro specializes a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Spoil)

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    // The first component that is not yet installed is the one offered: its button is on and says
    // "Update". Those before it can be downloaded again, those after it show "---" and stay off. A
    // size appears just for the offered component, and just when its type is "Auto".
    void checkFillsTheRows_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QStringList>("types"); // Base, Patch, Fix
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<bool>("offered");

        const QStringList autos{u"Auto"_s, u"Auto"_s, u"Auto"_s};
        // Base's size is not requested, so it stays 0 and is printed as 0.00MB. That differs from
        // an unknown size, which is negative and prints nothing.
        QTest::newRow("nothing installed: Base, zero megabytes")
            << QString() << autos
            << QStringList{u"2.0|-|on|Update|0.00MB"_s, u"2.1|-|off|---|"_s, u"2.1.3|-|off|---|"_s}
            << true;
        QTest::newRow("Base installed: Patch with its size")
            << u"2.0"_s << autos
            << QStringList{u"2.0|x|on|Redownload|"_s, u"2.1|-|on|Update|12.35MB"_s, u"2.1.3|-|off|---|"_s}
            << true;
        QTest::newRow("Patch installed: Fix with its size")
            << u"2.1"_s << autos
            << QStringList{u"2.0|x|on|Redownload|"_s, u"2.1|x|on|Redownload|"_s, u"2.1.3|-|on|Update|3.00MB"_s}
            << true;
        // The type is compared with its letter case: "auto" is not "Auto", so Fix is offered
        // without its 3.00MB.
        QTest::newRow("type in lower case shows no size")
            << u"2.1"_s << QStringList{u"Auto"_s, u"Auto"_s, u"auto"_s}
            << QStringList{u"2.0|x|on|Redownload|"_s, u"2.1|x|on|Redownload|"_s, u"2.1.3|-|on|Update|"_s}
            << true;
        QTest::newRow("manual Base shows no size")
            << QString() << QStringList{u"Manual"_s, u"Auto"_s, u"Auto"_s}
            << QStringList{u"2.0|-|on|Update|"_s, u"2.1|-|off|---|"_s, u"2.1.3|-|off|---|"_s}
            << true;
        // With 2.1.3 installed nothing is left to offer. The three buttons stay on for a new
        // download, and memo and label both change to the short text.
        QTest::newRow("latest installed")
            << u"2.1.3"_s << autos
            << QStringList{u"2.0|x|on|Redownload|"_s, u"2.1|x|on|Redownload|"_s, u"2.1.3|x|on|Redownload|"_s}
            << false;
    }
    void checkFillsTheRows()
    {
        QFETCH(QString, installed);
        QFETCH(QStringList, types);
        QFETCH(QStringList, rows);
        QFETCH(bool, offered);

        UpdateServerFixture fixture(installed);
        // The map replaces single manifest keys; the other keys keep the fixture's values.
        fixture.publish(fixture.manifest(
            {{u"TypeBase"_s, types[0]}, {u"TypePatch"_s, types[1]}, {u"TypeFix"_s, types[2]}}));
        TMainForm &window = fixture.open();
        fixture.check();

        QCOMPARE(fixture.rows(), rows);
        QCOMPARE(fixture.label("VersionLabel"), installed);
        QCOMPARE(fixture.memo(), offered ? offeredMemo : latestText);
        QCOMPARE(fixture.label("UpdateInfoLabel"), offered ? offeredLabel : latestText);
        QVERIFY(!fixture.manifestCopyExists());
        QVERIFY(Dialogs::takeRecorded().isEmpty());
        // The order is part of the expectation: the manifest comes first, as it names the
        // packages, then the sizes. The list is the same for each data row, so sizes are requested
        // even where the row will not show them, and there is no request for Base.
        QCOMPARE(fixture.server.requests(),
                 (QStringList{u"GET /updatevarn.cfg"_s, u"HEAD /patch.7z"_s, u"HEAD /fix.7z"_s,
                              u"HEAD /VarnUpdater.exe"_s}));
        // 1048576 is 1024 * 1024, so these are binary megabytes. The division is done in double
        // and then narrowed to the float that the record holds.
        QCOMPARE(window.updates()[Patch].SizeMB, float(double(patchBytes) / 1048576.0));
        QCOMPARE(window.updates()[Base].SizeMB, 0.0f);
        // section() counts from 0, so field 3 is the caption. The stored record must agree with
        // the button on the screen.
        for (Component component : {Base, Patch, Fix})
            QCOMPARE(window.updates()[component].ButtonCaption, rows[component].section(u'|', 3, 3));
    }

    // Screen readers tell the three buttons apart by their components, and say what a click
    // does, also where the caption says nothing ("---").
    void rowButtonsAreNamedAfterTheirComponents()
    {
        // With 2.0 installed, the check turns Base's name into "Redownload Base". Fix shows "---"
        // afterwards, yet its button keeps a name that says what it is for.
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest());
        fixture.open();
        QCOMPARE(fixture.buttonNames(), (QStringList{u"Update Base"_s, u"Update Patch"_s, u"Update Fix"_s}));
        fixture.check();
        QCOMPARE(fixture.rows().last(), u"2.1.3|-|off|---|"_s);
        QCOMPARE(fixture.buttonNames(), (QStringList{u"Redownload Base"_s, u"Update Patch"_s, u"Update Fix"_s}));
    }

    void sizeFollowsTheLocale()
    {
        // The default locale belongs to the whole process. It goes back to C before the
        // comparison, because a failing QCOMPARE leaves the function at once and would hand German
        // number formats to the tests that follow.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest());
        fixture.open();
        fixture.check();
        QLocale::setDefault(QLocale::c());
        QCOMPARE(fixture.label("PatchStatus"), u"12,35MB"_s);
    }

    void unknownSizeShowsNothing()
    {
        UpdateServerFixture fixture(u"2.1"_s);
        // An answer without a length leaves SizeMB negative, the mark for an unknown size. Fix is
        // still offered, just with an empty size field.
        fixture.server.serveWithoutLength(u"/fix.7z"_s, "fix package");
        fixture.publish(fixture.manifest());
        TMainForm &window = fixture.open();
        fixture.check();
        QCOMPARE(fixture.rows().last(), u"2.1.3|-|on|Update|"_s);
        QVERIFY(window.updates()[Fix].SizeMB < 0);
    }

    void updaterQuestion_data()
    {
        QTest::addColumn<QString>("ownVersion");
        QTest::addColumn<QString>("manifestVersion");
        QTest::addColumn<bool>("asked");
        QTest::newRow("2.0.0.6 is newer as text") << u"2.0.0.56"_s << u"2.0.0.6"_s << true;
        QTest::newRow("2.0.0.100 is older as text") << u"2.0.0.56"_s << u"2.0.0.100"_s << false;
        QTest::newRow("same version") << u"2.0.0.56"_s << u"2.0.0.56"_s << false;
        QTest::newRow("no updater version never asks") << u"2.0.0.56"_s << QString() << false;
        QTest::newRow("unknown own version always asks") << QString() << u"1.0"_s << true;
    }
    void updaterQuestion()
    {
        QFETCH(QString, ownVersion);
        QFETCH(QString, manifestVersion);
        QFETCH(bool, asked);

        UpdateServerFixture fixture(u"2.0"_s);
        fixture.platform.version = ownVersion;
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, manifestVersion}}));
        TMainForm &window = fixture.open();
        // The answer has to be waiting before the check starts, since the question comes up inside
        // check().
        Dialogs::queueAnswer(QMessageBox::No);
        fixture.check();

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(boxes[0].caption, u"Update found"_s);
            QCOMPARE(boxes[0].text, u"New version of Varn Updater has found: (version "_s
                                        + manifestVersion + u")\nUpdate now?"_s);
            QCOMPARE(boxes[0].icon, QMessageBox::Question);
            QCOMPARE(boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
        }
        // Whether the question was answered with No or did not come at all, the check still fills
        // the rows and leaves the window ready for work.
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|12.35MB"_s);
        QVERIFY(!window.busy());
    }

    void acceptedUpdaterThatReturnsLeavesTheButtonsWorking()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        // The size request succeeds, the download breaks off: the updater stays as it is.
        fixture.server.closeEarly(u"/VarnUpdater.exe"_s, 700000, 1000);
        TMainForm &window = fixture.open();
        // The window has to be on the screen first. Otherwise isVisible() below could not tell a
        // window that stayed open from one that was closed for the updater.
        window.show();
        // Yes starts the updater's download within the same check. Its failure adds no second box:
        // the question is the one dialog recorded, and the offer for Patch stands as usual.
        Dialogs::queueAnswer(QMessageBox::Yes);
        fixture.check();
        QCOMPARE(Dialogs::takeRecorded().size(), 1);
        QVERIFY(window.isVisible());
        QVERIFY(!window.busy());
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|12.35MB"_s);
        QCOMPARE(fixture.memo(), offeredMemo);
    }

    void failedDownloadWithoutCopy_data()
    {
        QTest::addColumn<QString>("manifestPath"); // empty: nothing listens
        QTest::addColumn<QString>("memo");
        QTest::newRow("connection refused")
            << QString() << u"Error: Connection refused\nCannot check the update.\nError getting update info"_s;
        QTest::newRow("not found")
            << u"/missing.cfg"_s
            << u"Error: HTTP/1.1 404 Not Found\nCannot check the update.\nError getting update info"_s;
        // This ending has its own wording, without the "Error:" in front and without the line
        // "Cannot check the update."
        QTest::newRow("closed by the server")
            << u"/short.cfg"_s << u"Connection Closed Gracefully.\nError getting update info"_s;
        // A manifest may have at most 1048576 bytes, which is one mebibyte. SERVER stands for the
        // test server's address, whose port is not known when the table is built.
        QTest::newRow("gigabytes for a manifest")
            << u"/huge.cfg"_s
            << u"Error: The server sent more than 1048576 bytes for SERVER/huge.cfg.\nCannot check the "
               u"update.\nError getting update info"_s;
    }
    void failedDownloadWithoutCopy()
    {
        QFETCH(QString, manifestPath);
        QFETCH(QString, memo);
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.server.closeEarly(u"/short.cfg"_s, 5000, 100);
        // 4LL << 30 is 4294967296 bytes, four gibibytes. The LL is needed because the value does
        // not fit in a 32-bit int.
        fixture.server.serveGenerated(u"/huge.cfg"_s, 4LL << 30);
        // An empty path selects a port where nothing listens. /missing.cfg gets no answer set up
        // anywhere, so the server replies with 404.
        fixture.updateUrl = manifestPath.isEmpty()
                                ? u"http://127.0.0.1:%1/updatevarn.cfg"_s.arg(TestHttpServer::closedPort())
                                : fixture.server.url(manifestPath);
        fixture.open();
        fixture.check();
        QCOMPARE(fixture.memo(), QString(memo).replace(u"SERVER"_s, fixture.server.url(QString())));
        // The label takes just the last line of the memo's text, and the rows stay as they were
        // before the check.
        QCOMPARE(fixture.label("UpdateInfoLabel"), u"Error getting update info"_s);
        QCOMPARE(fixture.rows(), initialRows);
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    // The rows break the size request for Patch in different ways: error statuses, a redirect to
    // its own address, and a connection closed before any content. The outcome must be the same
    // for them all.
    void failedSizeRequestLeavesOnlyThatSizeUnknown_data()
    {
        QTest::addColumn<Spoil>("spoil");
        QTest::newRow("404") << Spoil([](TestHttpServer &server, const QString &path) { server.withdraw(path); });
        QTest::newRow("500") << Spoil([](TestHttpServer &server, const QString &path) {
            server.respondWithStatus(path, 500);
        });
        QTest::newRow("HEAD not allowed") << Spoil([](TestHttpServer &server, const QString &path) {
            server.respondWithStatus(path, 405);
        });
        QTest::newRow("redirect loop") << Spoil([](TestHttpServer &server, const QString &path) {
            server.redirect(path, server.url(path));
        });
        QTest::newRow("connection closed") << Spoil([](TestHttpServer &server, const QString &path) {
            server.closeEarly(path, 0, 0);
        });
    }
    void failedSizeRequestLeavesOnlyThatSizeUnknown()
    {
        QFETCH(Spoil, spoil);
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest());
        // Comes after publish(), so that the spoiled answer is the last one set for this path.
        spoil(fixture.server, u"/patch.7z"_s);
        TMainForm &window = fixture.open();
        fixture.check();

        QVERIFY(Dialogs::takeRecorded().isEmpty());
        QCOMPARE(fixture.rows()[Patch], u"2.1|-|on|Update|"_s);
        // The failed request marks Patch's size as unknown and raises no box. Fix's request
        // follows all the same and yields its 3 megabytes.
        QVERIFY(window.updates()[Patch].SizeMB < 0);
        QCOMPARE(window.updates()[Fix].SizeMB, 3.0f);
        QCOMPARE(fixture.memo(), offeredMemo);
        QVERIFY(!fixture.manifestCopyExists());
    }

    void failedDownloadNeverReadsAnOldCopy()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        // The copy on the disk is a complete manifest. If the check fell back to it, the rows and
        // the memo would show an offer in place of the 404 error. The check also has to remove it.
        fixture.open();
        // As an older updater could leave it behind.
        WindowFixture::writeFile(fixture.varnFolder() + u"/Update.cfg"_s, fixture.manifest());
        fixture.check(); // nothing is published
        QCOMPARE(fixture.memo(),
                 u"Error: HTTP/1.1 404 Not Found\nCannot check the update.\nError getting update info"_s);
        QCOMPARE(fixture.rows(), initialRows);
        QVERIFY(!fixture.manifestCopyExists());
    }

    // These bodies arrive without a transfer error, so it is their content that must be refused.
    // The last row has well-formed keys but no version among them.
    void manifestWithoutVersionsIsNoManifest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("an HTML error page")
            << "<html><body><h1>502 Bad Gateway</h1></body></html>"_ba;
        // The length is given because the bytes hold a NUL, at which a plain C string would end.
        QTest::newRow("random bytes") << QByteArray("\x8f\x00\xfe=\x01VersionFi", 14);
        QTest::newRow("keys without versions") << "FileBase=http://127.0.0.1/base.7z\r\nChanges=x\r\n"_ba;
    }
    void manifestWithoutVersionsIsNoManifest()
    {
        QFETCH(QByteArray, body);
        UpdateServerFixture fixture(u"2.0"_s);
        // A good check comes first, so the rows and records hold real values. The second check
        // must leave them alone, which shows that a manifest is judged before it replaces
        // anything.
        fixture.publish(fixture.manifest());
        TMainForm &window = fixture.open();
        fixture.check();
        const QStringList rowsBefore = fixture.rows();
        const ComponentUpdates recordsBefore = window.updates();

        fixture.publish(body);
        fixture.check();
        QVERIFY(Dialogs::takeRecorded().isEmpty());
        QCOMPARE(fixture.memo(), u"Error: The update information names no version.\nCannot check the update.\n"
                                 u"Error getting update info"_s);
        QCOMPARE(fixture.rows(), rowsBefore);
        QCOMPARE(window.updates()[Patch].File, recordsBefore[Patch].File);
        QVERIFY(!fixture.manifestCopyExists());
    }

    void unwritableCopyEndsTheCheckWithTheErrorBox()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest());
        fixture.open();
        // A folder of that name keeps the manifest's copy from being created. This failure is
        // reported in a box and not in the memo, which keeps its text along with the rows.
        QDir().mkdir(fixture.varnFolder() + u"/Update.cfg"_s); // a folder in the way
        const QString memoBefore = fixture.memo();
        fixture.check();
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith(u"Cannot create file \""_s), qPrintable(boxes[0].text));
        QCOMPARE(fixture.memo(), memoBefore);
        QCOMPARE(fixture.rows(), initialRows);
    }

    void slowManifestArrivesWhole()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        // The manifest arrives in pieces. Reading it before its end would lose lines of the
        // changelog that the memo is compared with.
        fixture.server.trickle(u"/updatevarn.cfg"_s, fixture.manifest(), 40, 5);
        fixture.open();
        fixture.check();
        QCOMPARE(fixture.memo(), offeredMemo);
    }

    void secondClickDuringACheckIsIgnored()
    {
        UpdateServerFixture fixture(u"2.0"_s);
        fixture.server.trickle(u"/updatevarn.cfg"_s, fixture.manifest(), 40, 60);
        fixture.open();
        // The timer fires while the outer check() still waits for the slow manifest, so the inner
        // call meets a busy window. A single GET in the log shows that it started nothing. The
        // window is the timer's context object: the lambda, which refers to the local fixture,
        // cannot run once the window is gone.
        QTimer::singleShot(30, fixture.window.get(), [&] { fixture.check(); });
        fixture.check();
        QCOMPARE(fixture.server.requests().count(u"GET /updatevarn.cfg"_s), 1);
        QCOMPARE(fixture.memo(), offeredMemo);
    }
};

// The window needs an application object, which this macro creates. The .moc include must follow
// the class, because Q_OBJECT is used in a .cpp file.
QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
