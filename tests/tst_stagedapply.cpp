/*
 * Runs StagedApply over small game folders built in temporary directories and compares the folder
 * on disk with the state expected from plain path-to-content maps. A test writes an installed
 * version and a staged package, calls apply(), and in many cases stops it, makes a path
 * unchangeable or tampers with the journal first. recover() then plays the part of the next start,
 * and cleanUp() removes the working folders so that the comparison sees the game alone. The order
 * matters: while a journal exists, cleanUp() has to refuse and a further apply() has to be turned
 * away. The data tables hold the cases, and the expected states are computed from the same maps
 * that wrote the files.
 */
#include "core/archive/StagedApply.h"
#include "core/fs/NoReplaceRename.h"
#include "platform/Platform.h"
#include "tests/support/ArchiveBuilder.h"
#include "tests/support/Immutable.h"

#ifdef Q_OS_LINUX
#include "tests/support/Mounts.h"
#endif

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

using namespace Qt::StringLiterals;

// Both enums are column types in the data tables below, which carry their values in a QVariant
// until QFETCH takes them out by type.
Q_DECLARE_METATYPE(StagedApply::Recovery)
Q_DECLARE_METATYPE(StagedApply::Outcome)

namespace {

// Relative path to content; a path ending in '/' names a folder.
using Files = QMap<QString, QByteArray>;

// What the tests compare: every file's hash and every folder, by relative path.
using State = QMap<QString, QByteArray>;

// No file's entry can equal this mark, since a file is recorded as 64 hex digits, or as "?" when
// it cannot be opened. A file that turned into a folder, or a folder into a file, therefore shows
// up as a difference.
const QByteArray folderMark = "(folder)";

// The version most tests start from. Its folders need no entries of their own: writeFiles()
// creates them on the way to the files, and expectedState() derives them from the paths.
const Files installed{
    {u"varngame/version.txt"_s, "1.0"},
    {u"varngame/bin/client.so"_s, "old client"},
    {u"varngame/keep.txt"_s, "kept"},
    {u"varngame/maps/a.bsp"_s, "old map"},
};

// Into `installed`, moved in this order: empty/ and sound/ whole (the game lacks them),
// bin/client.so, maps/b übung.bsp, xtra.cfg, version.txt.
const Files package{
    {u"varngame/version.txt"_s, "1.1"},
    {u"varngame/bin/client.so"_s, "new client"},
    {u"varngame/maps/b übung.bsp"_s, "new map"},
    {u"varngame/sound/new/s.wav"_s, "new sound"},
    {u"varngame/xtra.cfg"_s, "sorts after version.txt"},
    {u"varngame/empty/"_s, {}},
};

// Entries of `over` win where both maps have the path: merged(installed, package) holds
// version.txt with "1.1" and still has keep.txt from `installed`. `base` is taken by value, so the
// caller's map stays as it was.
Files merged(Files base, const Files &over)
{
    base.insert(over);
    return base;
}

// The files of `before` once `staged` is applied and `removals` are gone; the folders stay.
Files afterUpdate(const Files &before, const Files &staged, const QStringList &removals)
{
    // Removals are applied to the merged map, and a name may come with backslashes, so it is
    // brought to the map's '/' form before the lookup.
    Files after = merged(before, staged);
    for (const QString &removal : removals) {
        const QString file = QString(removal).replace(u'\\', u'/');
        // The folder entry keeps a folder expected after its last file has gone. Dropping
        // varngame/bin/client.so with nothing staged in bin leaves "varngame/bin/" behind. A
        // removal that names no file adds nothing, so never-there.txt cannot make up a folder.
        if (after.remove(file))
            after.insert(file.left(file.lastIndexOf(u'/') + 1), {});
    }
    return after;
}

// Also used to change a folder later in a test: an existing file is truncated and rewritten, and
// files not named in the map are left alone. A failure aborts the whole run, since a test on a
// half-written folder would prove nothing.
void writeFiles(const QString &root, const Files &files)
{
    for (auto file = files.begin(); file != files.end(); ++file) {
        const QString path = root + u'/' + file.key();
        if (path.endsWith(u'/')) {
            QDir().mkpath(path);
            continue;
        }
        // QFile creates the file but none of the folders above it, so those have to be there
        // first.
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file.value()) != file.value().size())
            qFatal("cannot write %s", qPrintable(path));
    }
}

