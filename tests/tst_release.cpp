#include "core/text/Manifest.h"
#include "core/trust/ManifestTrust.h"
#include "core/text/TextFile.h"
#include "tests/support/MinisignTool.h"
#include "tests/support/WindowFixture.h"

#include <QCryptographicHash>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace {

// A component folder as the mod team keeps it.
void makeComponent(const QString &folder, const QByteArray &versionFile)
{
    QDir().mkpath(folder + u"/varngame/maps"_s);
    if (!versionFile.isNull())
        WindowFixture::writeFile(folder + u"/varngame/version.txt"_s, versionFile);
    WindowFixture::writeFile(folder + u"/varngame/maps/varn_harbour.bsp"_s, "BSP");
}

struct Run
{
    int exitCode;
    QString output;
};

// `input` is what a person types at the terminal, such as a secret key's password.
Run release(const QStringList &arguments, const QByteArray &path = qgetenv("PATH"),
            const QByteArray &input = QByteArray())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, QString::fromLocal8Bit(path));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationDirPath() + u"/../tools/varn-release"_s, arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

} // namespace

class TestRelease : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;

    QStringList standardArguments(const QString &out) const
    {
        return {u"--base-url"_s, u"http://updates.example.com/varn"_s, u"--out"_s, out,
                u"--base"_s, m_work.filePath(u"base"_s), u"--patch"_s, m_work.filePath(u"patch"_s),
                u"--fix"_s, m_work.filePath(u"fix"_s), u"--changelog"_s, m_work.filePath(u"changes.txt"_s),
                u"--updater"_s, m_work.filePath(u"VarnUpdater.exe"_s), u"--updater-version"_s, u"2.0.0.57"_s};
    }

