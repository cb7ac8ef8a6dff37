// The headless command line, run as the real executable without any display.

#include "tests/support/ArchiveBuilder.h"
#include "tests/support/DurableOrder.h"
#include "tests/support/Immutable.h"
#include "tests/support/Mounts.h"
#include "tests/support/ProgramImages.h"
#include "tests/support/SteamHome.h"
#include "tests/support/TestStore.h"
#include "tests/support/UpdateServerFixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <csignal>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

// The path is compiled in by the build, as a string literal, which QStringLiteral requires.
const QString updaterExecutable = QStringLiteral(VARN_UPDATER_EXECUTABLE);

// A newer Linux updater: this build, with bytes after it that tell it from the one running.
QByteArray newerLinuxUpdater()
{
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: 13 letters and a zero on either side make 15. The program still runs, since the
    // loader ignores what follows an ELF image.
    return WindowFixture::readFile(updaterExecutable) + QByteArray("\0newer updater\0", 15);
}

// The manifest's keys that offer `file` of the server as the Linux updater 9.0.
QList<std::pair<QString, QString>> linuxUpdaterKeys(const QString &file = u"/VarnUpdater-9.0-linux-x86_64"_s)
{
    return {{u"VersionUpdaterLinux"_s, u"9.0"_s}, {u"FileUpdaterLinux"_s, u"SERVER"_s + file}};
}

// Waits until no replacement shell names `file` any more: the swap, and the sync after it, are done.
bool replacementEnded(const QString &file)
{
    // At most 200 tries with 50 ms between them, so some ten seconds besides the time pgrep itself
    // takes.
    for (int i = 0; i < 200; ++i) {
        QProcess pgrep;
        pgrep.setStandardOutputFile(QProcess::nullDevice());
        // pgrep -f matches a regular expression against whole command lines, so the dots in a path
        // must be escaped to stand for themselves.
        pgrep.start(u"pgrep"_s, {u"-f"_s, QRegularExpression::escape(file)});
        // Exit code 1 is pgrep's answer for no match. An error of pgrep has another code and does
        // not pass for an ended replacement.
        if (pgrep.waitForFinished() && pgrep.exitCode() == 1)
            return true;
        QTest::qWait(50);
    }
    return false;
}

// The line end after the version tells an installed package from the fixture's first version.txt,
// which has none: "version=2.1\r\n" against "version=2.0". The map carries the version in its
// name, so that what one package brought can still be found after the next.
QByteArray packageOf(const QString &version)
{
    return sevenZipPackage({{u"varngame/version.txt"_s, "version=" + version.toUtf8() + "\r\n"},
                            {u"varngame/maps/map_"_s + version + u".bsp"_s, "map " + version.toUtf8()}});
}

// What one finished run left behind. An exit code of -1 means that the updater did not end by
// itself, as after a signal that killed it.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> events; // with --json

    // Without events this is an empty object, in which a missing number reads as 0 and a missing
    // text as empty. An exit code of 0 read from it proves nothing unless the event's name is
    // checked too.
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
        // The manifest goes out together with a Patch 2.1 and a Fix 2.1.3, so an installed 2.0 has
        // two steps ahead of it and an installed 2.1 has one. A row that needs another release
        // publishes over this before it starts the updater.
        publish(manifest());
        server.serve(u"/patch.7z"_s, packageOf(u"2.1"_s));
        server.serve(u"/fix.7z"_s, packageOf(u"2.1.3"_s));
    }

    // Starts a program without waiting for it; finish() collects what it did. The fixture owns the
    // process, so the pointer returned is good only until the next start(), which destroys the
    // process before it.
    QProcess *start(const QStringList &arguments, const QString &program = updaterExecutable)
    {
        process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Taken out so that an updater which tried to open a window would fail here even on a
        // developer's desktop.
        for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
            environment.remove(name);
        // A home below the fixture's folder keeps the Steam and the settings of whoever runs the
        // tests out of the result.
        environment.insert(u"HOME"_s, root.filePath(u"home"_s));
        environment.insert(u"XDG_DATA_HOME"_s, platform.dataFolder);
        // Put before the old PATH rather than in place of it, so that programs not replaced by the
        // test are still found.
        if (!programsFirst.isEmpty())
            environment.insert(u"PATH"_s, programsFirst + u':' + environment.value(u"PATH"_s));
        process->setProcessEnvironment(environment);
        // The address comes after the caller's arguments. With strace or a shell as the program it
        // therefore still ends up among the updater's own arguments.
        process->start(program, arguments + QStringList{u"--update-url"_s, updateUrl});
        return process.get();
    }

    Run finish()
    {
        Run run;
        if (!process->waitForFinished(60000))
            process->kill();
        // exitCode() means nothing for a process ended by a signal, so the exit status is asked
        // first.
        run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        run.out = process->readAllStandardOutput();
        run.err = process->readAllStandardError();
        // Lines that do not start with a brace are passed over, so the same code serves runs with
        // and without --json; the latter just leave `events` empty.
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

    // The pattern is tied to the start of the line, so the manifest, the updater's own download
    // and the chunks of a file store do not count as packages.
    QStringList packageRequests() const
    {
        return server.requests().filter(QRegularExpression(u"^GET /(patch|fix|base)"_s));
    }

    std::unique_ptr<QProcess> process;
    QString programsFirst; // a folder searched for programs before the PATH
};

// Sets up what a row needs beside the fixture's own release.
using Prepare = std::function<void(CommandLineFixture &fixture)>;
// Makes the folder a row names as the game folder, and gives its path.
using Name = std::function<QString(CommandLineFixture &fixture)>;

// A program and its arguments.
struct Command
{
    QString program;
    QStringList arguments;
};

