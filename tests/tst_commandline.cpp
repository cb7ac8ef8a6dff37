// The headless command line, run as the real executable without any display.

#include "tests/support/ArchiveBuilder.h"
#include "tests/support/Mounts.h"
#include "tests/support/TestStore.h"
#include "tests/support/UpdateServerFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

const QString updaterExecutable = QStringLiteral(VARN_UPDATER_EXECUTABLE);

QByteArray packageOf(const QString &version)
{
    return sevenZipPackage({{u"varngame/version.txt"_s, "version=" + version.toUtf8() + "\r\n"},
                            {u"varngame/maps/map_"_s + version + u".bsp"_s, "map " + version.toUtf8()}});
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> events; // with --json

    QJsonObject result() const { return events.isEmpty() ? QJsonObject() : events.last(); }
};

// The update server and a game folder of UpdateServerFixture, and the real updater run against
// them in a home of its own, with no display.
class CommandLineFixture : public UpdateServerFixture
{
public:
    explicit CommandLineFixture(const QString &installed)
        : UpdateServerFixture(installed)
    {
        publish(manifest());
        server.serve(u"/patch.7z"_s, packageOf(u"2.1"_s));
        server.serve(u"/fix.7z"_s, packageOf(u"2.1.3"_s));
    }

    QProcess *start(const QStringList &arguments, const QString &program = updaterExecutable)
    {
        process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
            environment.remove(name);
        environment.insert(u"HOME"_s, root.filePath(u"home"_s));
        environment.insert(u"XDG_DATA_HOME"_s, platform.dataFolder);
        process->setProcessEnvironment(environment);
        process->start(program, arguments + QStringList{u"--update-url"_s, updateUrl});
        return process.get();
    }

    Run finish()
    {
        Run run;
        if (!process->waitForFinished(60000))
            process->kill();
        run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        run.out = process->readAllStandardOutput();
        run.err = process->readAllStandardError();
        for (const QByteArray &line : run.out.split('\n'))
            if (line.startsWith('{'))
                run.events.append(QJsonDocument::fromJson(line).object());
        return run;
    }

    Run run(const QStringList &arguments)
    {
        start(arguments);
        return finish();
    }

    QStringList packageRequests() const
    {
        return server.requests().filter(QRegularExpression(u"^GET /(patch|fix|base)"_s));
    }

    std::unique_ptr<QProcess> process;
};

