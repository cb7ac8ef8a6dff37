#include "core/Manifest.h"
#include "core/TextFile.h"
#include "tests/support/WindowFixture.h"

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

Run release(const QStringList &arguments, const QByteArray &path = qgetenv("PATH"))
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, QString::fromLocal8Bit(path));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationDirPath() + u"/../tools/varn-release"_s, arguments);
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

        // The package unpacks into a sourcemods folder as the updater will unpack it.
        QTemporaryDir sourcemods;
        QProcess unpack;
        unpack.start(u"7z"_s, {u"x"_s, u"-y"_s, u"-o"_s + sourcemods.path() + u'/', out + u"/patch-2.1.7z"_s});
        QVERIFY(unpack.waitForFinished(60000));
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/version.txt"_s)), "version=2.1\r\n"_ba);
        QCOMPARE(WindowFixture::readFile(sourcemods.filePath(u"varngame/maps/varn_harbour.bsp"_s)), "BSP"_ba);
    }

    void refusesAndWritesNothing_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing folder") << u"missing"_s << u"Patch folder"_s;
        QTest::newRow("empty version") << u"empty version"_s << u"Fix has no version"_s;
        QTest::newRow("no version file") << u"no version file"_s << u"Base has no version"_s;
        QTest::newRow("no 7-Zip") << u"no 7-Zip"_s << u"7-Zip's command line"_s;
        QTest::newRow("missing updater") << u"missing updater"_s << u"Updater \""_s;
    }
    void refusesAndWritesNothing()
    {
        QFETCH(QString, problem);
        QFETCH(QString, message);
        QByteArray path = qgetenv("PATH");
        if (problem == u"missing"_s)
            QDir(m_work.filePath(u"patch"_s)).removeRecursively();
        else if (problem == u"empty version"_s)
            WindowFixture::writeFile(m_work.filePath(u"fix/varngame/version.txt"_s), "version=\n");
        else if (problem == u"no version file"_s)
            QFile::remove(m_work.filePath(u"base/varngame/version.txt"_s));
        else if (problem == u"missing updater"_s)
            QFile::remove(m_work.filePath(u"VarnUpdater.exe"_s));
        else
            path = m_work.path().toLocal8Bit(); // nothing to run there

        const QString out = m_work.filePath(u"upload"_s);
        const QStringList before = QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const Run run = release(standardArguments(out), path);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.startsWith(u"varn-release: "_s) && run.output.contains(message),
                 qPrintable(run.output));
        QCOMPARE(QDir(m_work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
