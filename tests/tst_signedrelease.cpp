// Signed releases through the window and the command line: a signed manifest, and every package
// and updater checked against it, against a real server with signatures made by minisign.

#include "cli/CommandLine.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/MinisignTool.h"
#include "tests/support/UpdateServerFixture.h"

#include <QCryptographicHash>
#include <QPushButton>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// Compared with the whole memo, so a further line in the memo would fail the test as well.
const QString refused = u"The update information could not be verified; nothing was changed."_s;
// The three rows as they stand before a check has been accepted. Fields are parted by bars; the
// third turns from off to on when an update can be installed, as the Patch row does in the first
// test.
const QStringList initialRows{u"|-|off|Update|"_s, u"|-|off|Update|"_s, u"|-|off|Update|"_s};

// The version file ends in CR LF, while the installation the fixture starts from has "version=2.0"
// without a line end. The tests compare the bytes whole, so they tell an unpacked file from the
// first one.
QByteArray packageOf(const QString &version)
{
    return sevenZipPackage({{u"varngame/version.txt"_s, "version=" + version.toUtf8() + "\r\n"},
                            {u"varngame/maps/map_"_s + version + u".bsp"_s, "map " + version.toUtf8()}});
}

// toHex() gives lower-case digits; signedManifest() turns one of the hashes to upper case on
// purpose.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A release of Base 2.0, Patch 2.1 and Fix 2.1.3 whose manifest gives the files' sizes and
// hashes and is signed by `key`, over a window of an installation of 2.0 that trusts `key`.
class SignedReleaseFixture : public UpdateServerFixture
{
public:
    // The members are set in the order of their declaration, after the base class, whose root
    // folder the key is generated in. The good files are served from the start; a test that wants
    // a bad one serves other bytes under the same path afterwards, while the members keep the good
    // bytes for the manifest.
    SignedReleaseFixture()
        : UpdateServerFixture(u"2.0"_s)
        , key(MinisignTool::generate(root.path(), u"release"_s))
        , patch(packageOf(u"2.1"_s))
        , fix(packageOf(u"2.1.3"_s))
        , updater("#!/bin/sh\necho new updater\n")
    {
        server.serve(u"/patch.7z"_s, patch);
        server.serve(u"/fix.7z"_s, fix);
        server.serve(u"/VarnUpdater.exe"_s, updater);
    }

    // The manifest with the files' checks; `changes` as for manifest().
    QByteArray signedManifest(const QList<std::pair<QString, QString>> &changes = {}) const
    {
        // The sizes and hashes come from the members, not from what the server holds, so a test
        // can serve altered bytes under a manifest that still describes the good ones. The hash of
        // Fix is in upper case and that of Patch in lower case; both packages must install, so
        // either form has to be accepted.
        QList<std::pair<QString, QString>> keys{
            {u"SizePatch"_s, QString::number(patch.size())}, {u"SHA256Patch"_s, sha256(patch)},
            {u"SizeFix"_s, QString::number(fix.size())}, {u"SHA256Fix"_s, sha256(fix).toUpper()},
            {u"SizeUpdater"_s, QString::number(updater.size())},
            {u"SHA256Updater"_s, sha256(updater)}};
        // The changes come last, because a key may then stand in the list twice and the later
        // value has to win: the rows that blank or spoil SHA256Patch count on it.
        return manifest(keys + changes);
    }

    // minisign's signature of `manifest`, signed at `timestamp` by `signer`.
    QByteArray signatureOf(const QByteArray &manifest, qint64 timestamp,
                           const MinisignTool::KeyPair *signer = nullptr) const
    {
        // One file name serves for each signature: the file is overwritten and signed at once, so
        // nothing of an earlier call is left in it.
        const QString file = root.filePath(u"to-sign.cfg"_s);
        WindowFixture::writeFile(file, manifest);
        // The text after -t becomes the trusted comment, which minisign signs too. Its timestamp
        // is the one the first test finds again in Trust.cfg. Without a signer the fixture's own
        // key signs, the one openTrusting() makes the window trust.
        return MinisignTool::sign(signer ? *signer : key, file,
                                  {u"-t"_s, u"timestamp:%1\tfile:updatevarn.cfg\thashed"_s.arg(timestamp)});
    }

    // The two are published as given, without a look at whether they belong together; the
    // tampering rows pass pairs that do not match.
    void publishSigned(const QByteArray &manifest, const QByteArray &signature)
    {
        publish(manifest);
        server.serve(u"/updatevarn.cfg.minisig"_s, signature);
    }