QStringList eventKinds(const Run &run)
{
    QStringList kinds;
    for (const QJsonObject &event : run.events)
        if (kinds.isEmpty() || kinds.last() != event[u"event"_s].toString())
            kinds.append(event[u"event"_s].toString());
    return kinds;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void checkTellsWhatComesNext_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("message");
        QTest::newRow("Base installed") << u"2.0"_s << QString() << 10 << u"Patch 2.1"_s << QString();
        QTest::newRow("Patch installed") << u"2.1"_s << QString() << 10 << u"Fix 2.1.3"_s << QString();
        QTest::newRow("nothing installed") << QString() << QString() << 10 << u"Base 2.0"_s << QString();
        QTest::newRow("up to date") << u"2.1.3"_s << QString() << 0 << QString() << QString();
        QTest::newRow("server unreachable")
            << u"2.0"_s << u"unreachable"_s << 1 << QString()
            << u"Cannot check for updates at http://127.0.0.1:%1/updatevarn.cfg: Connection refused"_s;
        QTest::newRow("no manifest") << u"2.0"_s << u"404"_s << 1 << QString()
                                     << u"HTTP/1.1 404 Not Found"_s;
        QTest::newRow("an error page for a manifest")
            << u"2.0"_s << u"html"_s << 1 << QString() << u"The update information names no version."_s;
    }
    void checkTellsWhatComesNext()
    {
        QFETCH(QString, installed);
        QFETCH(QString, problem);
        QFETCH(int, exitCode);
        QFETCH(QString, next);
        QFETCH(QString, message);
        CommandLineFixture fixture(installed);
        const int closedPort = TestHttpServer::closedPort();
        if (problem == u"unreachable"_s)
            fixture.updateUrl = u"http://127.0.0.1:%1/updatevarn.cfg"_s.arg(closedPort);
        else if (problem == u"404"_s)
            fixture.server.withdraw(u"/updatevarn.cfg"_s);
        else if (problem == u"html"_s)
            fixture.publish("<html><body>Service Unavailable</body></html>");

        const Run run = fixture.run({u"--check"_s, u"--json"_s});
        QCOMPARE(run.exitCode, exitCode);
        const QJsonObject result = run.result();
        QCOMPARE(result[u"event"_s].toString(), u"result"_s);
        QCOMPARE(result[u"exitCode"_s].toInt(), exitCode);
        if (!message.isEmpty()) {
            const QString expected = message.contains(u"%1"_s) ? message.arg(closedPort) : message;
            QVERIFY2(QString::fromLocal8Bit(run.err).contains(expected), run.err.constData());
            QVERIFY(result[u"error"_s].toString().contains(expected));
            return;
        }
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QCOMPARE(result[u"installedVersion"_s].toString(), installed);
        QCOMPARE(result[u"gameFolder"_s].toString(), fixture.sourcemods);
        QCOMPARE(result[u"latest"_s][u"Fix"_s].toString(), u"2.1.3"_s);
        const QJsonValue nextUpdate = result[u"next"_s];
        QCOMPARE(nextUpdate.isNull() ? QString()
                                     : nextUpdate[u"component"_s].toString() + u' '
                                           + nextUpdate[u"version"_s].toString(),
                 next);
        QVERIFY(!result[u"updater"_s][u"newer"_s].toBool());
        // A check installs nothing.
        QVERIFY(fixture.packageRequests().isEmpty());
    }

    void checkPrintsLinesForAPerson()
    {
        CommandLineFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        fixture.server.serveGenerated(u"/patch.7z"_s, patchBytes);
        const Run run = fixture.run({u"--check"_s});
        QCOMPARE(run.exitCode, 10);
        QCOMPARE(QString::fromLocal8Bit(run.out).split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{u"Installed version: 2.0"_s, u"Sourcemods folder: "_s + fixture.sourcemods,
                              u"Latest versions: Base 2.0, Patch 2.1, Fix 2.1.3"_s,
                              u"Next update: Patch 2.1, 12.35 MB"_s,
                              u"Updater: version 9.0 is available (this is 2.0.0.56); --install "
                              u"--self-update installs it"_s}));
    }

    void installChainsEveryOfferedUpdate()
    {
        CommandLineFixture fixture(u"2.0"_s);
        const Run run = fixture.run({u"--install"_s, u"--json"_s});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(fixture.packageRequests(), (QStringList{u"GET /patch.7z"_s, u"GET /fix.7z"_s}));
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 "version=2.1.3\r\n"_ba);
        QVERIFY(QFileInfo::exists(fixture.sourcemods + u"/varngame/maps/map_2.1.bsp"_s));
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});

        QCOMPARE(eventKinds(run), (QStringList{u"status"_s, u"progress"_s, u"status"_s, u"progress"_s,
                                               u"status"_s, u"result"_s}));
        for (const QJsonObject &event : run.events)
            if (event[u"event"_s] == u"progress"_s)
                QVERIFY(event[u"received"_s].toInteger() <= event[u"total"_s].toInteger());
        const QJsonObject result = run.result();
        QCOMPARE(result[u"exitCode"_s].toInt(), 0);
        QCOMPARE(result[u"installedVersion"_s].toString(), u"2.1.3"_s);
        const QJsonArray installed = result[u"installed"_s].toArray();
        QCOMPARE(installed.size(), 2);
        for (const auto &[index, component, version] :
             {std::tuple{0, u"Patch"_s, u"2.1"_s}, std::tuple{1, u"Fix"_s, u"2.1.3"_s}}) {
            const QJsonObject entry = installed[index].toObject();
            QCOMPARE(entry[u"component"_s].toString(), component);
            QCOMPARE(entry[u"version"_s].toString(), version);
            // One place, the manifest's own, which served the whole package.
            const QJsonArray servedBy = entry[u"servedBy"_s].toArray();
            QCOMPARE(servedBy.size(), 1);
            QCOMPARE(servedBy[0][u"address"_s].toString(), fixture.server.url(u"/"_s));
            QVERIFY(servedBy[0][u"bytes"_s].toInteger() > 0);
        }
        QVERIFY(result[u"next"_s].isNull());
    }

    void installStopsAtWhatItCannotDo_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("installedAfter");
        QTest::newRow("package missing")
            << u"404"_s << 1 << u"The download failed: HTTP/1.1 404 Not Found"_s << u"version=2.0"_s;
        QTest::newRow("damaged package")
            << u"damaged"_s << 1 << u"7-Zip could not read the package (exit code 2): ERROR: "_s
            << u"version=2.0"_s;
        QTest::newRow("package without its version")
            << u"no version"_s << 1
            << u"The Patch package 2.1 was installed, but the installed version is still 2.0"_s
            << u"version=2.0"_s;
        QTest::newRow("manual Fix after the Patch")
            << u"manual"_s << 10
            << u"Fix 2.1.3 must be downloaded and installed by hand from: https://www.moddb.com/mods/varn"_s
            << u"version=2.1\r\n"_s;
    }
    void installStopsAtWhatItCannotDo()
    {
        QFETCH(QString, problem);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QString, installedAfter);
        CommandLineFixture fixture(u"2.0"_s);
        if (problem == u"404"_s)
            fixture.server.withdraw(u"/patch.7z"_s);
        else if (problem == u"damaged"_s)
            fixture.server.serve(u"/patch.7z"_s, QByteArray(5000, 'x'));
        else if (problem == u"no version"_s)
            fixture.server.serve(u"/patch.7z"_s, sevenZipPackage({{u"varngame/readme.txt"_s, "hi"}}));
        else if (problem == u"manual"_s)
            fixture.publish(fixture.manifest({{u"TypeFix"_s, u"Manual"_s},
                                              {u"FileFix"_s, u"https://www.moddb.com/mods/varn"_s}}));

        const Run run = fixture.run({u"--install"_s});
        QCOMPARE(run.exitCode, exitCode);
        const QString said = QString::fromLocal8Bit(exitCode == 1 ? run.err : run.out);
        QVERIFY2(said.contains(message), qPrintable(said));
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 installedAfter.toUtf8());
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    void interruptStopsTheDownloadAndKeepsNothing()
    {
        CommandLineFixture fixture(u"2.0"_s);
        // Long enough that only the interrupt can end it in time.
        fixture.server.trickle(u"/patch.7z"_s, QByteArray(8 * 1048576, 'p'), 16 * 1024, 20);
        QProcess *process = fixture.start({u"--install"_s, u"--json"_s});
        QByteArray seen;
        QVERIFY(QTest::qWaitFor([&] {
            seen += process->readAllStandardOutput();
            return seen.contains("\"progress\"") || process->state() == QProcess::NotRunning;
        }, 30000));
        ::kill(pid_t(process->processId()), SIGINT);
        const Run run = fixture.finish();
        QCOMPARE(run.exitCode, 130);
        QVERIFY2(run.err.contains("Interrupted"), run.err.constData());
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), "version=2.0"_ba);
    }

    void killedDownloadResumesOnTheNextRun()
    {
        CommandLineFixture fixture(u"2.0"_s);
        QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                              {u"varngame/noise.vpk"_s, QByteArray(4 * 1048576, 0)}});
        // Incompressible filler after the archive: 7-Zip ignores what follows its end.
        for (quint32 i = 0; i < 2 * 1048576; ++i)
            package.append(char((i * 2654435761u) >> 24));
        TestHttpServer::File file;
        file.body = package;
        file.etag = "\"patch-2.1\"";
        file.stallAt = package.size() * 4 / 10;
        fixture.server.serveFile(u"/patch.7z"_s, file);

        QProcess *first = fixture.start({u"--install"_s});
        const QString part = fixture.varnFolder() + u"/VarnUpdate-2.1.7z.part"_s;
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(part).size() >= file.stallAt; }, 30000));
        ::kill(pid_t(first->processId()), SIGKILL);
        fixture.finish();

        const Run second = fixture.run({u"--install"_s});
        QVERIFY2(second.exitCode == 0, second.err.constData());
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 "version=2.1.3\r\n"_ba);
        QCOMPARE(fixture.server.rangesAsked(u"/patch.7z"_s),
                 (QStringList{QString(), u"bytes=%1-"_s.arg(file.stallAt)}));
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    void gameFolderMustExist_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<QString>("message");
        QTest::newRow("given and missing")
            << QStringList{u"--game-folder"_s, u"/nonexistent/sourcemods"_s} << true
            << u"The sourcemods folder \"/nonexistent/sourcemods\" does not exist."_s;
        QTest::newRow("neither remembered nor detected")
            << QStringList() << false
            << u"No sourcemods folder: Steam was not found and Varn.cfg names none."_s;
    }
    void gameFolderMustExist()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, settings);
        QFETCH(QString, message);
        CommandLineFixture fixture(u"2.0"_s);
        if (!settings)
            QFile::remove(fixture.settingsPath());
        const Run run = fixture.run(QStringList{u"--check"_s} + arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(QString::fromLocal8Bit(run.err).contains(message), run.err.constData());
        QVERIFY(fixture.server.requests().isEmpty());
    }

    void gameFolderOptionWinsOverTheRememberedOne()
    {
        CommandLineFixture fixture(u"2.0"_s);
        const QString other = fixture.root.filePath(u"other"_s);
        WindowFixture::makeInstallation(other, "version=2.1", false);
        const Run run = fixture.run({u"--check"_s, u"--json"_s, u"--game-folder"_s, other});
        QCOMPARE(run.result()[u"installedVersion"_s].toString(), u"2.1"_s);
        QCOMPARE(run.result()[u"gameFolder"_s].toString(), other);
        QCOMPARE(WindowFixture::readFile(fixture.settingsPath()),
                 "[Settings]\r\nPath=" + fixture.sourcemods.toUtf8() + "\r\n");
    }

    void verifyAndRepairTellByTheirExitCodes()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        const QString map = fixture.sourcemods + u"/varngame/maps/harbour.bsp"_s;
        QDir().mkpath(QFileInfo(map).path());
        fixture.writeFile(map, QByteArray(5000, 'm'));
        QMap<QString, QByteArray> files;
        for (const QString &path : {u"varngame/version.txt"_s, u"varngame/maps/harbour.bsp"_s})
            files.insert(path, fixture.readFile(fixture.sourcemods + u'/' + path));
        TestStore store(fixture.server);
        QList<std::pair<QString, QString>> treeKeys;
        for (const QString &line : Manifest::treeLines(store.publish(u"2.1.3"_s, files)))
            treeKeys.append({line.section(u'=', 0, 0), line.section(u'=', 1)});
        fixture.publish(fixture.manifest(treeKeys));
        const QStringList folder{u"--game-folder"_s, fixture.sourcemods, u"--json"_s};

        Run run = fixture.run(QStringList{u"--verify"_s} + folder);
        QVERIFY2(run.exitCode == 0, run.out.constData());
        QCOMPARE(run.result()[u"intact"_s].toBool(), true);

        QVERIFY(QFile::remove(map));
        run = fixture.run(QStringList{u"--verify"_s} + folder);
        QCOMPARE(run.exitCode, 10);
        QCOMPARE(run.result()[u"missing"_s].toArray(),
                 QJsonArray{QDir::toNativeSeparators(u"varngame/maps/harbour.bsp"_s)});

        run = fixture.run(QStringList{u"--repair"_s} + folder);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.result()[u"repaired"_s].toArray(),
                 QJsonArray{QDir::toNativeSeparators(u"varngame/maps/harbour.bsp"_s)});
        QCOMPARE(fixture.readFile(map), QByteArray(5000, 'm'));

        // Without a tree for the installed version there is nothing to compare with.
        fixture.publish(fixture.manifest({{u"VersionFix"_s, u"2.1.4"_s}}));
        QDir(fixture.varnFolder()).removeRecursively();
        run = fixture.run(QStringList{u"--verify"_s} + folder);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("cannot be checked"), run.err.constData());
    }

    void selfUpdateReplacesTheExecutableWithoutStartingIt()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        const QByteArray newUpdater = "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n";
        fixture.server.serve(u"/VarnUpdater.exe"_s, newUpdater);
        const QString copy = fixture.root.filePath(u"bin/VarnUpdater"_s);
        QDir().mkpath(QFileInfo(copy).path());
        QVERIFY(QFile::copy(updaterExecutable, copy));

        fixture.start({u"--install"_s, u"--self-update"_s}, copy);
        const Run run = fixture.finish();
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.out.contains("Varn Updater 9.0 replaces this one as soon as this run has ended."));
        QTRY_COMPARE_WITH_TIMEOUT(WindowFixture::readFile(copy), newUpdater, 10000);
        QVERIFY(QFileInfo(copy).isExecutable());
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(fixture.root.filePath(u"bin/started"_s)));
    }

    void selfUpdateFromAReadOnlyFolderFetchesNothing()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        fixture.publish(fixture.manifest({{u"VersionUpdater"_s, u"9.0"_s}}));
        const QString source = fixture.root.filePath(u"bin-source"_s);
        const QString readOnly = fixture.root.filePath(u"bin"_s);
        QDir().mkpath(source);
        QVERIFY(QFile::copy(updaterExecutable, source + u"/VarnUpdater"_s));
        const ReadOnlyMount mount(source, readOnly);
        if (!mount.mounted())
            QSKIP("read-only bind mounts are not allowed here");

        fixture.start({u"--install"_s, u"--self-update"_s}, readOnly + u"/VarnUpdater"_s);
        const Run run = fixture.finish();
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("A newer Varn Updater (version 9.0) is available. This updater "
                                  "cannot replace itself in \"" + readOnly.toUtf8() + "\""),
                 run.err.constData());
        QCOMPARE(fixture.server.requests().count(u"GET /VarnUpdater.exe"_s), 0);
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