// Runs `command` under strace and checks, from the calls it made, that every file's data was on
// disk before the rename that published it (`published`, below the fixture's root), and that
// `journals` journals were written and removed.
void expectOnDiskFirst(CommandLineFixture &fixture, const QString &strace, const Command &command,
                       const QString &published, int journals)
{
    // With -y strace prints the resolved path of a descriptor. A temporary folder reached through
    // a symbolic link would not match those paths unless it is resolved as well.
    const QString root = QFileInfo(fixture.root.path()).canonicalFilePath();
    const QString trace = fixture.root.filePath(u"trace"_s);
    // -f follows the child processes and threads, -y adds the path to each descriptor, and -s 0
    // leaves out the data written. The trace goes to a file of its own with -o, so that the error
    // output checked below is not filled with it.
    fixture.start(QStringList{u"-f"_s, u"-y"_s, u"-qq"_s, u"-s"_s, u"0"_s, u"-o"_s, trace,
                              u"-e"_s, u"trace=rename,renameat,renameat2,linkat,unlink,unlinkat,write,"
                                       u"pwrite64,writev,pwritev,fsync,fdatasync,syncfs"_s,
                              command.program}
                      + command.arguments,
                  strace);
    const Run run = fixture.finish();
    // This skip, like the failed checks below, leaves only this helper and not the test that
    // called it. The tests call it as their last step, so nothing runs on after it.
    if (run.exitCode != 0 && run.err.contains("PTRACE"))
        QSKIP("strace may not trace here");
    QVERIFY2(run.exitCode == 0, run.err.constData());

    DurableOrder order(root, root + published, root + u"/sourcemods/.varn-apply.journal"_s);
    QVERIFY(order.read(trace));
    QVERIFY2(order.violations.isEmpty(), qPrintable(order.violations.join(u'\n')));
    // Without this, a trace in which no file was moved in would pass, as it has no order to
    // violate.
    QVERIFY(order.publishingRenames > 0);
    // Created and removed are counted apart: a journal that was written but left behind would show
    // in the second count only. Two packages give 2 and 2, a self-update alone 0 and 0.
    QCOMPARE(order.journalsCreated, journals);
    QCOMPARE(order.journalsRemoved, journals);
}

// A game folder --install must refuse, and what is checked after.
struct FolderRefusal
{
    // Filled in by position, as in {named, message, walk, namedCompared}, so a new field belongs
    // at the end, with a default that suits the present callers.
    QString named;
    QString message; // in the one line printed; %1: `named`, %2: the file on its way
    QDirIterator::IteratorFlags walk = QDirIterator::Subdirectories; // how deep folders are compared
    // False for a path that cannot be opened at all, where both lists would be empty and their
    // comparison would say nothing.
    bool namedCompared = true; // whether `named` is listed before and after
    // True demands that not even the manifest was asked for; a refusal that can come only after a
    // download has to turn it off.
    bool fetchesNothing = true;
};

// Everything a run could change below `top`, each entry with its size.
QStringList snapshot(const QString &top, QDirIterator::IteratorFlags walk)
{
    QStringList entries;
    // Hidden entries are included because the updater's working folders, such as .varn-backup,
    // start with a dot. System entries bring in what is neither file nor folder, such as a broken
    // link.
    QDirIterator entry(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, walk);
    while (entry.hasNext()) {
        const QFileInfo info = entry.nextFileInfo();
        entries.append(info.filePath() + u' ' + QString::number(info.size()));
    }
    // The iterator promises no order, and two lists of the same folder must compare equal.
    entries.sort();
    return entries;
}

// Runs `run`, which must end with exit code 1 and the refusal's message in one line, having
// changed neither the game nor the folder named.
void expectFolderRefused(CommandLineFixture &fixture, const FolderRefusal &refusal,
                         const std::function<Run()> &run)
{
    // Both lists are taken before `run` is called, so a caller has to set up its folders first and
    // leave just the run itself to the function it passes.
    const QStringList gameBefore = snapshot(fixture.sourcemods, refusal.walk);
    const QStringList namedBefore = refusal.namedCompared ? snapshot(refusal.named, refusal.walk) : QStringList();
    const Run ran = run();
    QCOMPARE(ran.exitCode, 1);
    const QString said = QString::fromLocal8Bit(ran.err);
    const QString &message = refusal.message;
    // The placeholders in the message decide how it is filled, since arg() warns when there is
    // none to replace. For ".../through a file/x", %1 is the whole path and %2 the path without
    // "/x". Both are replaced in one call, so that a percent sign within the first path is not
    // taken for a placeholder.
    QVERIFY2(said.contains(message.contains(u"%2"_s) ? message.arg(refusal.named, QFileInfo(refusal.named).path())
                           : message.contains(u"%1"_s) ? message.arg(refusal.named)
                                                       : message),
             qPrintable(said));
    // One line end means one line: a second message, or a warning of a library, would fail here.
    QCOMPARE(said.count(u'\n'), 1);
    QCOMPARE(snapshot(fixture.sourcemods, refusal.walk), gameBefore);
    if (refusal.namedCompared)
        QCOMPARE(snapshot(refusal.named, refusal.walk), namedBefore);
    if (refusal.fetchesNothing)
        QVERIFY(fixture.server.requests().isEmpty());
}

// Repeated events of one kind count once, because how many progress events a download gives
// depends on its timing. Status, progress, progress, status becomes status, progress, status.
QStringList eventKinds(const Run &run)
{
    QStringList kinds;
    for (const QJsonObject &event : run.events)
        if (kinds.isEmpty() || kinds.last() != event[u"event"_s].toString())
            kinds.append(event[u"event"_s].toString());
    return kinds;
}

} // namespace