    // The key is handed to the engine inside the window, so the window has to exist first, and
    // this has to come before check(), which verifies against that key.
    TMainForm &openTrusting()
    {
        TMainForm &window = open();
        window.show();
        window.findChild<UpdateEngine *>()->setTrustedKeys({key.publicKeyLine});
        return window;
    }

    // The button is found by its object name, such as PatchUpdate. The tests look at the
    // installation straight after the click, without waiting themselves.
    void click(const char *button) { QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton); }

    QByteArray installedVersionFile() const
    {
        return readFile(sourcemods + u"/varngame/version.txt"_s);
    }

    // Requests for the manifest and its signature are left out, so an empty list means that no
    // package or updater was asked for, even though a check went over the network.
    QStringList downloads() const
    {
        return server.requests().filter(QRegularExpression(u"^GET /(patch|fix|base|VarnUpdater)"_s));
    }

    // Declared before the files because the constructor's list follows this order.
    MinisignTool::KeyPair key;
    QByteArray patch;
    QByteArray fix;
    QByteArray updater;
};

// A release published with one thing wrong, over the fixture's window.
using Publish = std::function<void(SignedReleaseFixture &fixture)>;
// Keys of the signed manifest and their new values.
using Changes = QList<std::pair<QString, QString>>;

// A check that refused the manifest: the memo says so, and nothing changed.
void expectRefused(SignedReleaseFixture &fixture, const QStringList &rowsBefore)
{
    // A failed comparison in a helper returns from the helper alone; the test that called it goes
    // on and is still counted as failed.
    QCOMPARE(fixture.memo(), refused);
    // The caller says what the rows were: the initial ones after a first check, or those of an
    // accepted release when an older manifest follows it.
    QCOMPARE(fixture.rows(), rowsBefore);
    QVERIFY(Dialogs::takeRecorded().isEmpty());
    // The manifest has to be refused before a file it names is fetched, not just before it is
    // installed.
    QVERIFY(fixture.downloads().isEmpty());
    QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
    QVERIFY(!fixture.manifestCopyExists());
}

// A file that failed verification: nothing installed, run or kept, and the window free.
void expectNothingInstalled(SignedReleaseFixture &fixture, const TMainForm &window)
{
    QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
    QVERIFY(fixture.platform.programsRun.isEmpty());
    QVERIFY(fixture.platform.replacements.isEmpty());
    // Trust.cfg is expected here because the manifest itself was genuine and accepted; it was the
    // file that failed. The exact list also shows that no download, whole or partial, was left
    // behind.
    QCOMPARE(fixture.appFolderFiles(), (QStringList{u"Trust.cfg"_s, u"Varn.cfg"_s}));
    QVERIFY(window.isVisible());
    QVERIFY(!window.busy());
}

} // namespace

// QTest columns keep their values in QVariant, which needs the types declared to Qt. The macro has
// to stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Publish)
Q_DECLARE_METATYPE(Changes)

class TestSignedRelease : public QObject
{
    Q_OBJECT

private slots:
    void signedReleaseInstallsThroughTheWindow()
    {
        SignedReleaseFixture fixture;
        // The manifest is built twice, once to publish and once to sign. Nothing changes the
        // members in between, so both calls give the same bytes and the signature fits.
        fixture.publishSigned(fixture.signedManifest(),
                              fixture.signatureOf(fixture.signedManifest(), 1700000000));
        fixture.openTrusting();
        fixture.check();
        // Fields 0 to 3 only: the version offered, the dash, the state and the label.
        QCOMPARE(fixture.rows()[Patch].section(u'|', 0, 3), u"2.1|-|on|Update"_s);

        fixture.click("PatchUpdate");
        QCOMPARE(fixture.installedVersionFile(), "version=2.1\r\n"_ba);
        fixture.click("FixUpdate");
        QCOMPARE(fixture.installedVersionFile(), "version=2.1.3\r\n"_ba);
        QCOMPARE(fixture.memo(), u"You are currently using latest version of Varn"_s);
        // The packages were downloaded and unpacked, yet none stays in the application folder.
        QCOMPARE(fixture.appFolderFiles(), (QStringList{u"Trust.cfg"_s, u"Varn.cfg"_s}));
        QCOMPARE(WindowFixture::readFile(fixture.varnFolder() + u"/Trust.cfg"_s),
                 "Timestamp=1700000000\r\n"_ba);
    }