// Hex digits, the form in which the journal writes a hash. apply() takes the raw bytes instead,
// which is why the tests that hand it a hash go back through QByteArray::fromHex().
QByteArray hash(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// Walks what is really on the disk. Names that start with a dot are included, so a journal, backup
// or folder put aside that outlives cleanUp() makes the comparison fail. The System filter is what
// lists a symbolic link whose target is missing; renameKeepsADanglingLink() depends on that.
State stateOf(const QString &root)
{
    State state;
    const QDir base(root);
    QDirIterator entries(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        QFile file(path);
        // Folders are told apart first, because their content cannot be read. A file that does not
        // open is recorded as "?", which matches no hash from expectedState(), so it cannot pass
        // for the right content.
        const bool isFolder = entries.fileInfo().isDir();
        state.insert(base.relativeFilePath(path),
                     isFolder ? folderMark : file.open(QIODevice::ReadOnly) ? hash(file.readAll()) : "?");
    }
    return state;
}

// Builds from a map what stateOf() would find once the map is written out, without touching the
// disk. The two must keep the same form of key: relative, with '/' between names and none at the
// end of a folder.
State expectedState(const Files &files)
{
    State state;
    for (auto file = files.begin(); file != files.end(); ++file) {
        QString path = file.key();
        if (path.endsWith(u'/'))
            path.chop(1);
        else
            state.insert(path, hash(file.value()));
        // Cuts one name off the end at a time and records each folder on the way up. From
        // varngame/sound/new/s.wav it gets varngame/sound/new, varngame/sound and varngame; then
        // lastIndexOf() gives -1 and the loop ends. A folder shared by several files is simply
        // recorded again with the same mark.
        for (qsizetype slash = path.lastIndexOf(u'/'); slash > 0; slash = path.lastIndexOf(u'/')) {
            path.truncate(slash);
            state.insert(path, folderMark);
        }
        // The loop above has shortened `path`, and it records only what lies above the entry. A
        // named folder is therefore added here from its key: "varngame/empty/" becomes
        // varngame/empty.
        if (file.key().endsWith(u'/'))
            state.insert(file.key().chopped(1), folderMark);
    }
    return state;
}

// "(missing)" keeps a file that is not there apart from an empty one. applies() uses the same text
// as its default for a path the old version lacks, so an absent file compares equal to an expected
// absence.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The files of `files` and their sizes: what an update plans to stage.
StagedApply::PlannedFiles plannedFrom(const Files &files)
{
    StagedApply::PlannedFiles planned;
    for (auto file = files.begin(); file != files.end(); ++file) {
        // A plan lists files only. The package's varngame/empty/ is thus staged without being
        // planned, and apply() still has to take it, as applies() shows.
        if (!file.key().endsWith(u'/'))
            planned.insert(file.key(), file.value().size());
    }
    return planned;
}

// A game folder with a version installed and the next one staged.
struct Game
{
    // Declared before `apply`, whose initializer needs the path; members are initialized in the
    // order of their declaration. On destruction the folder goes last, and QTemporaryDir deletes
    // what is left in it.
    QTemporaryDir folder;
    StagedApply apply{folder.path()};
    StagedApply::PlannedFiles planned;

    // The plan is taken from the same map that fills the staging, so the two agree at first. A
    // test that wants them to differ changes the staging or `planned` afterwards. With an empty
    // `stagedFiles` nothing is written to the staging folder.
    Game(const Files &installedFiles, const Files &stagedFiles)
        : planned(plannedFrom(stagedFiles))
    {
        writeFiles(folder.path(), installedFiles);
        writeFiles(apply.stagingFolder(), stagedFiles);
    }

    // An empty relative path gives the folder itself, which journalNotWritten() uses to make the
    // whole folder unchangeable.
    QString path(const QString &relative) const { return folder.filePath(relative); }
    // Covers the whole folder, working folders and journal included. Tests that compare it with
    // expectedState() call cleanUp() first, while those that expect nothing at all to change
    // compare it with an earlier state().
    State state() const { return stateOf(folder.path()); }
};

// The opening shared by the messages of updates that changed nothing or were rolled back. The
// tests compare the full text, so a change of wording in StagedApply has to be made here too.
const QString notApplied = u"The update could not be applied and the installed version is unchanged: "_s;
const QString undoneMessage =
    u"The update that was interrupted last time was undone; the installed version is unchanged."_s;

// A folder of files and folders to move one onto another.
class RenameFolder : public QTemporaryDir
{
public:
    // old/ is left empty on purpose: a plain POSIX rename replaces an empty folder without
    // complaint but fails on one with entries. Only the empty one shows that the rename itself
    // refuses.
    RenameFolder()
    {
        writeFiles(path(), {{u"new.txt"_s, "new"}, {u"old.txt"_s, "old"}, {u"new/in.txt"_s, "new"}, {u"old/"_s, {}}});
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table
// for the slot it is named after. The tests build their own folders and share only constants, so
// none depends on another having run.
class TestStagedApply : public QObject
{
    Q_OBJECT

private slots:
    void applies_data()
    {
        // interruptedThenRecovered() reuses this table and fetches the first three columns;
        // `changes` matters only to applies().
        QTest::addColumn<Files>("before");
        QTest::addColumn<Files>("staged");
        QTest::addColumn<QStringList>("removals");
        QTest::addColumn<int>("changes"); // files and new folders moved in, and files removed
        // The folders the game lacks (empty, sound) move in whole.
        QTest::newRow("an update") << installed << package << QStringList() << 6;
        // bin, empty, maps, sound, xtra.cfg and version.txt.
        QTest::newRow("a first installation") << Files{} << package << QStringList() << 6;
        // 6 moves as in the first row, plus 2 removals, makes 8: never-there.txt is not in the
        // game and is not counted. One path is written with backslashes, so apply() has to accept
        // both separators.
        QTest::newRow("an update that drops files")
            << installed << package
            << QStringList{u"varngame/keep.txt"_s, u"varngame\\maps\\a.bsp"_s, u"varngame/never-there.txt"_s} << 8;
        // One move and two removals, 3 in all. client.so is the last file in bin, so this row also
        // checks that the emptied folder stays.
        QTest::newRow("only version.txt staged, and files dropped")
            << installed << Files{{u"varngame/version.txt"_s, "1.1"}}
            << QStringList{u"varngame/keep.txt"_s, u"varngame/bin/client.so"_s} << 3;
    }
    void applies()
    {
        QFETCH(Files, before);
        QFETCH(Files, staged);
        QFETCH(QStringList, removals);
        QFETCH(int, changes);
        Game game(before, staged);
        // One entry for each call of the progress callback, kept beside what version.txt held at
        // that same moment.
        QList<QPair<int, int>> progress;
        QByteArrayList versionSeen;
        // The callback reads version.txt from the disk while apply() is still at work. Had it
        // moved before some other change, "1.1" would turn up one report too early.
        const StagedApply::Result result = game.apply.apply(game.planned, removals, [&](int done, int total) {
            progress.append({done, total});
            versionSeen.append(contentOf(game.path(u"varngame/version.txt"_s)));
        });
        QCOMPARE(result.outcome, StagedApply::Outcome::Applied);
        QCOMPARE(result.message, QString());
        QList<QPair<int, int>> expectedProgress;
        // version.txt changes with the last change only.
        const QByteArray old = before.value(u"varngame/version.txt"_s, "(missing)");
        // The report for 0 comes before the first change, so there are changes + 1 reports. With 6
        // changes, those for 0 to 5 must see the old content, or "(missing)" on a first
        // installation, and the one for 6 sees "1.1", appended below.
        QByteArrayList expectedVersions(changes, old);
        for (int done = 0; done <= changes; ++done)
            expectedProgress.append({done, changes});
        expectedVersions.append("1.1");
        QCOMPARE(progress, expectedProgress);
        QCOMPARE(versionSeen, expectedVersions);
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        // A removed file is kept until the update is over.
        for (const QString &removal : removals) {
            // The backup keeps a file under the same relative path. For never-there.txt both sides
            // read "(missing)", which also shows that no backup was made up for it.
            const QString file = QString(removal).replace(u'\\', u'/');
            QCOMPARE(contentOf(game.apply.backupFolder() + u'/' + file), before.value(file, "(missing)"));
        }

        // cleanUp() deletes the backups, so the loop above has to read them before this call. From
        // here on the folder must hold nothing but the game.
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(afterUpdate(before, staged, removals)));
    }

    // Written before the first change: a later version of the updater must still read it.
    void journalFormat()
    {
        // The extra file gives the remove line a name with a space and an ü, as the package does
        // for the file lines.
        Game game(merged(installed, {{u"varngame/old übung.txt"_s, "dropped"}}), package);
        // A limit of 0 stops apply() between the finished journal and the first change, the one
        // moment when the journal is there and the game is still untouched.
        game.apply.stopAfterStepsForTesting(0);
        QCOMPARE(game.apply.apply(game.planned, {u"varngame/old übung.txt"_s, u"varngame/never-there.txt"_s}, {},
                                  {{u"varngame/version.txt"_s, QByteArray::fromHex(hash("1.1"))}})
                     .outcome,
                 StagedApply::Outcome::StoppedForTesting);
        // The file lines stand in the order of the moves, and a folder that moves in whole has one
        // line, though its files still get content lines with their sizes. Spaces separate the
        // fields, so a space in a name becomes %20, and ü becomes its UTF-8 bytes %C3%BC. A hash
        // follows the size only where apply() was given one. The remove line comes after
        // version.txt's, although applies() shows that the removals happen before version.txt
        // moves. never-there.txt gets no line.
        QCOMPARE(contentOf(game.apply.journalFile()),
                 QByteArray("varn-apply-journal 1\n"
                            "file varngame/empty\n"
                            "file varngame/sound\n"
                            "file varngame/bin/client.so\n"
                            "file varngame/maps/b%20%C3%BCbung.bsp\n"
                            "file varngame/xtra.cfg\n"
                            "file varngame/version.txt\n"
                            "remove varngame/old%20%C3%BCbung.txt\n"
                            "content varngame/bin/client.so 10\n"
                            "content varngame/maps/b%20%C3%BCbung.bsp 7\n"
                            "content varngame/sound/new/s.wav 9\n"
                            "content varngame/xtra.cfg 23\n"
                            "content varngame/version.txt 3 " + hash("1.1") + "\n"
                            "end\n"));
        // Both the file to replace and the file to drop are still as installed: the journal was
        // written ahead of any change.
        QCOMPARE(game.state().value(u"varngame/version.txt"_s), hash("1.0"));
        QCOMPARE(game.state().value(u"varngame/old übung.txt"_s), hash("dropped"));
    }

    // Stopped after every possible number of changes, as a kill would stop it, then recovered at
    // the next start: the old version exactly, or the new one once every file had moved and
    // every dropped file gone.
    void interruptedThenRecovered_data() { applies_data(); }
    // Tries each stopping point in turn, from 0 steps up, with a new Game for each so that no
    // round sees the remains of the one before. The loop ends when the limit is larger than the
    // work and apply() runs through.
    void interruptedThenRecovered()
    {
        QFETCH(Files, before);
        QFETCH(Files, staged);
        QFETCH(QStringList, removals);
        bool completedOnce = false;
        for (int steps = 0;; ++steps) {
            Game game(before, staged);
            game.apply.stopAfterStepsForTesting(steps);
            const StagedApply::Outcome outcome = game.apply.apply(game.planned, removals).outcome;
            if (outcome == StagedApply::Outcome::Applied)
                break;
            QCOMPARE(outcome, StagedApply::Outcome::StoppedForTesting);
            QVERIFY(QFile::exists(game.apply.journalFile()));
            // Recovery may have to put files back from the backup folder, so cleanUp() has to
            // refuse until the journal is gone.
            QVERIFY2(!game.apply.cleanUp(), "the backups are needed while the journal is there");

            const StagedApply::RecoveryResult recovery = game.apply.recover();
            QVERIFY(!QFile::exists(game.apply.journalFile()));
            QVERIFY(game.apply.cleanUp());
            const QString at = u" after %1 steps"_s.arg(steps);
            // Checked before completedOnce can be set below, so it looks at earlier rounds. Once a
            // stop has been recovered as Completed, the next larger limit has to let apply()
            // finish; a further stop would mean that some step came after the update was already
            // whole.
            QVERIFY2(!completedOnce, qPrintable(u"nothing is left to do once complete"_s + at));
            // Completed is expected just when all the moves and removals were done and the journal
            // was still there. At any earlier stop the game must come back exactly as it was.
            if (recovery.recovery == StagedApply::Recovery::Completed) {
                completedOnce = true;
                QCOMPARE(recovery.message, u"The update that was interrupted last time had put all "
                                           u"its files in place and is now complete."_s);
                QVERIFY2(game.state() == expectedState(afterUpdate(before, staged, removals)), qPrintable(at));
            } else {
                QCOMPARE(recovery.recovery, StagedApply::Recovery::Undone);
                QCOMPARE(recovery.message, undoneMessage);
                QVERIFY2(game.state() == expectedState(before), qPrintable(at));
            }
            // Keeps the loop from running without end should apply() go on stopping however high
            // the limit is.
            QVERIFY(steps < 100);
        }
        // Without this the test would also pass if no stop ever fell between the last change and
        // the removal of the journal.
        QVERIFY(completedOnce);
    }

    // The power going, for real: after every number of changes, and after apply() returned, the
    // game is exactly the old version or the new one once recovered, and the new one whenever
    // apply() said it was applied.
    void powerCut()
    {
#ifndef Q_OS_LINUX
        QSKIP("ext4 on a loop device is Linux's");
#else
        // Declared before the disk, so the folder it is mounted on outlives it when both are
        // destroyed.
        QTemporaryDir mountPoint;
        PowerCutDisk disk(mountPoint.path());
        if (!disk.mounted())
            QSKIP("ext4 on a loop device cannot be mounted here (needs root)");
        const State oldVersion = expectedState(installed);
        const State newVersion = expectedState(merged(installed, package));
        for (int steps = 0;; ++steps) {
            // A folder of its own for each round, all on the same disk, so a round does not depend
            // on how the last one ended. Game is no use here: it makes its own temporary folder,
            // and this one has to lie on the disk that is cut.
            const QString folder = mountPoint.filePath(u"game%1"_s.arg(steps));
            writeFiles(folder, installed);
            ::sync(); // the installed version has long been on disk
            StagedApply apply(folder);
            // No sync follows this write, unlike the one for the installed version: bringing the
            // staged data to the disk in time is left to apply().
            writeFiles(apply.stagingFolder(), package);
            apply.stopAfterStepsForTesting(steps);
            const bool applied = apply.apply(plannedFrom(package)).outcome == StagedApply::Outcome::Applied;
            QVERIFY(disk.cut());

            // A new object, as after a restart: recovery has to work from what the disk kept, not
            // from anything the first object still holds in memory.
            StagedApply restarted(folder);
            restarted.recover();
            QVERIFY(restarted.cleanUp());
            const State state = stateOf(folder);
            const QByteArray at = "cut after " + QByteArray::number(steps) + " steps";
            // Once apply() has returned Applied, the new version must survive a cut that follows
            // at once. The old version would be whole as well, but it would break what the caller
            // was told.
            if (applied) {
                QVERIFY2(state == newVersion, at.constData());
                break;
            }
            // Before apply() has returned, either version will do, because how much reached the
            // disk is not known here. A mixture is what must not happen.
            QVERIFY2(state == oldVersion || state == newVersion, at.constData());
            QVERIFY(steps < 100);
        }
#endif
    }

    // Every file had moved and only the journal's removal was left when the power went; a file
    // whose data had not reached the disk comes back cut short. Recovery finishes the update only
    // over files that hold what was staged, and puts the old version back otherwise.
    void recoveryChecksWhatTheFilesHold_data()
    {
        // Whether apply() is given the hash of client.so decides what the journal can say about
        // it: its size alone, or its size and its hash.
        QTest::addColumn<bool>("hashKnown");
        QTest::addColumn<QByteArray>("clientAfterCut");
        QTest::addColumn<StagedApply::Recovery>("recovery");
        QTest::newRow("whole") << false << QByteArray("new client") << StagedApply::Recovery::Completed;
        QTest::newRow("whole, its hash known") << true << QByteArray("new client") << StagedApply::Recovery::Completed;
        // Size alone settles this row: 0 bytes against the 10 of "new client".
        QTest::newRow("empty") << false << QByteArray() << StagedApply::Recovery::Undone;
        QTest::newRow("cut short") << true << QByteArray("new") << StagedApply::Recovery::Undone;
        // Ten zero bytes have the planned size of 10, so only the hash can tell them from the real
        // content.
        QTest::newRow("its size but other bytes, its hash known")
            << true << QByteArray(10, '\0') << StagedApply::Recovery::Undone;
    }
    void recoveryChecksWhatTheFilesHold()
    {
        QFETCH(bool, hashKnown);
        QFETCH(QByteArray, clientAfterCut);
        QFETCH(StagedApply::Recovery, recovery);
        const QString client = u"varngame/bin/client.so"_s;
        QHash<QString, QByteArray> sha256s;
        // Looked up by the staged path with '/', and given as raw bytes. Files without an entry
        // get a content line with the size alone.
        if (hashKnown)
            sha256s.insert(client, QByteArray::fromHex(hash(package.value(client))));
        // The most steps apply() takes short of removing the journal.
        std::unique_ptr<Game> game;
        // Raises the limit by one each time and keeps the latest Game that was stopped. If apply()
        // first runs through at a limit of N, `game` is left with the one stopped after N - 1
        // steps, where the files are in place and the journal still exists. Replacing the pointer
        // deletes the earlier Game and its folder.
        for (int steps = 0;; ++steps) {
            auto next = std::make_unique<Game>(installed, package);
            next->apply.stopAfterStepsForTesting(steps);
            if (next->apply.apply(next->planned, {}, {}, sha256s).outcome == StagedApply::Outcome::Applied)
                break;
            game = std::move(next);
        }
        QVERIFY(game);
        // Overwrites the client.so that was already moved into the game, leaving staging and
        // journal as they are, so the journal's content line is all that can give the damage away.
        writeFiles(game->folder.path(), {{client, clientAfterCut}});

        const StagedApply::RecoveryResult result = game->apply.recover();
        QCOMPARE(result.recovery, recovery);
        QVERIFY(!QFile::exists(game->apply.journalFile()));
        QVERIFY(game->apply.cleanUp());
        // The damaged file is named in the message, with the system's own separators. The state
        // then has to show "old client" again, which only the backup still held.
        if (recovery == StagedApply::Recovery::Undone) {
            QCOMPARE(result.message, u"The update that was interrupted last time had not put %1 on the "
                                     u"disk whole, so it was undone; the installed version is unchanged."_s
                                         .arg(QDir::toNativeSeparators(client)));
            QCOMPARE(game->state(), expectedState(installed));
        } else {
            QCOMPARE(game->state(), expectedState(merged(installed, package)));
        }
    }

    // Every move of an apply and of its undoing leaves alone whatever is at its target.
    void renameKeepsTheTarget_data()
    {
        // Both pairs are ones that a plain POSIX rename would carry out, losing the target.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::newRow("a file over a file") << u"new.txt"_s << u"old.txt"_s;
        QTest::newRow("a folder over an empty folder") << u"new"_s << u"old"_s;
    }
    void renameKeepsTheTarget()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        const RenameFolder folder;
        const State before = stateOf(folder.path());
        // A true result stands for a refusal here: the comparison that follows requires both
        // source and target to be where they were, with the same content.
        QVERIFY(renameNoReplace(folder.filePath(source), folder.filePath(target)));
        QCOMPARE(stateOf(folder.path()), before);
    }
    void renameKeepsADanglingLink()
    {
#ifdef Q_OS_WIN
        QSKIP("QFile::link makes a shortcut file on Windows, not a symbolic link");
#endif
        const RenameFolder folder;
        // The link's target does not exist, so QFile::exists() would report the name as free,
        // since it follows links. A rename that relied on such a check would replace the link.
        QVERIFY(QFile::link(folder.filePath(u"nowhere"_s), folder.filePath(u"link"_s)));
        // The dangling link is in this state with "?" as its content, so losing it or replacing it
        // with new.txt would show.
        const State before = stateOf(folder.path());
        QVERIFY(renameNoReplace(folder.filePath(u"new.txt"_s), folder.filePath(u"link"_s)));
        QCOMPARE(stateOf(folder.path()), before);
    }

    void failingMove_data()
    {
        // `unchangeable` is the path marked so that the system refuses to change it, and
        // `failedFile` the one the message has to name. They differ when a folder is marked: it
        // then takes no new entry, and the file or folder moving into it fails.
        QTest::addColumn<QString>("unchangeable");
        QTest::addColumn<QStringList>("removals");
        QTest::addColumn<QString>("failedFile");
        QTest::addColumn<QString>("failure");
        const QStringList dropped{u"varngame/keep.txt"_s, u"varngame/maps/a.bsp"_s};
        // varngame itself is marked, so nothing new can enter it and the very first move fails,
        // before there is anything to undo.
        QTest::newRow("a new folder, the first to move in whole")
            << u"varngame"_s << QStringList() << u"varngame/empty"_s << u"replaced"_s;
        // By the time client.so fails, empty/ and sound/ have moved in and must go out again.
        QTest::newRow("the first file to replace")
            << u"varngame/bin/client.so"_s << QStringList() << u"varngame/bin/client.so"_s << u"replaced"_s;
        QTest::newRow("version.txt, after every other file")
            << u"varngame/version.txt"_s << QStringList() << u"varngame/version.txt"_s << u"replaced"_s;
        QTest::newRow("a folder that takes no new file")
            << u"varngame/maps"_s << QStringList() << u"varngame/maps/b übung.bsp"_s << u"replaced"_s;
        // keep.txt goes first and succeeds, so undoing has to bring a removed file back as well as
        // take the new ones out.
        QTest::newRow("a file to remove, after another was removed")
            << u"varngame/maps/a.bsp"_s << dropped << u"varngame/maps/a.bsp"_s << u"removed"_s;
        // version.txt moves after the removals, so at this point everything else has been done and
        // all of it has to be reversed.
        QTest::newRow("version.txt, after the removals")
            << u"varngame/version.txt"_s << dropped << u"varngame/version.txt"_s << u"replaced"_s;
    }
    void failingMove()
    {
        QFETCH(QString, unchangeable);
        QFETCH(QStringList, removals);
        QFETCH(QString, failedFile);
        QFETCH(QString, failure);
        Game game(installed, package);
        // Marked after Game has written its files, since the mark would stop the writing too. It
        // stays on through the undoing and cleanUp(), which have no need to change an installed
        // path that never moved.
        Immutable immutable(game.path(unchangeable));
        SKIP_UNLESS_IMMUTABLE(immutable);

        const StagedApply::Result result = game.apply.apply(game.planned, removals);
        QCOMPARE(result.outcome, StagedApply::Outcome::NotApplied);
        QCOMPARE(result.failedPath, failedFile);
        // The system's own reason: what chattr +i refuses.
        QCOMPARE(result.message,
                 notApplied + failedFile + u" could not be %1: Operation not permitted"_s.arg(failure));
        // Undoing went all the way, so the journal is gone and the next start has nothing to
        // settle.
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    // Nothing moves without a journal to undo it by, nor beside an earlier update's backups.
    void journalNotWritten_data()
    {
        QTest::addColumn<Files>("leftOver"); // in the sourcemods folder, from an earlier run
        QTest::addColumn<QString>("unchangeable"); // empty for the sourcemods folder itself
        QTest::addColumn<QString>("cause"); // the system's reason follows
        QTest::newRow("a folder the journal cannot be written in")
            << Files{} << QString() << u".varn-apply.journal could not be written: "_s;
        // The left-over file has the same relative path as one in the game, so a backup of this
        // update could be mixed up with it. apply() is called here without prepareStaging(), which
        // would have put such a folder aside, as leftOverPutAside() shows.
        QTest::newRow("a backup left over that cannot be removed")
            << Files{{u".varn-backup/varngame/keep.txt"_s, "left over"}} << u".varn-backup/varngame/keep.txt"_s
            << u".varn-backup could not be emptied: "_s;
    }
    void journalNotWritten()
    {
        QFETCH(Files, leftOver);
        QFETCH(QString, unchangeable);
        QFETCH(QString, cause);
        Game game(installed, package);
        writeFiles(game.folder.path(), leftOver);
        // For the row with an empty path this marks the game's parent folder, which then accepts
        // no new entry, the journal included.
        Immutable immutable(game.path(unchangeable));
        SKIP_UNLESS_IMMUTABLE(immutable);

        const StagedApply::Result result = game.apply.apply(game.planned);
        QCOMPARE(result.outcome, StagedApply::Outcome::NotApplied);
        // `cause` begins with the name of the journal or backup, so path() turns it into the full
        // path followed by the rest of the sentence.
        const QString start = notApplied + QDir::toNativeSeparators(game.path(cause));
        // The system's reason is not compared word for word; more than 5 further characters are
        // enough to show that one was given.
        QVERIFY2(result.message.startsWith(start) && result.message.size() > start.size() + 5,
                 qPrintable(result.message));
        // cleanUp() has to delete entries in the folder or the left-over file, which the mark
        // would prevent.
        immutable.release();
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    // The journal that cannot be removed once the files are in place, or once they are put
    // back, stays with a message that says so; the next start settles it.
    void journalNotRemoved_data()
    {
        // `failing` says whether version.txt is made unchangeable too. If not, the update is
        // complete but for its journal; if so, it is undone but for its journal, and the next
        // start has to end in the matching version, given in `after`.
        QTest::addColumn<bool>("failing");
        QTest::addColumn<StagedApply::Outcome>("outcome");
        QTest::addColumn<QString>("message");
        QTest::addColumn<StagedApply::Recovery>("recovery");
        QTest::addColumn<Files>("after");
        QTest::newRow("after the last move")
            << false << StagedApply::Outcome::JournalKept
            << u"The update's files are in place, but its journal %1 could not be removed (Operation not "
               u"permitted); the updater will complete the update when it next starts."_s
            << StagedApply::Recovery::Completed << merged(installed, package);
        QTest::newRow("after undoing a failed move")
            << true << StagedApply::Outcome::UndoIncomplete
            << u"The update could not be applied because varngame/version.txt could not be replaced: "
               u"Operation not permitted. Every file was put back, but the journal %1 could not be "
               u"removed (Operation not permitted); the updater will finish undoing the update when it "
               u"next starts."_s
            << StagedApply::Recovery::Undone << installed;
    }
    void journalNotRemoved()
    {
        QFETCH(bool, failing);
        QFETCH(StagedApply::Outcome, outcome);
        QFETCH(QString, message);
        QFETCH(StagedApply::Recovery, recovery);
        QFETCH(Files, after);
        Game game(installed, package);
        // The last move is version.txt's: once the others are done, the sourcemods folder keeps
        // its entries (the journal's among them), and version.txt too when the move is to fail.
        std::unique_ptr<Immutable> sourcemods;
        // Both marks are held by pointers because they are set in the middle of apply(), from
        // inside the callback, and have to be lifted before the end of the test.
        std::unique_ptr<Immutable> version;
        // With the package's 6 changes the marks are set at the report (5, 6), when version.txt's
        // move is the only one left. Set any earlier, they could stop something other than the
        // steps this test is about.
        const StagedApply::Result result = game.apply.apply(game.planned, {}, [&](int done, int total) {
            if (done != total - 1)
                return;
            // The mark on a folder protects its own entries, not what lies in its subfolders.
            // version.txt can therefore still move into varngame, while the journal directly
            // inside the marked folder cannot be deleted.
            sourcemods = std::make_unique<Immutable>(game.folder.path());
            if (failing)
                version = std::make_unique<Immutable>(game.path(u"varngame/version.txt"_s));
        });
        // The mark could only be tried during apply(), so whether the system supports it is known
        // no earlier than here, and the results are checked only after that.
        SKIP_UNLESS_IMMUTABLE(*sourcemods);
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(result.message, message.arg(QDir::toNativeSeparators(game.apply.journalFile())));
        QVERIFY(QFile::exists(game.apply.journalFile()));
        version.reset();
        // The marks are gone before recover() runs, because this time it has to be able to delete
        // the journal.
        sourcemods.reset();
        QCOMPARE(game.apply.recover().recovery, recovery);
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(after));
    }

    // The staging must hold what was planned, by name and size: a file 7-Zip or the disk left
    // out, cut short, or one nobody planned, stops the update before anything changes.
    void stagedUnlikeThePlan_data()
    {
        // Each row fills one of the first three columns and leaves the other two empty, so the
        // message can be traced to a single difference.
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("resized");
        QTest::addColumn<QString>("unplanned");
        QTest::addColumn<QString>("message");
        QTest::newRow("a planned file missing")
            << u"varngame/maps/b übung.bsp"_s << QString() << QString()
            << u"varngame/maps/b übung.bsp is missing"_s;
        // The file holds "new sound", 9 bytes, and is cut to 4 by the test; both numbers appear in
        // the message.
        QTest::newRow("a file cut short")
            << QString() << u"varngame/sound/new/s.wav"_s << QString()
            << u"varngame/sound/new/s.wav has 4 bytes instead of 9"_s;
        QTest::newRow("a file nobody planned")
            << QString() << QString() << u"varngame/bin/server.so"_s
            << u"varngame/bin/server.so was not planned"_s;
    }
    void stagedUnlikeThePlan()
    {
        QFETCH(QString, missing);
        QFETCH(QString, resized);
        QFETCH(QString, unplanned);
        QFETCH(QString, message);
        // The plan is fixed from the whole package here. The changes below touch the staging
        // alone, and that is how the two come to differ.
        Game game(installed, package);
        if (!missing.isEmpty())
            QVERIFY(QFile::remove(game.apply.stagingFolder() + u'/' + missing));
        if (!resized.isEmpty())
            QVERIFY(QFile::resize(game.apply.stagingFolder() + u'/' + resized, 4));
        if (!unplanned.isEmpty())
            writeFiles(game.apply.stagingFolder(), {{unplanned, "unplanned"}});
        const StagedApply::Result result = game.apply.apply(game.planned);
        QCOMPARE(result.outcome, StagedApply::Outcome::NotApplied);
        QCOMPARE(result.message, notApplied + u"the unpacked files are not those planned: "_s
                                     + QDir::toNativeSeparators(message) + u'.');
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    // A backup left over whose content cannot be deleted goes aside whole: it stops no update,
    // and goes once it can.
    void leftOverPutAside()
    {
        // Nothing is staged, since this test is about the left-over backup and never calls
        // apply().
        Game game(installed, {});
        writeFiles(game.folder.path(), {{u".varn-backup/varngame/keep.txt"_s, "left over"}});
        Immutable immutable(game.path(u".varn-backup/varngame/keep.txt"_s));
        SKIP_UNLESS_IMMUTABLE(immutable);
        // An empty optional means that the staging is ready; otherwise it holds the reason, which
        // is printed if the check fails.
        const std::optional<QString> unprepared = game.apply.prepareStaging();
        QVERIFY2(!unprepared, qPrintable(unprepared.value_or(QString())));
        // The mark on the file stops its deletion but not the renaming of a folder above it, so
        // the backup folder can move away whole and leave its name free for the next update.
        QVERIFY(!QFile::exists(game.apply.backupFolder()));
        // Released where it went.
        Immutable aside(game.path(u".varn-backup.left1/varngame/keep.txt"_s));
        QVERIFY(aside.isSet());
        // The file still cannot be deleted, so cleanUp() reports failure, and the call below has
        // to fail again and name the folder in `left`.
        QVERIFY(!game.apply.cleanUp());
        // Told, with the system's reason, where it happens after an update that went through.
        QCOMPARE(game.apply.cleanUp().left,
                 u"The updater's working folder %1 could not be removed (Operation not permitted); the "
                 u"updater will try again when it next starts."_s.arg(
                     QDir::toNativeSeparators(game.path(u".varn-backup.left1"_s))));
        // With the mark lifted, the next cleanUp() must find the folder under its new name and
        // delete it.
        aside.release();
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    // On Windows a file that another program holds open, as the running game holds its files,
    // cannot be renamed: the apply stops there and puts back every file it had moved.
    void heldFileRollsBack()
    {
#ifndef Q_OS_WIN
        QSKIP("a rename here replaces a file that another program holds open");
#endif
        Game game(installed, package);
        QProcess holder;
        holder.start(QCoreApplication::applicationDirPath() + u"/hold_file.exe"_s,
                     {QDir::toNativeSeparators(game.path(u"varngame/version.txt"_s))});
        // The helper writes "held" to its output, and apply() has to wait for that. Started too
        // early, it could move version.txt before the file is open.
        QVERIFY(holder.waitForReadyRead(30000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), "held"_ba);

        const StagedApply::Result result = game.apply.apply(game.planned);
        // Ended before any result is checked, because a failing QCOMPARE leaves the function at
        // once and the file would still be held.
        holder.kill();
        QVERIFY(holder.waitForFinished(30000));
        const QString failedFile = QDir::toNativeSeparators(u"varngame/version.txt"_s);
        QCOMPARE(result.outcome, StagedApply::Outcome::NotApplied);
        QCOMPARE(result.failedPath, failedFile);
        // The system's reason follows.
        QVERIFY2(result.message.startsWith(notApplied + failedFile + u" could not be replaced: "_s)
                     && result.message.size() > notApplied.size() + failedFile.size() + 30,
                 qPrintable(result.message));
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    // A move fails and putting a file back fails too: the journal stays, and the next start
    // finishes the undoing once the file can move.
    void undoingFailsUntilTheNextStart()
    {
        Game game(installed, package);
        // Makes the last move fail, which starts the undoing with all the other files already in
        // place.
        Immutable version(game.path(u"varngame/version.txt"_s));
        SKIP_UNLESS_IMMUTABLE(version);
        std::unique_ptr<Immutable> stagedBin;
        const QString stagedBinFolder = game.apply.stagingFolder() + u"/varngame/bin"_s;
        // As soon as client.so has left the staging, its folder there is marked. Undoing has to
        // move the new client.so back into that folder, which now takes no entry. The test on
        // `stagedBin` sets the mark once, though later reports find the file gone as well.
        const StagedApply::Result result = game.apply.apply(game.planned, {}, [&](int, int) {
            if (!stagedBin && !QFile::exists(stagedBinFolder + u"/client.so"_s))
                stagedBin = std::make_unique<Immutable>(stagedBinFolder);
        });
        QCOMPARE(result.outcome, StagedApply::Outcome::UndoIncomplete);
        QCOMPARE(result.message,
                 u"The update could not be applied because varngame/version.txt could not be "
                 u"replaced (Operation not permitted), and undoing it failed at varngame/bin/client.so "
                 u"(Operation not permitted); the updater will try again when it next starts."_s);
        QVERIFY(QFile::exists(game.apply.journalFile()));
        QVERIFY(!game.apply.cleanUp());
        // The journal describes the unfinished update and must not be overwritten by that of
        // another, so apply() refuses until recovery is through.
        QCOMPARE(game.apply.apply(game.planned).message, notApplied + u"an interrupted update has to be undone first."_s);

        // Both marks are still on, so this recovery meets the same obstacle. It has to say so and
        // keep the journal, or the next one would have nothing to go by.
        StagedApply::RecoveryResult recovery = game.apply.recover();
        QCOMPARE(recovery.recovery, StagedApply::Recovery::Unresolved);
        QCOMPARE(recovery.message,
                 u"The update that was interrupted last time could not be undone yet because "
                 u"varngame/bin/client.so could not be restored (Operation not permitted); the updater "
                 u"will try again when it next starts."_s);

        // With the staged folder open again, the new client.so can go back there and the old one
        // can return from the backup.
        stagedBin->release();
        version.release();
        recovery = game.apply.recover();
        QCOMPARE(recovery.recovery, StagedApply::Recovery::Undone);
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    void nothingToRecover()
    {
        Game game(installed, package);
        // The text differs from the installed keep.txt, "kept". If recovery restored a backup
        // without a journal telling it to, the final comparison would show "left over".
        writeFiles(game.apply.backupFolder(), {{u"varngame/keep.txt"_s, "left over"}});
        const StagedApply::RecoveryResult recovery = game.apply.recover();
        QCOMPARE(recovery.recovery, StagedApply::Recovery::NothingToDo);
        QCOMPARE(recovery.message, QString());
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    void journals_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<StagedApply::Recovery>("recovery");
        QTest::addColumn<bool>("journalStays");
        // Cut short while being written: no file had moved yet.
        QTest::newRow("without its end")
            << QByteArray("varn-apply-journal 1\nfile varngame/version.txt\n")
            << StagedApply::Recovery::Undone << false;
        QTest::newRow("unreadable") << QByteArray("varn-apply-journal 7\nmove everything\n")
                                    << StagedApply::Recovery::Unresolved << true;
        QTest::newRow("an unknown line") << QByteArray("varn-apply-journal 1\nfile varngame/a\nrename varngame/b\nend\n")
                                         << StagedApply::Recovery::Unresolved << true;
        // In turn: no size, a negative size, a size with a letter after it, one field too many, a
        // hash that is too short, and a space with no hash behind it. A single bad line is enough
        // to refuse the journal, although its file line and its end are in order.
        for (const char *content : {"varngame/a", "varngame/a -1", "varngame/a 12x", "varngame/a 1 2 3",
                                    "varngame/a 1 abc", "varngame/a 1 "})
            QTest::addRow("content %s", content)
                << "varn-apply-journal 1\nfile varngame/a\ncontent " + QByteArray(content) + "\nend\n"
                << StagedApply::Recovery::Unresolved << true;
    }
    void journals()
    {
        QFETCH(QByteArray, journal);
        QFETCH(StagedApply::Recovery, recovery);
        QFETCH(bool, journalStays);
        Game game(installed, package);
        writeFiles(game.folder.path(), {{u".varn-apply.journal"_s, journal}});
        // A backup gives recovery something it could wrongly act on. It holds the installed text,
        // and the refused journals must leave it where it is.
        writeFiles(game.apply.backupFolder(), {{u"varngame/bin/client.so"_s, "old client"}});
        // Taken with the journal, staging and backup in place, so the comparison below proves that
        // neither recover() nor the refused cleanUp() touched any of them.
        const State before = game.state();

        const StagedApply::RecoveryResult result = game.apply.recover();
        QCOMPARE(result.recovery, recovery);
        QCOMPARE(QFile::exists(game.apply.journalFile()), journalStays);
        if (journalStays) {
            QCOMPARE(result.message, u"The update that was interrupted last time could not be undone "
                                     u"because its journal "_s
                                         + QDir::toNativeSeparators(game.apply.journalFile())
                                         + u" could not be read."_s);
            QVERIFY(!game.apply.cleanUp());
            QCOMPARE(game.state(), before);
        } else {
            QCOMPARE(result.message, undoneMessage);
            QVERIFY(game.apply.cleanUp());
            QCOMPARE(game.state(), expectedState(installed));
        }
    }

    // A journal that names something outside varngame, or names it oddly, is refused whole:
    // undoing would move another mod's file into staging, where cleanUp() deletes it.
    void plantedJournals_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("reason");
        const QString outside = u"holds a path outside the game folder: "_s;
        const QString oddStep = u"holds a path with an empty or \".\" step: "_s;
        QTest::newRow("a parent step") << QByteArray("file varngame/../othermod/gameinfo.txt")
                                       << outside + u"varngame/../othermod/gameinfo.txt"_s;
        // %5C is decoded to a backslash, and the path is then judged with backslashes as
        // separators. The ".." is found as a step of its own even on systems where the whole text
        // would be one file name.
        QTest::newRow("a climb between backslashes")
            << QByteArray("file varngame%5C..%5Cothermod%5Cgameinfo.txt")
            << outside + u"varngame\\..\\othermod\\gameinfo.txt"_s;
        QTest::newRow("an absolute path") << QByteArray("file /othermod/gameinfo.txt")
                                          << outside + u"/othermod/gameinfo.txt"_s;
        QTest::newRow("another mod") << QByteArray("file othermod/gameinfo.txt")
                                     << outside + u"othermod/gameinfo.txt"_s;
        QTest::newRow("a folder of another mod") << QByteArray("folder othermod/maps")
                                                 << outside + u"othermod/maps"_s;
        // These paths lead nowhere outside varngame and could be resolved to keep.txt. They are
        // refused all the same, with a reason of their own.
        QTest::newRow("an empty step") << QByteArray("file varngame//keep.txt") << oddStep + u"varngame//keep.txt"_s;
        QTest::newRow("a dot step") << QByteArray("file varngame/./keep.txt") << oddStep + u"varngame/./keep.txt"_s;
        QTest::newRow("a file to remove in another mod") << QByteArray("remove othermod/gameinfo.txt")
                                                         << outside + u"othermod/gameinfo.txt"_s;
        QTest::newRow("the content of another mod's file")
            << QByteArray("content varngame/../othermod/gameinfo.txt 11")
            << outside + u"varngame/../othermod/gameinfo.txt"_s;
        // A NUL would cut the path short where the system reads it.
        const QString control = u"holds a path with the control character 0x"_s;
        QTest::newRow("an encoded NUL") << QByteArray("file varngame/version.txt%00.bak") << control + u"00"_s;
        // The length has to be given, because the constructor would otherwise stop at the NUL and
        // leave the harmless "remove varngame/a". The 19 bytes are 7 for "remove ", 9 for
        // "varngame/" and 3 for a, NUL and b.
        QTest::newRow("a raw NUL") << QByteArray("remove varngame/a\0b", 19) << control + u"00"_s;
        QTest::newRow("a line break in a content line") << QByteArray("content varngame/a%0Ab 11") << control + u"0a"_s;
    }
    void plantedJournals()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, reason);
        // The other mod's file and folder really exist, so a move that followed the planted line
        // would change the state.
        Game game(merged(installed, {{u"othermod/gameinfo.txt"_s, "another mod"}, {u"othermod/maps/"_s, {}}}),
                  package);
        // The staged version.txt makes recovery undo rather than finish.
        writeFiles(game.folder.path(),
                   {{u".varn-apply.journal"_s,
                     "varn-apply-journal 1\n" + line + "\nfile varngame/version.txt\nend\n"}});
        // Apart from the planted line the journal is well formed. Recovery must not carry out the
        // valid part either: everything, the journal included, has to stay as it is here.
        const State before = game.state();

        const StagedApply::RecoveryResult result = game.apply.recover();
        QCOMPARE(result.recovery, StagedApply::Recovery::Unresolved);
        QCOMPARE(result.message, u"The update that was interrupted last time could not be undone "
                                 u"because its journal "_s
                                     + QDir::toNativeSeparators(game.apply.journalFile()) + u' '
                                     + reason + u'.');
        QVERIFY(!game.apply.cleanUp());
        QCOMPARE(game.state(), before);
    }

    // '\' separates names in a journal on every system, as the path rule reads it.
    void backslashesInTheJournal()
    {
        Game game(installed, package);
        game.apply.stopAfterStepsForTesting(5); // the new folders moved in, client.so replaced, the new map moved in
        QCOMPARE(game.apply.apply(game.planned).outcome, StagedApply::Outcome::StoppedForTesting);
        // Starts from a journal that apply() wrote itself, so the lines match the files that have
        // really moved, and only the separators are changed.
        QByteArrayList lines = contentOf(game.apply.journalFile()).split('\n');
        for (QByteArray &line : lines) {
            // The first space ends the keyword, and only what follows is rewritten: "file
            // varngame/bin/client.so" becomes "file varngame%5Cbin%5Cclient.so". The content lines
            // keep their '/'.
            const qsizetype space = line.indexOf(' ');
            if (line.startsWith("file ") || line.startsWith("folder "))
                line = line.left(space + 1) + line.mid(space + 1).replace('/', "%5C");
        }
        writeFiles(game.folder.path(), {{u".varn-apply.journal"_s, lines.join('\n')}});

        // The new folders, client.so and the map can only be put back if the rewritten paths lead
        // to the same files.
        QCOMPARE(game.apply.recover().recovery, StagedApply::Recovery::Undone);
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(installed));
    }

    void refusedBeforeAnyChange_data()
    {
        QTest::addColumn<QString>("link"); // made in the staged varngame, empty for none
        QTest::addColumn<Files>("staged");
        QTest::addColumn<QStringList>("removals");
        QTest::addColumn<QString>("message");
        // An empty package is refused even when there are files to drop, as in the next row, so an
        // unpacking that yields nothing cannot turn into an update that merely deletes.
        QTest::newRow("nothing unpacked")
            << QString() << Files{} << QStringList() << notApplied + u"the unpacked package holds no files."_s;
        QTest::newRow("nothing unpacked, files dropped")
            << QString() << Files{} << QStringList{u"varngame/keep.txt"_s}
            << notApplied + u"the unpacked package holds no files."_s;
        QTest::newRow("only folders") << QString() << Files{{u"varngame/empty/"_s, {}}} << QStringList()
                                      << notApplied + u"the unpacked package holds no files."_s;
        // The link is not in the plan either, yet the message is about its kind: a link has to be
        // refused as such, before it is compared with the plan.
        QTest::newRow("a symbolic link") << u"varngame/maps/etc"_s << package << QStringList()
                                         << notApplied + u"the unpacked file varngame/maps/etc is not a plain file or folder."_s;
        // version.txt/1.1 makes version.txt a folder in the package. Moving it in would mean
        // replacing a file with a folder, which is refused along with client.so, although that one
        // could be replaced.
        QTest::newRow("a folder where the game has a file")
            << QString() << Files{{u"varngame/bin/client.so"_s, "new client"}, {u"varngame/version.txt/1.1"_s, {}}}
            << QStringList()
            << notApplied
                   + QDir::toNativeSeparators(u"varngame/version.txt is a folder in the package and a file in the game."_s);
        QTest::newRow("a file where the game has a folder")
            << QString() << Files{{u"varngame/maps"_s, "a map"}, {u"varngame/version.txt"_s, "1.1"}} << QStringList()
            << notApplied
                   + QDir::toNativeSeparators(u"varngame/maps is a file in the package and a folder in the game."_s);
        // Each after a file that may go: that one stays too.
        const auto dropping = [](const QString &removal) { return QStringList{u"varngame/keep.txt"_s, removal}; };
        QTest::newRow("a folder to remove")
            << QString() << package << dropping(u"varngame/maps"_s)
            << notApplied + QDir::toNativeSeparators(u"the update would remove varngame/maps, which is a folder in the game."_s);
        QTest::newRow("varngame to remove")
            << QString() << package << dropping(u"varngame"_s)
            << notApplied + u"the update would remove varngame, which is no plain path to a file in varngame."_s;
        QTest::newRow("another mod's file to remove")
            << QString() << package << dropping(u"varngame/../othermod/gameinfo.txt"_s)
            << notApplied
                   + u"the update would remove varngame/../othermod/gameinfo.txt, which is no plain path to a file in varngame."_s;
        QTest::newRow("a file to remove with an empty step")
            << QString() << package << dropping(u"varngame//keep.txt"_s)
            << notApplied + u"the update would remove varngame//keep.txt, which is no plain path to a file in varngame."_s;
        QTest::newRow("a file to remove that the package brings")
            << QString() << package << dropping(u"varngame/bin/client.so"_s)
            << notApplied + QDir::toNativeSeparators(u"the update would both install and remove varngame/bin/client.so."_s);
        // Only the case differs from the staged varngame/bin/client.so. On a file system that
        // ignores case both names are one file, so the comparison ignores case on every system.
        QTest::newRow("a file to remove that the package brings in another case")
            << QString() << package << dropping(u"varngame/BIN/Client.so"_s)
            << notApplied + QDir::toNativeSeparators(u"the update would both install and remove varngame/BIN/Client.so."_s);
    }
    void refusedBeforeAnyChange()
    {
        QFETCH(QString, link);
        QFETCH(Files, staged);
        QFETCH(QStringList, removals);
        QFETCH(QString, message);
        // The other mod's file exists, so the removal that climbs out of varngame names a real
        // file, and the final state shows whether it survived.
        const Files before = merged(installed, {{u"othermod/gameinfo.txt"_s, "another mod"}});
        Game game(before, staged);
#ifdef Q_OS_WIN
        if (!link.isEmpty())
            QSKIP("QFile::link makes a shortcut file on Windows, not a symbolic link");
#endif
        // Made after Game has built its plan, and inside the staged maps folder, which the package
        // has already created.
        if (!link.isEmpty())
            QVERIFY(QFile::link(u"/etc"_s, game.apply.stagingFolder() + u'/' + link));
        const StagedApply::Result result = game.apply.apply(game.planned, removals);
        QCOMPARE(result.outcome, StagedApply::Outcome::NotApplied);
        QCOMPARE(result.message, message);
        QVERIFY(!QFile::exists(game.apply.journalFile()));
        QVERIFY(game.apply.cleanUp());
        QCOMPARE(game.state(), expectedState(before));
    }

    // The whole way with the real 7-Zip: staging prepared, the package unpacked into it, applied.
    void unpackedBySevenZip()
    {
        Game game(installed, {});
        // Left in the staging, this file would make apply() refuse the package as holding
        // something nobody planned. prepareStaging() therefore has to clear it before the
        // unpacking.
        writeFiles(game.apply.stagingFolder(), {{u"varngame/stale.txt"_s, "from an earlier run"}});
        Files newFiles = package;
        // The empty folder is taken out before the archive is built, so neither the package nor
        // the expected state has it.
        newFiles.remove(u"varngame/empty/"_s);
        const QString archive = game.path(u"VarnUpdate-1.1.7z"_s);
        writeFiles(game.folder.path(), {{u"VarnUpdate-1.1.7z"_s, sevenZipPackage(newFiles)}});

        const std::optional<QString> unprepared = game.apply.prepareStaging();
        QVERIFY2(!unprepared, qPrintable(unprepared.value_or(QString())));
        QProcess sevenZip;
        // The program and its arguments come from the application's own code, so this also checks
        // that they unpack to the layout apply() expects.
        sevenZip.start(createSystemPlatform()->sevenZipProgram(),
                       SevenZip::extractWithProgress(archive, game.apply.stagingFolder()).arguments);
        QVERIFY(sevenZip.waitForFinished(60000));
        QCOMPARE(sevenZip.exitCode(), 0);
        // Game was created with nothing staged and so has an empty plan; the real one is set once
        // the files are unpacked.
        game.planned = plannedFrom(newFiles);
        QCOMPARE(game.apply.apply(game.planned).outcome, StagedApply::Outcome::Applied);
        QVERIFY(game.apply.cleanUp());
        // The archive lies in the folder that state() reads, and cleanUp() does not know it, so it
        // has to go before the comparison.
        QVERIFY(QFile::remove(archive));
        QCOMPARE(game.state(), expectedState(merged(installed, newFiles)));
    }

    // A real process killed with SIGKILL while it moves files; the next start recovers. Where the
    // kill lands is up to the system, so either version may result, but only ever a whole one.
    void killed_data()
    {
        // How many lines of the victim's output to wait for: a larger number lets it get further
        // before it is killed.
        QTest::addColumn<int>("linesBeforeKill");
        QTest::newRow("soon") << 1;
        QTest::newRow("half way") << 300;
    }
    void killed()
    {
        QFETCH(int, linesBeforeKill);
        Files before{{u"varngame/version.txt"_s, "1.0"}};
        Files next{{u"varngame/version.txt"_s, "1.1"}};
        // Each round adds one file to replace in data/ and one new file in more/, spread over 7
        // folders by i % 7. That makes 301 files before and 601 staged, enough work for the kill
        // to land in the middle.
        for (int i = 0; i < 300; ++i) {
            before.insert(u"varngame/data/%1.dat"_s.arg(i), "old " + QByteArray::number(i));
            next.insert(u"varngame/data/%1.dat"_s.arg(i), "new " + QByteArray::number(i));
            next.insert(u"varngame/more/%1/%2.dat"_s.arg(i % 7).arg(i), QByteArray::number(i));
        }
        Game game(before, next);

        QProcess victim;
        // Gets the game folder as its argument and works on it as a separate process, since a kill
        // has to end the program that is moving the files and not the test.
        victim.start(QStringLiteral(STAGEDAPPLY_VICTIM), {game.folder.path()});
        QVERIFY(victim.waitForStarted(10000));
        int lines = 0;
        // Also ends when the victim exits before it has written enough lines, which is no failure:
        // the update is then simply over.
        while (lines < linesBeforeKill && victim.state() == QProcess::Running) {
            // Lines that have already arrived are looked for first, because waitForReadyRead()
            // waits for new data and would not return for those still in the buffer.
            if (!victim.canReadLine() && !victim.waitForReadyRead(10000))
                break;
            // Takes all the lines that are there, so `lines` may end up above the number asked
            // for.
            while (victim.canReadLine()) {
                victim.readLine();
                ++lines;
            }
        }
        victim.kill();
        QVERIFY(victim.waitForFinished(10000));

        // The test's own StagedApply recovers what another process began, with nothing to go by
        // but the files and the journal on disk.
        const StagedApply::RecoveryResult recovery = game.apply.recover();
        QVERIFY(game.apply.cleanUp());
        const State state = game.state();
        // Both comparisons cover the whole folder, so a single file from the wrong version makes
        // both of them false.
        const bool old = state == expectedState(before);
        const bool updated = state == expectedState(merged(before, next));
        QVERIFY2(old || updated, "a mixture of both versions");
        // Either result passes, so the log notes which one it was. An empty recovery message means
        // that no interrupted update was found.
        qInfo("killed after %d lines: %s (%s)", lines, old ? "the old version" : "the new version",
              qPrintable(recovery.message.isEmpty() ? u"it had finished"_s : recovery.message));
    }
};

QTEST_GUILESS_MAIN(TestStagedApply)
#include "tst_stagedapply.moc"