// The tables below have columns of these types, and the declarations must stand outside the
// namespace that holds the aliases.
Q_DECLARE_METATYPE(Prepare)
Q_DECLARE_METATYPE(Name)
Q_DECLARE_METATYPE(QDirIterator::IteratorFlags)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Exit code 10 tells a script that an update is waiting and 0 that there is none, so a check
    // can be used without reading its output. With nothing installed the chain starts at the Base.
    void checkTellsWhatComesNext_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("next");
        QTest::newRow("Base installed") << u"2.0"_s << 10 << u"Patch 2.1"_s;
        QTest::newRow("Patch installed") << u"2.1"_s << 10 << u"Fix 2.1.3"_s;
        QTest::newRow("nothing installed") << QString() << 10 << u"Base 2.0"_s;
        QTest::newRow("up to date") << u"2.1.3"_s << 0 << QString();
    }
    void checkTellsWhatComesNext()
    {
        QFETCH(QString, installed);
        QFETCH(int, exitCode);
        QFETCH(QString, next);
        CommandLineFixture fixture(installed);

        const Run run = fixture.run({u"--check"_s, u"--json"_s});
        QCOMPARE(run.exitCode, exitCode);
        const QJsonObject result = run.result();
        QCOMPARE(result[u"event"_s].toString(), u"result"_s);
        QCOMPARE(result[u"exitCode"_s].toInt(), exitCode);
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        // With nothing installed both sides are empty texts, whether the event leaves the key out
        // or gives it as null.
        QCOMPARE(result[u"installedVersion"_s].toString(), installed);
        QCOMPARE(result[u"gameFolder"_s].toString(), fixture.sourcemods);
        QCOMPARE(result[u"latest"_s][u"Fix"_s].toString(), u"2.1.3"_s);
        const QJsonValue nextUpdate = result[u"next"_s];
        // A null `next` becomes an empty text, which is what the row for an up-to-date game
        // expects; otherwise component and version are joined, as in "Patch 2.1".
        QCOMPARE(nextUpdate.isNull() ? QString()
                                     : nextUpdate[u"component"_s].toString() + u' '
                                           + nextUpdate[u"version"_s].toString(),
                 next);
        QVERIFY(!result[u"updater"_s][u"newer"_s].toBool());
        // A check installs nothing.
        QVERIFY(fixture.packageRequests().isEmpty());
    }

    void checkTellsWhyItCannot_data()
    {
        QTest::addColumn<Prepare>("prepare");
        QTest::addColumn<QString>("message"); // %1: the manifest's address
        QTest::newRow("server unreachable")
            << Prepare([](CommandLineFixture &fixture) {
                   // Changes the address itself rather than the server: start() reads updateUrl
                   // when it builds the command line, so the row must be prepared before the run.
                   fixture.updateUrl = u"http://127.0.0.1:%1/updatevarn.cfg"_s.arg(TestHttpServer::closedPort());
               })
            << u"Cannot check for updates at %1: Connection refused"_s;
        QTest::newRow("no manifest")
            << Prepare([](CommandLineFixture &fixture) { fixture.server.withdraw(u"/updatevarn.cfg"_s); })
            << u"HTTP/1.1 404 Not Found"_s;
        // The server answers this request with success, so the page can be told from a manifest
        // only by its content.
        QTest::newRow("an error page for a manifest")
            << Prepare([](CommandLineFixture &fixture) {
                   fixture.publish("<html><body>Service Unavailable</body></html>");
               })
            << u"The update information names no version."_s;
    }
    void checkTellsWhyItCannot()
    {
        QFETCH(Prepare, prepare);
        QFETCH(QString, message);
        CommandLineFixture fixture(u"2.0"_s);
        prepare(fixture);

        const Run run = fixture.run({u"--check"_s, u"--json"_s});
        QCOMPARE(run.exitCode, 1);
        const QJsonObject result = run.result();
        QCOMPARE(result[u"event"_s].toString(), u"result"_s);
        QCOMPARE(result[u"exitCode"_s].toInt(), 1);
        const QString expected = message.contains(u"%1"_s) ? message.arg(fixture.updateUrl) : message;
        // The reason is told twice, for a person on the error output and for a program in the
        // result event, and both must hold it.
        QVERIFY2(QString::fromLocal8Bit(run.err).contains(expected), run.err.constData());
        QVERIFY(result[u"error"_s].toString().contains(expected));
    }

    void checkPrintsLinesForAPerson()
    {
        CommandLineFixture fixture(u"2.0"_s);
        fixture.publish(fixture.manifest(linuxUpdaterKeys()));
        // Takes the place of the small package the fixture serves at this path; the 12.35 MB in
        // the expected line is the size given here.
        fixture.server.serveGenerated(u"/patch.7z"_s, patchBytes);
        const Run run = fixture.run({u"--check"_s});
        QCOMPARE(run.exitCode, 10);
        // Compares the whole output, line by line, so an added or reordered line fails. Empty
        // parts are dropped because the last line end would leave one behind.
        QCOMPARE(QString::fromLocal8Bit(run.out).split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{u"Installed version: 2.0"_s, u"Sourcemods folder: "_s + fixture.sourcemods,
                              u"Latest versions: Base 2.0, Patch 2.1, Fix 2.1.3"_s,
                              u"Next update: Patch 2.1, 12.35 MB"_s,
                              u"Updater: version 9.0 is available (this is 2.0.0.56); --install "
                              u"--self-update installs it"_s}));
    }

    // A server that sends nothing for a few seconds in the middle of a package is named on the
    // progress line, so that a stall is told apart from a hang; the install goes on once it
    // sends again.
    void aSilentServerIsNamedOnTheProgressLine()
    {
        CommandLineFixture fixture(u"2.1"_s);
        const QByteArray package = packageOf(u"2.1.3"_s);
        // One byte more than half makes two pieces, with the silence between them: a package of
        // 1001 bytes would go as 501 and 500. Starting from 2.1 leaves the Fix as the one package
        // to fetch.
        fixture.server.trickle(u"/fix.7z"_s, package, int(package.size() / 2 + 1), 12000);
        const Run run = fixture.run({u"--install"_s});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The authority is host and port, so the line names the very server that went silent.
        QVERIFY2(run.out.contains(QUrl(fixture.updateUrl).authority().toUtf8() + " has sent nothing for "),
                 run.out.constData());
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 "version=2.1.3\r\n"_ba);
    }

    void installChainsEveryOfferedUpdate()
    {
        CommandLineFixture fixture(u"2.0"_s);
        const Run run = fixture.run({u"--install"_s, u"--json"_s});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The order matters as much as the names: the Fix comes after the Patch, and no Base is
        // fetched for a game that has one.
        QCOMPARE(fixture.packageRequests(), (QStringList{u"GET /patch.7z"_s, u"GET /fix.7z"_s}));
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 "version=2.1.3\r\n"_ba);
        // This map came with the Patch, so it shows that the Fix was laid over the Patch's files
        // and did not replace the game as a whole.
        QVERIFY(QFileInfo::exists(fixture.sourcemods + u"/varngame/maps/map_2.1.bsp"_s));
        // The downloaded packages are gone again, and just the settings remain.
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});

        // One pair of status and progress for each of the two packages, then a last status and the
        // result.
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
        // The index is part of the expectation: the result lists the updates in the order in which
        // they were installed.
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
        QTest::addColumn<Prepare>("prepare");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("installedAfter");
        // "version=2.0" without a line end is the fixture's own file, so these rows also show that
        // version.txt was not written again.
        QTest::newRow("package missing")
            << Prepare([](CommandLineFixture &fixture) { fixture.server.withdraw(u"/patch.7z"_s); })
            << 1 << u"The download failed: HTTP/1.1 404 Not Found"_s << u"version=2.0"_s;
        // 5000 letters are no archive at all. The download succeeds, and it is 7-Zip that refuses
        // the file, with its own exit code and the start of its message passed on.
        QTest::newRow("damaged package")
            << Prepare([](CommandLineFixture &fixture) {
                   fixture.server.serve(u"/patch.7z"_s, QByteArray(5000, 'x'));
               })
            << 1 << u"7-Zip could not read the package (exit code 2): ERROR: "_s << u"version=2.0"_s;
        // A sound archive that unpacks without error but brings no version.txt. Success of the
        // unpacking is therefore not enough: the version is read again afterwards, and one that
        // did not move ends the chain instead of offering the same Patch once more.
        QTest::newRow("package without its version")
            << Prepare([](CommandLineFixture &fixture) {
                   fixture.server.serve(u"/patch.7z"_s, sevenZipPackage({{u"varngame/readme.txt"_s, "hi"}}));
               })
            << 1 << u"The Patch package 2.1 was installed, but the installed version is still 2.0"_s
            << u"version=2.0"_s;
        // The Patch is installed first, as the line end after 2.1 shows, and the run then stops at
        // the Fix. Exit code 10 fits, since an update is still waiting, though not one the updater
        // can fetch.
        QTest::newRow("manual Fix after the Patch")
            << Prepare([](CommandLineFixture &fixture) {
                   fixture.publish(fixture.manifest({{u"TypeFix"_s, u"Manual"_s},
                                                     {u"FileFix"_s, u"https://www.moddb.com/mods/varn"_s}}));
               })
            << 10
            << u"Fix 2.1.3 must be downloaded and installed by hand from: https://www.moddb.com/mods/varn"_s
            << u"version=2.1\r\n"_s;
    }
    void installStopsAtWhatItCannotDo()
    {
        QFETCH(Prepare, prepare);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QString, installedAfter);
        CommandLineFixture fixture(u"2.0"_s);
        prepare(fixture);

        const Run run = fixture.run({u"--install"_s});
        QCOMPARE(run.exitCode, exitCode);
        // An error goes to the error output, while an update left to the player is an ordinary
        // outcome told on the standard output.
        const QString said = QString::fromLocal8Bit(exitCode == 1 ? run.err : run.out);
        QVERIFY2(said.contains(message), qPrintable(said));
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 installedAfter.toUtf8());
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    void interruptStopsTheDownloadAndKeepsNothing_data()
    {
        QTest::addColumn<QString>("interrupted"); // the package being fetched
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("versionAfter");
        // The version without a line end is the untouched file; in the second row the line end
        // shows that the Patch's own file is in place.
        QTest::newRow("the first download") << u"Patch 2.1"_s << u"Interrupted; nothing of the download was kept."_s
                                            << "version=2.0"_ba;
        // What was installed before stays, and is told.
        QTest::newRow("the download after one installed")
            << u"Fix 2.1.3"_s << u"Interrupted; Varn 2.1 is installed, and nothing of the next download was kept."_s
            << "version=2.1\r\n"_ba;
    }
    // The trickled package replaces the one named by the row, so in the second row the real Patch
    // is installed before the slow Fix begins. 8 MiB in pieces of 16 KiB are 512 pieces, and at 20
    // ms each they take about ten seconds.
    void interruptStopsTheDownloadAndKeepsNothing()
    {
        QFETCH(QString, interrupted);
        QFETCH(QString, message);
        QFETCH(QByteArray, versionAfter);
        CommandLineFixture fixture(u"2.0"_s);
        // Long enough that only the interrupt can end it in time.
        fixture.server.trickle(interrupted.startsWith(u"Patch"_s) ? u"/patch.7z"_s : u"/fix.7z"_s,
                               QByteArray(8 * 1048576, 'p'), 16 * 1024, 20);
        QProcess *process = fixture.start({u"--install"_s, u"--json"_s});
        QByteArray seen;
        // The progress is looked for behind the line that names the package, since the Patch's own
        // progress would otherwise set off the interrupt too early in the second row. An updater
        // that has already ended stops the wait at once, and the checks below then tell why.
        QVERIFY(QTest::qWaitFor([&] {
            // Reading takes the output away from the process, so it is gathered here, and finish()
            // later finds just the rest; that is why the checks below look at the error output.
            seen += process->readAllStandardOutput();
            const qsizetype started = seen.indexOf("Installing " + interrupted.toUtf8());
            return (started >= 0 && seen.indexOf("\"progress\"", started) >= 0)
                   || process->state() == QProcess::NotRunning;
        }, 30000));
        ::kill(pid_t(process->processId()), SIGINT);
        const Run run = fixture.finish();
        // 128 and the number of SIGINT, 2, as a shell reports a program ended by Ctrl+C.
        QCOMPARE(run.exitCode, 130);
        QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), versionAfter);
    }

    // 7-Zip gets no descriptor of the updater's: one that wrote to the updater's signal socket
    // would end the run as Ctrl+C does.
    void childrenGetNoSocketOfTheUpdater()
    {
        QString sevenZip;
        for (const QString &name : {u"7z"_s, u"7zz"_s, u"7za"_s}) {
            // The first name found wins. Its full path goes into the wrapper, which is itself
            // called 7z and would start itself over and over if it looked the name up in the
            // changed PATH.
            if (sevenZip.isEmpty())
                sevenZip = QStandardPaths::findExecutable(name);
        }
        if (sevenZip.isEmpty())
            QSKIP("7-Zip is not installed");
        CommandLineFixture fixture(u"2.0"_s);
        fixture.programsFirst = fixture.root.filePath(u"programs"_s);
        QVERIFY(QDir().mkpath(fixture.programsFirst));
        const QString inherited = fixture.root.filePath(u"inherited.txt"_s);
        // Lists every descriptor past the standard three and writes a byte to each socket.
        const QString script = u"#!/bin/sh\n"
                               u"echo started >> '%1'\n"
                               u"for fd in /proc/$$/fd/*; do\n"
                               u"  n=${fd##*/}\n"
                               u"  [ \"$n\" -gt 2 ] || continue\n"
                               u"  target=$(readlink \"$fd\") || continue\n"
                               u"  echo \"$n $target\" >> '%1'\n"
                               u"  case $target in socket:*) eval \"printf x >&$n\" 2>/dev/null ;; esac\n"
                               u"done\n"
                               u"exec '%2' \"$@\"\n"_s.arg(inherited, sevenZip);
        const QString wrapper = fixture.programsFirst + u"/7z"_s;
        fixture.writeFile(wrapper, script.toUtf8());
        // Without the right to execute it, the search along the PATH would pass over the wrapper
        // and find the real 7-Zip.
        QVERIFY(QFile::setPermissions(wrapper, QFile::permissions(wrapper) | QFile::ExeOwner));

        const Run run = fixture.run({u"--install"_s});

        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray listed = WindowFixture::readFile(inherited);
        // "started" must be there first: had the wrapper never run, the list would be empty and
        // would hold no socket either.
        QVERIFY2(listed.startsWith("started\n") && !listed.contains("socket:"), listed.constData());
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), "version=2.1.3\r\n"_ba);
    }

    // A working folder that cannot be removed after an update that went through is told, with
    // the system's reason, and goes at the next start that can remove it.
    void leftoversAreToldAndGoNextTime()
    {
        CommandLineFixture fixture(u"2.0"_s);
        QVERIFY(QDir().mkpath(fixture.sourcemods + u"/.varn-backup/varngame"_s));
        fixture.writeFile(fixture.sourcemods + u"/.varn-backup/varngame/keep.txt"_s, "left over");
        // The flag sits on the file and not on its folder, so the file cannot be deleted, not even
        // by root, while the folder above it can still be renamed. That is what lets the update
        // move the old backup out of its way.
        Immutable immutable(fixture.sourcemods + u"/.varn-backup/varngame/keep.txt"_s);
        SKIP_UNLESS_IMMUTABLE(immutable);

        const Run run = fixture.run({u"--install"_s});

        // A leftover is no failure of the update, so the exit code stays 0 and the notice goes to
        // the standard output.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s), "version=2.1.3\r\n"_ba);
        // Put aside before the update, so that it stopped nothing.
        const QString aside = fixture.sourcemods + u"/.varn-backup.left1"_s;
        QVERIFY2(QString::fromUtf8(run.out).contains(
                     u"The updater's working folder %1 could not be removed (Operation not permitted); the "
                     u"updater will try again when it next starts."_s.arg(aside)),
                 run.out.constData());

        // The flag went with the file; released where the file is now.
        QCOMPARE(QProcess::execute(u"chattr"_s, {u"-i"_s, aside + u"/varngame/keep.txt"_s}), 0);
        // Nothing is left to install by now, so this run also shows that the cleaning does not
        // depend on an update being offered.
        const Run next = fixture.run({u"--install"_s});
        QVERIFY2(next.exitCode == 0, next.err.constData());
        QVERIFY2(!next.out.contains("working folder"), next.out.constData());
        // Hidden entries are listed too, so neither the folder put aside nor a new backup or
        // journal may remain beside the game.
        QCOMPARE(QDir(fixture.sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"varngame"_s});
    }

    void killedDownloadResumesOnTheNextRun()
    {
        CommandLineFixture fixture(u"2.0"_s);
        // The 4 MiB of zeros pack to almost nothing, so the size of the download comes from the
        // filler appended next.
        QByteArray package = sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                              {u"varngame/noise.vpk"_s, QByteArray(4 * 1048576, 0)}});
        // Incompressible filler after the archive: 7-Zip ignores what follows its end.
        for (quint32 i = 0; i < 2 * 1048576; ++i)
            package.append(char((i * 2654435761u) >> 24));
        TestHttpServer::File file;
        file.body = package;
        // A tag that stays the same between the runs tells that the part on disk and the file on
        // the server belong together.
        file.etag = "\"patch-2.1\"";
        // The server stops after four tenths of the package: of 2000000 bytes, 800000. That leaves
        // a known amount on disk, from which the second run's range can be foretold.
        file.stallAt = package.size() * 4 / 10;
        fixture.server.serveFile(u"/patch.7z"_s, file);

        QProcess *first = fixture.start({u"--install"_s});
        const QString part = fixture.varnFolder() + u"/VarnUpdate-2.1.7z.part"_s;
        // Waits for the bytes to be in the part file and not merely sent. A new QFileInfo is made
        // each time, as one that is kept would answer with the size it remembers.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(part).size() >= file.stallAt; }, 30000));
        ::kill(pid_t(first->processId()), SIGKILL);
        // SIGKILL leaves the updater no chance to tidy up, so the part file remains. Waiting for
        // its end here makes sure that the two runs do not overlap.
        fixture.finish();

        const Run second = fixture.run({u"--install"_s});
        QVERIFY2(second.exitCode == 0, second.err.constData());
        QCOMPARE(WindowFixture::readFile(fixture.sourcemods + u"/varngame/version.txt"_s),
                 "version=2.1.3\r\n"_ba);
        // The first request asks for the whole file and has no range; the second goes on at the
        // byte where the server had stopped. A third entry would mean that the download was
        // started over.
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
        // The settings file is removed for this row, and the home made for the run holds no Steam,
        // so both ways to a folder are closed.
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
        // The folder is settled before the network is used, so the server sees no request, not
        // even for the manifest.
        QVERIFY(fixture.server.requests().isEmpty());
    }

    void detectedSteamIsNamedWithTheOthersFound()
    {
        CommandLineFixture fixture(u"2.0"_s);
        QFile::remove(fixture.settingsPath());
        const QString home = fixture.root.filePath(u"home"_s);
        const QString native = home + u"/.local/share/Steam/steamapps/sourcemods"_s;
        const QString flatpak =
            home + u"/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/sourcemods"_s;
        // Two places are set up: the native one, which Steam's registry file names but which holds
        // no game, and the Flatpak one, a link to the folder with the game. A choice by the
        // registry alone would take the wrong one.
        SteamHome::build(home, {u"~/.steam/registry.vdf: SteamPath=~/.local/share/Steam"_s,
                                native + u'/', flatpak + u" -> "_s + fixture.sourcemods});
        const Run run = fixture.run({u"--check"_s});
        QVERIFY2(run.exitCode == 10, run.err.constData());
        // The folder is told by the path through which it was found, so the link appears and not
        // the folder it leads to.
        QVERIFY2(QString::fromUtf8(run.out).contains(
                     u"Steam was found in 2 places; using \"%1\" (it holds Varn). Also found: \"%2\".\n"_s
                         .arg(flatpak, native)),
                 run.out.constData());
    }

    // Each folder a player may name by mistake for an install gets a sentence of its own that
    // names the cause, and nothing is changed in it or in the game.
    void badGameFolderChangesNothing_data()
    {
        QTest::addColumn<Name>("name");
        QTest::addColumn<QString>("message"); // %1: the folder named, %2: the file on its way
        QTest::addColumn<QDirIterator::IteratorFlags>("walk"); // how deep the folders are compared
        QTest::addColumn<bool>("namedCompared"); // whether the folder named can be listed at all
        const auto subfolders = QDirIterator::IteratorFlags(QDirIterator::Subdirectories);
        // The functions run inside the test, once its fixture exists, because the paths lie in a
        // temporary folder that is not known when the table is built.
        QTest::newRow("a file") << Name([](CommandLineFixture &fixture) {
            const QString named = fixture.root.filePath(u"file"_s);
            fixture.writeFile(named, "not a folder");
            return named;
        }) << u"\"%1\" is a file, not a folder."_s << subfolders << true;
        // The path goes on below a file, so the message has to name two things: the path that was
        // given and the part of it that is in the way.
        QTest::newRow("a path through a file") << Name([](CommandLineFixture &fixture) {
            const QString file = fixture.root.filePath(u"through a file"_s);
            fixture.writeFile(file, "not a folder");
            return file + u"/x"_s;
        }) << u"\"%1\" cannot be read: Not a directory (\"%2\" is a file)."_s << subfolders << true;
        // Without the flag for subfolders just the top level is listed; a walk from the root would
        // go through the entire machine and meet files that change by themselves.
        QTest::newRow("the root") << Name([](CommandLineFixture &) { return u"/"_s; })
                                  << u"\"/\" is the root of a file system"_s
                                  << QDirIterator::IteratorFlags(QDirIterator::NoIteratorFlags) << true;
        QTest::newRow("over 4,096 bytes") << Name([](CommandLineFixture &fixture) {
            // Names of 100 bytes, each one within the system's limit for a name.
            QString named = fixture.root.filePath(u"long"_s);
            // Each round adds a slash and 99 letters, and the cut brings the path to exactly 5000
            // bytes. It is over the 4,096 the system takes for a path, while each name stays below
            // the 255 allowed for one.
            while (named.size() < 5000)
                named += u'/' + QString(99, u'a');
            named.truncate(5000);
            return named;
        }) << u"(5000 bytes) cannot be read: File name too long."_s << subfolders << false;
    }
    void badGameFolderChangesNothing()
    {
        QFETCH(Name, name);
        QFETCH(QString, message);
        QFETCH(QDirIterator::IteratorFlags, walk);
        QFETCH(bool, namedCompared);
        CommandLineFixture fixture(u"2.0"_s);
        const QString named = name(fixture);
        // fetchesNothing keeps its default, so a bad folder must also be refused before the server
        // is asked.
        expectFolderRefused(fixture, {named, message, walk, namedCompared}, [&] {
            return fixture.run({u"--install"_s, u"--game-folder"_s, named});
        });
    }

    void readOnlyGameFolderChangesNothing()
    {
        CommandLineFixture fixture(u"2.0"_s);
        const QString named = fixture.root.filePath(u"read-only"_s);
        // The same game seen through a second path that refuses writing. A mount is used because
        // permission bits do not hold back root, under whom this test has to run.
        const ReadOnlyMount readOnly(fixture.sourcemods, named);
        if (!readOnly.mounted())
            QSKIP("read-only bind mounts need root");
        expectFolderRefused(fixture, {named, u"\"%1\" cannot be written to: Read-only file system."_s}, [&] {
            return fixture.run({u"--install"_s, u"--game-folder"_s, named});
        });
    }

    void gameFolderNotInUtf8ChangesNothing()
    {
        CommandLineFixture fixture(u"2.0"_s);
        // The path given here is just the name under which the missing folder is compared, empty
        // before and after; the real name is made by the shell below.
        expectFolderRefused(fixture, {fixture.root.filePath(u"not UTF-8"_s), u"is not valid UTF-8"_s}, [&] {
            // A name in Latin-1, as an older system may have made it: the command line can carry
            // such bytes, a QString cannot. The folder must still be empty after the run.
            fixture.start({u"-c"_s,
                           u"folder=$(printf '%s\\351' \"$1\"); mkdir \"$folder\" && shift || exit 99; "
                           u"\"$0\" --install --game-folder \"$folder\" \"$@\"; status=$?; "
                           u"rmdir \"$folder\" && exit $status; exit 99"_s,
                           updaterExecutable, fixture.root.filePath(u"sourcemods-caf"_s)},
                          u"/bin/sh"_s);
            // In the script $0 is the updater and $1 the start of the folder's name, to which
            // printf adds the single byte 0xE9. After the shift, "$@" holds the --update-url that
            // start() appended. rmdir succeeds on an empty folder only, so anything the updater
            // left there turns the expected exit code 1 into 99.
            return fixture.finish();
        });
    }

    void gameFolderOnASmallDiskChangesNothing()
    {
        CommandLineFixture fixture(u"2.0"_s);
        // 30 MB unpacked, which 7-Zip packs into a few kilobytes.
        fixture.server.serve(u"/patch.7z"_s,
                             sevenZipPackage({{u"varngame/version.txt"_s, "version=2.1\r\n"},
                                              {u"varngame/maps/huge.bsp"_s, QByteArray(30 << 20, 0)}}));
        // 20 MiB hold the few kilobytes of the package but not the 30 MiB it unpacks to, so the
        // refusal must come from the unpacked size.
        const SmallDisk smallDisk(fixture.sourcemods, qint64(20) << 20);
        if (!smallDisk.mounted())
            QSKIP("a tmpfs of 20 MB needs root");
        // The package is fetched before its unpacked size is known.
        FolderRefusal refusal{fixture.sourcemods, u"Not enough free space in \"%1\""_s};
        // The manifest and the package have been requested by then, so an empty list of requests
        // cannot be expected here.
        refusal.fetchesNothing = false;
        expectFolderRefused(fixture, refusal, [&] {
            return fixture.run({u"--install"_s, u"--game-folder"_s, fixture.sourcemods});
        });
    }

    void gameFolderOptionWinsOverTheRememberedOne()
    {
        CommandLineFixture fixture(u"2.0"_s);
        const QString other = fixture.root.filePath(u"other"_s);
        // This installation has 2.1 and the remembered one 2.0, so the version in the result tells
        // which folder was read.
        WindowFixture::makeInstallation(other, "version=2.1", false);
        const Run run = fixture.run({u"--check"_s, u"--json"_s, u"--game-folder"_s, other});
        QCOMPARE(run.result()[u"installedVersion"_s].toString(), u"2.1"_s);
        QCOMPARE(run.result()[u"gameFolder"_s].toString(), other);
        // A folder given for one run is used but not remembered: the settings still name the first
        // one, byte for byte.
        QCOMPARE(WindowFixture::readFile(fixture.settingsPath()),
                 "[Settings]\r\nPath=" + fixture.sourcemods.toUtf8() + "\r\n");
    }

    // Hosts count requests as they count bytes: an install through the file store tells how many
    // it sent.
    void anInstallThroughTheStoreTellsItsRequests()
    {
        CommandLineFixture fixture(u"2.0"_s);
        QByteArray map(20000, Qt::Uninitialized);
        // Fills the map in words of four bytes, 5000 of them, so its size must stay a multiple of
        // 4 or the last bytes would be left unset. The fixed seed gives the same map on each run.
        QRandomGenerator(4).fillRange(reinterpret_cast<quint32 *>(map.data()), map.size() / 4);
        const QMap<QString, QByteArray> files{{u"varngame/version.txt"_s, "version=2.1.3\r\n"},
                                              {u"varngame/maps/harbour.bsp"_s, map}};
        TestStore store(fixture.server);
        QList<std::pair<QString, QString>> treeKeys;
        // Splits at the first equals sign only; whatever follows it belongs to the value, further
        // equals signs included.
        for (const QString &line : Manifest::treeLines(store.publish(u"2.1.3"_s, files)))
            treeKeys.append({line.section(u'=', 0, 0), line.section(u'=', 1)});
        fixture.publish(fixture.manifest(treeKeys));

        const Run run = fixture.run({u"--install"_s, u"--json"_s});

        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(fixture.packageRequests().isEmpty());
        const QJsonArray installed = run.result()[u"installed"_s].toArray();
        // One entry and not two: with a tree in the manifest the game goes from 2.0 to 2.1.3 in a
        // single step, without the Patch in between.
        QCOMPARE(installed.size(), 1);
        // The number told is held against what the server counted itself, so a repeated or
        // forgotten request shows.
        QCOMPARE(installed[0][u"requests"_s].toInt(), store.chunkRequests().size());
    }

    void verifyAndRepairTellByTheirExitCodes()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        const QString map = fixture.sourcemods + u"/varngame/maps/harbour.bsp"_s;
        QDir().mkpath(QFileInfo(map).path());
        fixture.writeFile(map, QByteArray(5000, 'm'));
        // The tree is made from the files as they lie on disk, so the first --verify has to find
        // the game intact, whatever the fixture put into version.txt.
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
        // As with --check, 10 means that there is something to do and not that the run failed;
        // --verify reports the missing file but leaves it missing.
        QCOMPARE(run.exitCode, 10);
        QCOMPARE(run.result()[u"missing"_s].toArray(),
                 QJsonArray{QDir::toNativeSeparators(u"varngame/maps/harbour.bsp"_s)});

        run = fixture.run(QStringList{u"--repair"_s} + folder);
        QCOMPARE(run.exitCode, 0);
        // Just the file that was removed is listed; version.txt was intact and must not be counted
        // as repaired.
        QCOMPARE(run.result()[u"repaired"_s].toArray(),
                 QJsonArray{QDir::toNativeSeparators(u"varngame/maps/harbour.bsp"_s)});
        QCOMPARE(fixture.readFile(map), QByteArray(5000, 'm'));

        // Without a tree for the installed version there is nothing to compare with.
        fixture.publish(fixture.manifest({{u"VersionFix"_s, u"2.1.4"_s}}));
        // The updater's own folder goes as well, so that nothing kept there from the runs before
        // can take the place of the tree the manifest no longer gives.
        QDir(fixture.varnFolder()).removeRecursively();
        run = fixture.run(QStringList{u"--verify"_s} + folder);
        // Exit code 1 keeps "could not be checked" apart from both "intact" and "damaged".
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("cannot be checked"), run.err.constData());
    }

    // The Linux build takes only the Linux updater, and only a Linux program for its processor:
    // anything else leaves it as it was, and working.
    void selfUpdateTakesOnlyALinuxProgram_data()
    {
        QTest::addColumn<bool>("linuxKeys");
        QTest::addColumn<QByteArray>("offered");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");

        // One sentence for the three refusals; each row fills in what the offered file turned out
        // to be.
        const QString refused = u"Varn Updater 9.0 was not installed: it is %1, and this system runs "
                                u"Linux programs (ELF) for x86_64. This updater was left as it was."_s;
        QTest::newRow("the Linux build") << true << newerLinuxUpdater() << 0
                                         << u"Varn Updater 9.0 replaces this one as soon as this run has ended."_s;
        // Here the manifest names 9.0 for Windows alone. That is no update for this build, so the
        // run ends well and says that the updater is up to date.
        QTest::newRow("only a Windows updater offered") << false << ProgramImages::pe(0x8664) << 0
                                                        << u"Updater: 2.0.0.56 is up to date"_s;
        QTest::newRow("a Windows program as the Linux one") << true << ProgramImages::pe(0x8664) << 1
                                                            << refused.arg(u"a Windows program (PE) for x86_64"_s);
        // 183 is the number ELF gives to arm64. The format is right and only the processor is
        // wrong, so looking at the format alone would let this one through.
        QTest::newRow("another processor's") << true << ProgramImages::elf(183) << 1
                                             << refused.arg(u"a Linux program (ELF) for arm64"_s);
        QTest::newRow("a script") << true << QByteArray("#!/bin/sh\ntouch started\n") << 1
                                  << refused.arg(u"a script"_s);
    }
    void selfUpdateTakesOnlyALinuxProgram()
    {
        QFETCH(bool, linuxKeys);
        QFETCH(QByteArray, offered);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        CommandLineFixture fixture(u"2.1.3"_s);
        fixture.publish(fixture.manifest(linuxKeys ? linuxUpdaterKeys()
                                                   : QList<std::pair<QString, QString>>{
                                                         {u"VersionUpdater"_s, u"9.0"_s}}));
        // The same bytes are served under both names, so a download of the wrong one would not
        // fail by itself; the count of requests below is what shows it.
        fixture.server.serve(u"/VarnUpdater-9.0-linux-x86_64"_s, offered);
        fixture.server.serve(u"/VarnUpdater.exe"_s, offered);
        const QString copy = fixture.root.filePath(u"bin/VarnUpdater"_s);
        QDir().mkpath(QFileInfo(copy).path());
        // The updater replaces the file it runs from, so it works on a copy; the build's own
        // program must stay as it is for the other tests.
        QVERIFY(QFile::copy(updaterExecutable, copy));
        const QByteArray running = WindowFixture::readFile(copy);

        fixture.start({u"--install"_s, u"--self-update"_s}, copy);
        const Run run = fixture.finish();
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(QString::fromUtf8(run.out + run.err).contains(said), (run.out + run.err).constData());
        QCOMPARE(fixture.server.requests().count(u"GET /VarnUpdater.exe"_s), 0);
        // The exit code alone does not tell: the row with only a Windows updater also ends with 0
        // but keeps the old program.
        const bool replaced = exitCode == 0 && linuxKeys;
        // The swap happens after the updater has ended, so reading the file without this wait
        // could still find the old one.
        if (replaced)
            QVERIFY(replacementEnded(copy));
        QCOMPARE(WindowFixture::readFile(copy), replaced ? offered : running);
        // Nothing of the download is left beside the program or in the updater's folder.
        QCOMPARE(QDir(QFileInfo(copy).path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"VarnUpdater"_s});
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});

        // The program in place works, and was not started by the command line's update.
        QProcess program;
        program.start(copy, {u"--version"_s});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(program.readAllStandardOutput().startsWith("VarnUpdater 2.0.0.56\n"));
    }

    // A power cut after "installed" loses nothing: the calls the updater makes, as strace sees
    // them, put every file's data on disk before the rename that moves it in, and every folder's
    // entries after the renames, before the run counts on them.
    void whatIsMovedInIsOnDiskFirst_data()
    {
        QTest::addColumn<Prepare>("prepare");
        QTest::addColumn<int>("journals");
        // Two journals, one for the Patch and one for the Fix; the file store below brings the
        // game to 2.1.3 in one step and needs one.
        QTest::newRow("packages") << Prepare([](CommandLineFixture &) {}) << 2;
        QTest::newRow("the file store") << Prepare([](CommandLineFixture &fixture) {
            TestStore store(fixture.server);
            QList<std::pair<QString, QString>> treeKeys;
            const QMap<QString, QByteArray> files{
                {u"varngame/version.txt"_s, "version=2.1.3\r\n"},
                {u"varngame/maps/harbour.bsp"_s, QByteArray(5000, 'm')},
                {u"varngame/bin/client.so"_s, QByteArray(3000, 'c')}};
            for (const QString &line : Manifest::treeLines(store.publish(u"2.1.3"_s, files)))
                treeKeys.append({line.section(u'=', 0, 0), line.section(u'=', 1)});
            fixture.publish(fixture.manifest(treeKeys));
        }) << 1;
    }
    void whatIsMovedInIsOnDiskFirst()
    {
        QFETCH(Prepare, prepare);
        QFETCH(int, journals);
        const QString strace = QStandardPaths::findExecutable(u"strace"_s);
        if (strace.isEmpty())
            QSKIP("strace is not installed");
        CommandLineFixture fixture(u"2.0"_s);
        prepare(fixture);
        // Nothing may follow this call, since a failure or a skip within it does not end this
        // function.
        expectOnDiskFirst(fixture, strace, {updaterExecutable, {u"--install"_s}},
                          u"/sourcemods/varngame"_s, journals);
    }

    void updaterIsOnDiskBeforeItIsMovedIn_data()
    {
        QTest::addColumn<bool>("ownFileSystem"); // the updater's folder a mount of its own
        QTest::newRow("the updater itself") << false;
        QTest::newRow("the updater on a file system of its own") << true;
    }
    void updaterIsOnDiskBeforeItIsMovedIn()
    {
        QFETCH(bool, ownFileSystem);
        const QString strace = QStandardPaths::findExecutable(u"strace"_s);
        if (strace.isEmpty())
            QSKIP("strace is not installed");
        CommandLineFixture fixture(u"2.1.3"_s);
        fixture.publish(fixture.manifest(linuxUpdaterKeys()));
        fixture.server.serve(u"/VarnUpdater-9.0-linux-x86_64"_s, newerLinuxUpdater());
        const QString program = fixture.root.filePath(u"bin/VarnUpdater"_s);
        QDir().mkpath(QFileInfo(program).path());
        // Declared out here so that the mount lasts until the end of the test and not just to the
        // end of the block that makes it.
        std::optional<SmallDisk> mount;
        if (ownFileSystem) {
            // A mount of its own: the new program cannot simply be renamed there.
            mount.emplace(QFileInfo(program).path(), 1LL << 30);
            if (!mount->mounted())
                QSKIP("a file system cannot be mounted here (needs root)");
        }
        // Copied after the mount is made, because a mount hides what was in the folder before.
        QVERIFY(QFile::copy(updaterExecutable, program));
        // The game is already at 2.1.3, so the one thing published is the updater itself, and no
        // journal is expected.
        expectOnDiskFirst(fixture, strace, {program, {u"--install"_s, u"--self-update"_s}},
                          u"/bin/VarnUpdater"_s, 0);
    }

    void selfUpdateFromAReadOnlyFolderFetchesNothing()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        fixture.publish(fixture.manifest(linuxUpdaterKeys()));
        const QString source = fixture.root.filePath(u"bin-source"_s);
        const QString readOnly = fixture.root.filePath(u"bin"_s);
        QDir().mkpath(source);
        // The program is put into the source folder, which can be written to, and is then run
        // through the read-only view of it.
        QVERIFY(QFile::copy(updaterExecutable, source + u"/VarnUpdater"_s));
        const ReadOnlyMount mount(source, readOnly);
        if (!mount.mounted())
            QSKIP("read-only bind mounts are not allowed here");

        fixture.start({u"--install"_s, u"--self-update"_s}, readOnly + u"/VarnUpdater"_s);
        const Run run = fixture.finish();
        QCOMPARE(run.exitCode, 1);
        // The whole text is compared, because it is all the player has to go on: which version
        // there is, why it was not installed, and where to get it.
        QVERIFY2(run.err.contains("A newer Varn Updater (version 9.0) is available. This updater "
                                  "cannot replace itself in \"" + readOnly.toUtf8() + "\", which is "
                                  "read-only: download it from " + fixture.server.url(u"/VarnUpdater-9.0-linux-x86_64"_s).toUtf8()
                                  + " and put it in a folder of yours, such as your home folder."),
                 run.err.constData());
        // The refusal has to come before the download; a program fetched first and then thrown
        // away would show here.
        QCOMPARE(fixture.server.requests().filter(u"GET /VarnUpdater"_s), QStringList());
        QCOMPARE(fixture.appFolderFiles(), QStringList{u"Varn.cfg"_s});
    }

    // The power going right after the updater replaced itself, its program on a file system
    // other than the updater's folder: the new program is there whole.
    void selfUpdateSurvivesAPowerCut()
    {
        CommandLineFixture fixture(u"2.1.3"_s);
        const QByteArray newer = newerLinuxUpdater();
        fixture.publish(fixture.manifest(linuxUpdaterKeys()));
        fixture.server.serve(u"/VarnUpdater-9.0-linux-x86_64"_s, newer);
        const QString folder = fixture.root.filePath(u"bin"_s);
        QDir().mkpath(folder);
        // Room for four copies of the program and 16 MiB besides: a program of 10 MiB gets a disk
        // of 56. The old and the new one lie there together during the swap, and the file system
        // needs space of its own.
        PowerCutDisk disk(folder, 4 * newer.size() + (16 << 20));
        if (!disk.mounted())
            QSKIP("ext4 on a loop device cannot be mounted here (needs root)");
        const QString program = folder + u"/VarnUpdater"_s;
        QVERIFY(QFile::copy(updaterExecutable, program));
        ::sync(); // the running updater has long been on disk

        fixture.start({u"--install"_s, u"--self-update"_s}, program);
        const Run run = fixture.finish();
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The power may be cut only once the swap and its sync are done; cutting earlier would
        // test a moment for which nothing is promised.
        QVERIFY(replacementEnded(program));
        QVERIFY(disk.cut());
        // The size is compared first, so that a file left empty or cut short is reported with its
        // length before the contents are looked at.
        QCOMPARE(QFileInfo(program).size(), newer.size());
        QVERIFY(WindowFixture::readFile(program) == newer);
    }
};

// Gives the tests a QCoreApplication, whose event loop the waits rely on, without needing a
// display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