    // Each row is a function, because the fixture it needs does not exist until the test runs. The
    // lambdas are wrapped in Publish since QTest wants exactly the column's type, and each lambda
    // has a type of its own.
    void tamperedManifestIsRefused_data()
    {
        QTest::addColumn<Publish>("publish");
        QTest::newRow("a changed manifest byte") << Publish([](SignedReleaseFixture &fixture) {
            const QByteArray manifest = fixture.signedManifest();
            // Signed before the byte is replaced, so the signature is genuine but belongs to the
            // manifest that said 2.1.3.
            const QByteArray signature = fixture.signatureOf(manifest, 1700000000);
            fixture.publishSigned(QByteArray(manifest).replace("VersionFix=2.1.3", "VersionFix=2.1.4"),
                                  signature);
        });
        QTest::newRow("another key") << Publish([](SignedReleaseFixture &fixture) {
            const QByteArray manifest = fixture.signedManifest();
            // A valid signature by a key the window does not trust; the other name keeps it apart
            // from the fixture's own key in the same folder.
            const MinisignTool::KeyPair other = MinisignTool::generate(fixture.root.path(), u"other"_s);
            fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000, &other));
        });
        QTest::newRow("a changed trusted comment") << Publish([](SignedReleaseFixture &fixture) {
            const QByteArray manifest = fixture.signedManifest();
            // Lines count from 0, so 2 is the trusted comment. The signature of the manifest still
            // holds; it is the last line, which signs the comment as well, that no longer fits.
            fixture.publishSigned(manifest,
                                  MinisignTool::withLine(fixture.signatureOf(manifest, 1700000000), 2,
                                                         "trusted comment: timestamp:1900000000"));
        });
        QTest::newRow("no signature file") << Publish([](SignedReleaseFixture &fixture) {
            const QByteArray manifest = fixture.signedManifest();
            fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000));
            fixture.server.withdraw(u"/updatevarn.cfg.minisig"_s);
        });
        // Unlike the row before, the server does answer here, with a file of no bytes.
        QTest::newRow("an empty signature file") << Publish([](SignedReleaseFixture &fixture) {
            fixture.publishSigned(fixture.signedManifest(), {});
        });
        // The signature is right in this row; the date in the past is the sole reason to refuse.
        QTest::newRow("an expired manifest") << Publish([](SignedReleaseFixture &fixture) {
            const QByteArray manifest = fixture.signedManifest({{u"Expires"_s, u"2020-01-31"_s}});
            fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000));
        });
    }
    void tamperedManifestIsRefused()
    {
        QFETCH(Publish, publish);
        SignedReleaseFixture fixture;
        // The window is opened before anything bad is published, and it fetches in check(), so the
        // rows must still be the initial ones afterwards.
        fixture.openTrusting();
        publish(fixture);
        fixture.check();
        expectRefused(fixture, initialRows);
    }

    void olderManifestReplayedIsRefused()
    {
        SignedReleaseFixture fixture;
        fixture.openTrusting();
        // A newer release was taken first; its older, genuinely signed manifest comes back.
        const QByteArray newer = fixture.signedManifest({{u"VersionFix"_s, u"2.1.5"_s}});
        fixture.publishSigned(newer, fixture.signatureOf(newer, 1800000000));
        fixture.check();
        const QStringList rowsBefore = fixture.rows();
        // Shows that the newer manifest was accepted; without this the later refusal would prove
        // nothing about age.
        QCOMPARE(rowsBefore[Fix].section(u'|', 0, 0), u"2.1.5"_s);
        const QByteArray manifest = fixture.signedManifest();
        // Signed by the trusted key, but at 1700000000, below the 1800000000 already taken. The
        // rows must go on showing the newer release.
        fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000));
        fixture.check();
        expectRefused(fixture, rowsBefore);
    }

    void tamperedPackageIsNeverUsed_data()
    {
        QTest::addColumn<QByteArray>("appended"); // served after the package's own bytes
        QTest::addColumn<bool>("byteChanged");    // one byte in the middle of the package altered
        QTest::addColumn<Changes>("changes");
        QTest::addColumn<QString>("memo");
        QTest::newRow("a package byte changed, same length")
            << QByteArray() << true << Changes{}
            << u"Patch 2.1 failed verification (its SHA-256 is not the one the update information "
               u"gives); nothing was installed."_s;
        // The first bytes are the genuine package, so the excess length alone gives it away. The
        // %1 stands for the package's size, which is known only once the package has been built.
        QTest::newRow("a package longer than its size")
            << QByteArray(4096, 'x') << false << Changes{}
            << u"Patch 2.1 failed verification (The server sent more than the expected %1 "
               u"bytes.); nothing was installed."_s;
        // An empty value counts as no hash at all. The manifest is still properly signed, but a
        // package it gives no means to verify must not be installed.
        QTest::newRow("a package without a hash")
            << QByteArray() << false << Changes{{u"SHA256Patch"_s, QString()}}
            << u"Patch 2.1 was not installed: the update information gives no valid "
               u"size and SHA-256 to verify it by."_s;
        QTest::newRow("a malformed hash")
            << QByteArray() << false << Changes{{u"SHA256Patch"_s, u"not-a-hash"_s}}
            << u"Patch 2.1 was not installed: the update information gives no "
               u"valid size and SHA-256 to verify it by."_s;
    }
    void tamperedPackageIsNeverUsed()
    {
        QFETCH(QByteArray, appended);
        QFETCH(bool, byteChanged);
        QFETCH(Changes, changes);
        QFETCH(QString, memo);
        SignedReleaseFixture fixture;
        // The altered bytes go to the server, while signedManifest() below still takes size and
        // hash from the untouched fixture.patch.
        QByteArray served = fixture.patch + appended;
        // XOR with 0x20 flips one bit, so the byte differs whatever it was, and the length stays
        // the same: the size fits and the hash must catch it.
        if (byteChanged)
            served[served.size() / 2] = char(served[served.size() / 2] ^ 0x20);
        fixture.server.serve(u"/patch.7z"_s, served);
        const QByteArray manifest = fixture.signedManifest(changes);
        fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000));
        TMainForm &window = fixture.openTrusting();

        fixture.check();
        fixture.click("PatchUpdate");

        // With a start of 0 and no end, section() takes the memo to its last line, so the whole
        // text is compared. The size is filled in only where the row has a place for it, since
        // arg() warns when there is none.
        QCOMPARE(fixture.memo().section(u'\n', 0),
                 memo.contains(u"%1"_s) ? memo.arg(fixture.patch.size()) : memo);
        expectNothingInstalled(fixture, window);
    }

    void tamperedUpdaterIsNeverUsed()
    {
        SignedReleaseFixture fixture;
        // As long as the genuine updater, "bad" standing for "new", so the size fits and the hash
        // alone refuses it.
        fixture.server.serve(u"/VarnUpdater.exe"_s, "#!/bin/sh\necho bad updater\n");
        const QByteArray manifest = fixture.signedManifest({{u"VersionUpdater"_s, u"9.0"_s}});
        fixture.publishSigned(manifest, fixture.signatureOf(manifest, 1700000000));
        TMainForm &window = fixture.openTrusting();

        // Queued before the check, because the question about the new updater comes up while
        // check() is still running.
        Dialogs::queueAnswer(QMessageBox::Yes);
        fixture.check();

        // The updater's refusal stands below the outcome of the check it came in.
        QCOMPARE(fixture.memo().section(u'\n', -1),
                 u"Varn Updater 9.0 failed verification (its SHA-256 is not the one the "
                 u"update information gives); nothing was installed."_s);
        expectNothingInstalled(fixture, window);
    }

    void signedReleaseInstallsFromTheCommandLine()
    {
        SignedReleaseFixture fixture;
        fixture.publishSigned(fixture.signedManifest(),
                              fixture.signatureOf(fixture.signedManifest(), 1700000000));
        // The reporter needs somewhere to write; the output itself is not looked at, only the exit
        // codes and the installation.
        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        Reporter reporter(Reporter::Mode::Lines, out, err);
        CommandLine commandLine(fixture.platform,
                                {CommandLineOptions::Command::Install, false, fixture.sourcemods,
                                 fixture.updateUrl, {fixture.key.publicKeyLine}},
                                reporter);
        // One run installs both Patch and Fix, so the version file must already read 2.1.3, with
        // no second call as the window needs a second click.
        QCOMPARE(commandLine.run(), int(UpToDate));
        QCOMPARE(fixture.installedVersionFile(), "version=2.1.3\r\n"_ba);

        // The same release with a changed package: exit 1, nothing installed.
        WindowFixture::writeFile(fixture.sourcemods + u"/varngame/version.txt"_s, "version=2.0");
        QByteArray changed = fixture.patch;
        // One bit at offset 100 is flipped, which keeps the size and changes the hash. The
        // manifest on the server is still the one signed above.
        changed[100] = char(changed[100] ^ 1);
        fixture.server.serve(u"/patch.7z"_s, changed);
        // A second object for the second run, with the same trusted key; both share the reporter,
        // so the files stay open until the end.
        CommandLine again(fixture.platform,
                          {CommandLineOptions::Command::Install, false, fixture.sourcemods,
                           fixture.updateUrl, {fixture.key.publicKeyLine}},
                          reporter);
        QCOMPARE(again.run(), int(Failed));
        QCOMPARE(fixture.installedVersionFile(), "version=2.0"_ba);
        std::fclose(out);
        std::fclose(err);
    }
};

// Not the guiless form the other tests use, since these cases show a window and click its buttons.
QTEST_MAIN(TestSignedRelease)
#include "tst_signedrelease.moc"