private slots:
    void init()
    {
        QDir(m_work.path()).removeRecursively();
        QDir().mkpath(m_work.path());
        makeComponent(m_work.filePath(u"base"_s), "version=2.0\r\n");
        makeComponent(m_work.filePath(u"patch"_s), "version=2.1\r\n");
        makeComponent(m_work.filePath(u"fix"_s), "version=2.1.3\n");
        WindowFixture::writeFile(m_work.filePath(u"changes.txt"_s), "Fixed the lighthouse.\nNew map: varn_harbour\n");
        WindowFixture::writeFile(m_work.filePath(u"VarnUpdater.exe"_s), "MZ new updater");
    }

    void buildsARelease()
    {
        const QString out = m_work.filePath(u"upload"_s);
        const Run run = release(standardArguments(out));
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(run.output.contains(u"base-2.0.7z"_s));

        QStringList files = QDir(out).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files, (QStringList{u"VarnUpdater-2.0.0.57.exe"_s, u"base-2.0.7z"_s,
                                     u"fix-2.1.3.7z"_s, u"patch-2.1.7z"_s, u"updatevarn.cfg"_s}));
        const QByteArray manifest = WindowFixture::readFile(out + u"/updatevarn.cfg"_s);
        QVERIFY(manifest.startsWith("VersionBase=2.0\r\n"));
        QVERIFY(!manifest.startsWith("\xEF\xBB\xBF"));

        ComponentUpdates updates;
        const QString changelog = Manifest::read(TextFile::decode(manifest), updates);
        QCOMPARE(changelog, u"Fixed the lighthouse.\r\nNew map: varn_harbour\r\n"_s);
        QCOMPARE(updates[Fix].Version, u"2.1.3"_s);
        QCOMPARE(updates[Fix].Type, u"Auto"_s);
        QCOMPARE(updates[Patch].File, u"http://updates.example.com/varn/patch-2.1.7z"_s);
        QCOMPARE(updates[Updater].File, u"http://updates.example.com/varn/VarnUpdater-2.0.0.57.exe"_s);
        QCOMPARE(updates[Updater].Version, u"2.0.0.57"_s);
        // Every published file's size and hash, so that the updater can check its download.
        for (const ComponentUpdate &update : updates) {
            const QByteArray published = WindowFixture::readFile(out + u'/' + update.File.section(u'/', -1));
            QVERIFY(!published.isEmpty());
            QCOMPARE(update.Size, published.size());
            QCOMPARE(update.SHA256, QCryptographicHash::hash(published, QCryptographicHash::Sha256));
            QVERIFY(!update.ChecksMalformed);
        }
        QVERIFY(!Manifest::expires(TextFile::decode(manifest)));

        // The package unpacks into a sourcemods folder as the updater will unpack it.
        QTemporaryDir sourcemods;
        QProcess unpack;
        unpack.start(u"7z"_s, {u"x"_s, u"-y"_s, u"-o"_s + sourcemods.path() + u'/', out + u"/patch-2.1.7z"_s});
        QVERIFY(unpack.waitForFinished(60000));
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/version.txt"_s)), "version=2.1\r\n"_ba);
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/maps/varn_harbour.bsp"_s)), "BSP"_ba);
    }

    void signsAndDates_data()
    {
        QTest::addColumn<bool>("password");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("days"); // -1: no Expires
        QTest::newRow("signed") << false << QStringList() << -1;
        QTest::newRow("signed, expiring in 30 days") << false << QStringList{u"--expires"_s, u"30"_s} << 30;
        QTest::newRow("password typed at the terminal") << true << QStringList() << -1;
    }
    void signsAndDates()
    {
        QFETCH(bool, password);
        QFETCH(QStringList, extra);
        QFETCH(int, days);
        const QString keys = m_work.filePath(u"keys"_s);
        QDir().mkpath(keys);
        const MinisignTool::KeyPair key = MinisignTool::generate(keys, u"team"_s);
        QVERIFY(!key.publicKeyLine.isEmpty());
        QByteArray path = qgetenv("PATH");
        if (password) {
            // A key with a real password costs minisign seconds of key derivation; this stand-in
            // asks like minisign does and signs only when the password reaches it.
            const QString bin = m_work.filePath(u"bin"_s);
            QDir().mkpath(bin);
            WindowFixture::writeFile(bin + u"/minisign"_s,
                                     "#!/bin/sh\nprintf 'Password: ' >&2\nread -r typed\n"
                                     "[ \"$typed\" = lighthouse ] || { echo 'Wrong password for that key' >&2; exit 2; }\n"
                                     "exec " + QStandardPaths::findExecutable(u"minisign"_s).toLocal8Bit() + " \"$@\"\n");
            QVERIFY(QFile::setPermissions(bin + u"/minisign"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            path = bin.toLocal8Bit() + ':' + path;
        }

        const QString out = m_work.filePath(u"upload"_s);
        const QDate today = QDateTime::currentDateTimeUtc().date();
        const Run run = release(standardArguments(out) + extra + QStringList{u"--sign"_s, key.secretKeyFile},
                                path, password ? "lighthouse\n"_ba : QByteArray());
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY(run.output.contains(u"  updatevarn.cfg.minisig\n"_s));

        const QByteArray manifest = WindowFixture::readFile(out + u"/updatevarn.cfg"_s);
        const QByteArray signature = WindowFixture::readFile(out + u"/updatevarn.cfg.minisig"_s);
        const std::optional<QDate> expires = Manifest::expires(TextFile::decode(manifest));
        QCOMPARE(expires.has_value(), days >= 0);
        const QDate lastDay = days >= 0 ? today.addDays(days) : today.addYears(100);
        if (expires)
            QCOMPARE(*expires, lastDay);

        const QStringList trusted{key.publicKeyLine};
        const ManifestTrust::Verdict verdict = ManifestTrust::judge(manifest, signature, trusted, 0, lastDay);
        QVERIFY2(verdict.accepted, qPrintable(verdict.reason));
        QVERIFY(verdict.timestamp > 0);
        QCOMPARE(ManifestTrust::judge(manifest, signature, trusted, 0, lastDay.addDays(1)).accepted,
                 days < 0);
    }

    void refusesAndWritesNothing_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("message");
        const QString key = m_work.filePath(u"team.key"_s);
        QTest::newRow("missing folder") << u"missing"_s << QStringList() << u"Patch folder"_s;
        QTest::newRow("empty version") << u"empty version"_s << QStringList() << u"Fix has no version"_s;
        QTest::newRow("no version file") << u"no version file"_s << QStringList() << u"Base has no version"_s;
        QTest::newRow("no 7-Zip") << u"no 7-Zip"_s << QStringList() << u"7-Zip's command line"_s;
        QTest::newRow("missing updater") << u"missing updater"_s << QStringList() << u"Updater \""_s;
        QTest::newRow("expiry no number") << QString() << QStringList{u"--expires"_s, u"-3"_s}
                                          << u"--expires needs a number of days"_s;
        QTest::newRow("no minisign") << u"no minisign"_s << QStringList{u"--sign"_s, key}
                                     << u"minisign, which signs the manifest, is not installed"_s;
        QTest::newRow("missing secret key") << QString() << QStringList{u"--sign"_s, key + u".missing"_s}
                                            << u"Secret key \""_s;
        QTest::newRow("minisign fails") << u"not a key"_s << QStringList{u"--sign"_s, key}
                                        << u"minisign could not sign the manifest"_s;
    }
    void refusesAndWritesNothing()
    {
        QFETCH(QString, problem);
        QFETCH(QStringList, extra);
        QFETCH(QString, message);
        QByteArray path = qgetenv("PATH");
        if (problem == u"no minisign"_s || problem == u"not a key"_s)
            WindowFixture::writeFile(m_work.filePath(u"team.key"_s), "untrusted comment: no key\nAAAA\n");
        if (problem == u"no minisign"_s) { // 7-Zip alone on the PATH
            const QString bin = m_work.filePath(u"bin"_s);
            QDir().mkpath(bin);
            QVERIFY(QFile::link(QStandardPaths::findExecutable(u"7zz"_s), bin + u"/7zz"_s));
            path = bin.toLocal8Bit();
        } else if (problem == u"missing"_s)
            QDir(m_work.filePath(u"patch"_s)).removeRecursively();
        else if (problem == u"empty version"_s)
            WindowFixture::writeFile(m_work.filePath(u"fix/varngame/version.txt"_s), "version=\n");
        else if (problem == u"no version file"_s)
            QFile::remove(m_work.filePath(u"base/varngame/version.txt"_s));
        else if (problem == u"missing updater"_s)
            QFile::remove(m_work.filePath(u"VarnUpdater.exe"_s));
        else if (problem == u"no 7-Zip"_s)
            path = m_work.path().toLocal8Bit(); // nothing to run there

        const QString out = m_work.filePath(u"upload"_s);
        const QStringList before = QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const Run run = release(standardArguments(out) + extra, path);
        QCOMPARE(run.exitCode, 1);
        // minisign's own words may come first.
        QVERIFY2(run.output.contains(u"varn-release: "_s + message), qPrintable(run.output));
        QCOMPARE(QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
