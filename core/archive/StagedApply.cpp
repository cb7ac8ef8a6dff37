/*
 * Turns an unpacked package into a plan of renames, writes that plan to a journal, carries it out,
 * and can go back or forward from the journal later. apply() runs planning, journal, moves, folder
 * sync and final check in that order, and each step hands back a Result only when it ends the run.
 * A failure after the journal is written goes through failed(), which undoes the whole plan.
 * recover() starts from the journal alone and chooses between completing and undoing. The progress
 * of an update is kept in no member: both ways back read it from which staged copies, targets and
 * backups exist, so the order of renames and the removal of the journal at the very end must be
 * kept.
 */
#include "core/archive/StagedApply.h"

#include "core/archive/StagedFiles.h"
#include "core/archive/WorkingFolders.h"
#include "core/fs/Durability.h"
#include "core/fs/Entries.h"
#include "core/fs/NoReplaceRename.h"
#include "core/text/GamePath.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QSet>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>

using namespace Qt::StringLiterals;

namespace {

const QString gameFolder = u"varngame"_s;

// This start promises an unchanged version, so notApplied() may be used only before a game file
// has changed or after an undo that fully succeeded and reached the disk.
const QString notAppliedStart = u"The update could not be applied and the installed version is unchanged: "_s;

// Makes the folder that is to hold `path`; `failed` names the path and the action told.
std::optional<FileFailure> makeParent(const QString &path, FileFailure::Action failed, const QString &named)
{
    std::error_code error;
    // A folder that exists already is no error here, so files that share a parent can each ask for
    // it.
    std::filesystem::create_directories(Entries::fileSystemPath(QFileInfo(path).path()), error);
    if (!error)
        return std::nullopt;
    return FileFailure::of(failed, named, error);
}

// The failure of a rename renameNoReplace() reports, told as the step `failed` of `named`.
std::optional<FileFailure> renamed(const QString &from, const QString &to, FileFailure::Action failed,
                                   const QString &named)
{
    const std::optional<FileFailure> unmoved = renameNoReplace(from, to);
    if (!unmoved)
        return std::nullopt;
    return unmoved->retold(failed, named);
}

QString shown(const QString &path)
{
    return FileFailure::shown(path);
}

StagedApply::Result notApplied(const QString &reason, const QString &failedPath = {})
{
    return {StagedApply::Outcome::NotApplied, notAppliedStart + reason, failedPath};
}

// How apply() ends where stopAfterStepsForTesting() stops it.
const StagedApply::Result stoppedForTesting{StagedApply::Outcome::StoppedForTesting, {}, {}};

// One change of an apply: a staged file moved into the game, or a game file removed.
struct Change
{
    // Relative to the sourcemods folder. It can also name a whole folder, since planMoves() lists
    // a folder the game lacks as one entry among the files.
    QString file;
    bool removal = false;
};

// The changes in the order apply() makes them: the last file (version.txt) after the removals,
// so that its staged copy is gone only once everything is done.
QList<Change> inOrder(const QStringList &files, const QStringList &removals)
{
    // Files a, b, version.txt and the removal old give: a in, b in, old out, version.txt in. With
    // a single file the first loop adds nothing and that file still comes after the removals.
    // moveIntoPlace() walks this list forwards and undo() backwards, so both have to take it from
    // here.
    QList<Change> changes;
    for (qsizetype i = 0; i + 1 < files.size(); ++i)
        changes.append({files[i], false});
    for (const QString &file : removals)
        changes.append({file, true});
    if (!files.isEmpty())
        changes.append({files.back(), false});
    return changes;
}

QString parentOf(const QString &path)
{
    // Without a slash lastIndexOf() gives -1, and left(-1) would return the whole text; the lower
    // bound of 0 makes the parent empty instead.
    return path.left(std::max<qsizetype>(path.lastIndexOf(u'/'), 0));
}

} // namespace

StagedApply::StagedApply(const QString &sourcemodsFolder)
    : m_sourcemods(sourcemodsFolder)
{
}

QString StagedApply::stagingFolder() const
{
    return WorkingFolders::staging(m_sourcemods);
}

QString StagedApply::backupFolder() const
{
    return WorkingFolders::backup(m_sourcemods);
}

QString StagedApply::journalFile() const
{
    // Beside the working folders, not inside them: prepareStaging() and startJournal() clear
    // those, while the journal has to stay until an update is settled.
    return m_sourcemods + u"/.varn-apply.journal"_s;
}

// One relative name serves three places: varngame/a.txt is the game's file under sourcemods, the
// new copy under the staging folder and the old copy under the backup folder. The moves and the
// undoing depend on these three matching.
QString StagedApply::path(const QString &relative) const
{
    return m_sourcemods + u'/' + relative;
}

QString StagedApply::stagedPath(const QString &relative) const
{
    return stagingFolder() + u'/' + relative;
}

QString StagedApply::backupPath(const QString &relative) const
{
    return backupFolder() + u'/' + relative;
}

std::optional<QString> StagedApply::prepareStaging() const
{
    // The journal's plan refers to the copies in these two folders. Clearing them would lose the
    // replaced files, and the missing staged copies would look to recover() like files already
    // moved in.
    if (Entries::exists(journalFile()))
        return u"an interrupted update has to be undone first"_s;
    for (const QString &folder : {stagingFolder(), backupFolder()}) {
        if (const std::optional<FileFailure> left = WorkingFolders::removeOrPutAside(folder))
            return left->pastClause();
    }
    std::error_code error;
    std::filesystem::create_directories(Entries::fileSystemPath(stagingFolder()), error);
    if (error)
        return FileFailure::of(FileFailure::Action::Write, stagingFolder(), error).clause();
    return std::nullopt;
}

StagedApply::CleanUp StagedApply::cleanUp() const
{
    if (Entries::exists(journalFile()))
        return {false, {}};
    // Each folder that stayed gets its own sentence, and an empty list is what counts as done.
    QStringList left;
    for (const FileFailure &folder : WorkingFolders::removeAll(m_sourcemods))
        left.append(u"The updater's working folder %1; the updater will try again when it next starts."_s.arg(
            folder.pastClauseAside()));
    return {left.isEmpty(), left.join(u' ')};
}

std::optional<FileFailure> StagedApply::undo(const Plan &plan) const
{
    // Only the first failure is kept for the message. The loop goes on after it, so that one file
    // that cannot be moved does not keep the others from being put back.
    std::optional<FileFailure> notRestored;
    const QList<Change> changes = inOrder(plan.files, plan.removals);
    for (auto change = changes.crbegin(); change != changes.crend(); ++change) {
        const QString target = path(change->file);
        const QString staged = stagedPath(change->file);
        const QString backup = backupPath(change->file);
        const auto restore = FileFailure::Action::Restore;
        std::optional<FileFailure> failure;
        // Staged copy gone and target present means the new file is in place, so it returns to
        // staging. An entry not reached yet still has its staged copy and is passed over, which is
        // why the whole plan can be undone after a stop at any point, and undone again. A removal
        // has no staged copy and needs only the backup step.
        if (!change->removal && !Entries::exists(staged) && Entries::exists(target)) {
            failure = makeParent(staged, restore, change->file);
            if (!failure)
                failure = renamed(target, staged, restore, change->file);
        }
        // The old file returns only once its place is free. If the new file could not be moved
        // out, the backup stays where it is for the next attempt.
        if (!failure && Entries::exists(backup))
            failure = renamed(backup, target, restore, change->file);
        if (failure && !notRestored)
            notRestored = failure;
    }
    // Only folders left empty go: whatever else came to be in them stays.
    for (auto folder = plan.folders.crbegin(); folder != plan.folders.crend(); ++folder)
        QDir().rmdir(path(*folder));
    return notRestored;
}

std::optional<FileFailure> StagedApply::syncFolders(const Plan &plan) const
{
    // Both ends of every rename: the game's folders, the staging's and the backup's.
    QSet<QString> folders;
    // Creating a folder changes the entries of its parent: for varngame that is the sourcemods
    // folder itself.
    for (const QString &folder : plan.folders)
        folders.insert(parentOf(path(folder)));
    // For varngame/maps/x this adds varngame/maps under the game, the staging and the backup. The
    // set keeps a folder shared by many files from being synced more than once.
    for (const QString &file : plan.files + plan.removals)
        folders.unite({parentOf(path(file)), parentOf(stagedPath(file)), parentOf(backupPath(file))});
    // A QSet has no fixed order; sorting makes the folder that is reported first the same from run
    // to run.
    QStringList sorted = folders.values();
    sorted.sort();
    for (const QString &folder : std::as_const(sorted)) {
        // A backup folder is made only for a file that is replaced or removed.
        if (!Entries::exists(folder))
            continue;
        if (std::optional<FileFailure> unsynced = Durability::syncFolder(folder))
            return unsynced;
    }
    return std::nullopt;
}

QString StagedApply::wrongContent(const Plan &plan) const
{
    // The contents name single files even where their folder moved as one entry, so files inside
    // such a folder are checked too. The size is compared before the hash, which has to read the
    // whole file.
    for (const Content &content : plan.contents) {
        QFile file(path(content.file));
        if (!QFileInfo(file).isFile() || file.size() != content.size)
            return content.file;
        // No hash was given for this file, so its size alone decides.
        if (content.sha256.isEmpty())
            continue;
        // A file that cannot be opened counts as wrong, which makes recover() undo the update
        // rather than call it complete.
        if (!file.open(QIODevice::ReadOnly) || !Sha256::matches(file, content.sha256))
            return content.file;
    }
    return {};
}

// The path rule comes first, so a name that breaks it is never looked up on the disk. A file both
// installed and removed is refused because both changes would use the same backup place: the old
// file would go there first, and the removal would then send the new one after it.
std::optional<StagedApply::Result> StagedApply::refusedRemoval(const QString &removal,
                                                               const QStringList &stagedFiles) const
{
    if (GamePath::problem(removal, false, GamePath::Steps::AsWritten) != GamePath::Problem::None)
        return notApplied(u"the update would remove %1, which is no plain path to a file in varngame."_s.arg(removal),
                          removal);
    // On Windows these name the same file whatever the case.
    if (stagedFiles.contains(removal, Qt::CaseInsensitive))
        return notApplied(u"the update would both install and remove %1."_s.arg(shown(removal)), shown(removal));
    // A rename would take the folder away with everything in it, while a removal stands for one
    // file.
    if (QFileInfo(path(removal)).isDir())
        return notApplied(u"the update would remove %1, which is a folder in the game."_s.arg(shown(removal)),
                          shown(removal));
    return std::nullopt;
}

StagedApply::Result StagedApply::apply(const PlannedFiles &planned, const QStringList &removals,
                                       const Progress &progress, const QHash<QString, QByteArray> &sha256s)
{
    const Planning planning = planChanges(planned, removals, sha256s);
    if (const Result *refused = std::get_if<Result>(&planning))
        return *refused;
    // Refers into planning, which therefore has to live until apply() returns.
    const Plan &plan = std::get<Plan>(planning);
    if (const std::optional<Result> unwritten = startJournal(plan))
        return *unwritten;
    // Steps count changes on the disk, not units of progress: replacing a file is two steps,
    // backup and move, but one change in the progress. A new file or a removal is one step.
    int steps = 0;
    if (const std::optional<Result> ended = moveIntoPlace(plan, progress, steps))
        return *ended;
    // The journal is still there at this point, so a failed sync can be undone like a failed move.
    if (const std::optional<FileFailure> unsynced = syncFolders(plan))
        return failed(plan, *unsynced);
    return finish(plan, planned, steps);
}

// Everything apply() refuses, it refuses here, before anything changes.
StagedApply::Planning StagedApply::planChanges(const PlannedFiles &planned, const QStringList &removals,
                                               const QHash<QString, QByteArray> &sha256s) const
{
    if (Entries::exists(journalFile()))
        return notApplied(u"an interrupted update has to be undone first."_s);
    const StagedFiles::Listing content = StagedFiles::list(stagingFolder());
    if (content.unreadable)
        return notApplied(u"the unpacked files cannot be listed: %1."_s.arg(content.unreadable->clause()));
    if (!content.oddEntry.isEmpty())
        return notApplied(u"the unpacked file %1 is not a plain file or folder."_s.arg(shown(content.oddEntry)),
                          shown(content.oddEntry));
    // An empty package would give a plan without files, and recover() would find no staged copy
    // left and take the update for complete.
    if (content.files.isEmpty())
        return notApplied(u"the unpacked package holds no files."_s);
    if (const std::optional<QString> unlike = StagedFiles::unlikePlan(content.files, stagingFolder(), planned))
        return notApplied(u"the unpacked files are not those planned: %1."_s.arg(*unlike));
    Plan plan;
    if (const std::optional<Result> refused = planMoves(content.folders, content.files, plan))
        return *refused;
    for (const QString &given : removals) {
        // The rule reads '\' as a separator, as Windows does; so must the moves.
        const QString removal = QString(given).replace(u'\\', u'/');
        if (const std::optional<Result> refused = refusedRemoval(removal, content.files))
            return *refused;
        // Only files that are there enter the journal. A name given twice is listed twice, but at
        // its second turn moveChange() finds no target and undo() no backup, so nothing happens.
        if (Entries::exists(path(removal)))
            plan.removals.append(removal);
    }
    // Every staged file is listed by itself, including those that move inside a whole folder. A
    // file without a known hash gets an empty one, which wrongContent() reads as a check by size
    // only.
    for (const QString &file : content.files)
        plan.contents.append({file, planned.value(file), sha256s.value(file)});
    return plan;
}

std::optional<StagedApply::Result> StagedApply::planMoves(const QStringList &stagedFolders,
                                                          const QStringList &stagedFiles, Plan &plan) const
{
    // A folder the game lacks moves in whole, everything in it with one rename: a first
    // installation takes a handful of renames instead of one for every file.
    QSet<QString> wholeFolders;
    // Tries each parent from the nearest up: for varngame/maps/a/b.txt these are varngame/maps/a,
    // varngame/maps and varngame. The loop ends when no slash is left. The entry is taken by value
    // because it is cut short on the way.
    const auto inWholeFolder = [&](QString entry) {
        for (qsizetype slash = entry.lastIndexOf(u'/'); slash > 0; slash = entry.lastIndexOf(u'/')) {
            entry.truncate(slash);
            if (wholeFolders.contains(entry))
                return true;
        }
        return false;
    };
    // A package that has a folder where the game has a file, or the other way round, would
    // fail in the middle of the moves: told before anything changes.
    for (const QString &folder : stagedFolders) {
        // Relies on a folder being listed before its subfolders: the set is filled as the loop
        // runs, and a subfolder met first would be planned as a move of its own into a parent that
        // is not there yet.
        if (inWholeFolder(folder))
            continue;
        if (Entries::exists(path(folder))) {
            if (!QFileInfo(path(folder)).isDir())
                return notApplied(u"%1 is a folder in the package and a file in the game."_s.arg(shown(folder)),
                                  shown(folder));
            // The folder is in both, so it needs no change itself; its files and subfolders are
            // decided one by one.
            continue;
        }
        // varngame itself is made, so that version.txt can still move in last.
        if (folder == gameFolder) {
            // In a first installation varngame is created, varngame/maps moves whole and
            // varngame/version.txt moves by itself. Were varngame moved whole, version.txt would
            // arrive along with everything else.
            plan.folders.append(folder);
            continue;
        }
        wholeFolders.insert(folder);
        // From here on the folder is treated like a new file: one rename moves it in, and one
        // existence check on its staged copy tells whether that happened.
        plan.files.append(folder);
    }
    for (const QString &file : stagedFiles) {
        if (inWholeFolder(file))
            continue;
        // A plain file in this place is fine: moveChange() moves it to the backup folder before
        // the new one comes in.
        if (QFileInfo(path(file)).isDir())
            return notApplied(u"%1 is a file in the package and a folder in the game."_s.arg(shown(file)),
                              shown(file));
        plan.files.append(file);
    }
    return std::nullopt;
}

// The backup folder is emptied first: a backup left from an earlier update would be taken for
// one of this update's when undoing it.
std::optional<StagedApply::Result> StagedApply::startJournal(const Plan &plan) const
{
    // Moved in with their data still in memory only, the files could come back empty after a
    // power cut, under a journal that says they are in place.
    if (const std::optional<FileFailure> unsynced = Durability::syncData(stagingFolder(), plan.files))
        return notApplied(u"the unpacked files could not be written to disk: %1."_s.arg(unsynced->systemText()));
    // Done before the journal is saved, because once there is a journal, whatever lies in the
    // backup folder is taken for something undo() has to put back. A backup folder that does not
    // exist is no error.
    std::error_code error;
    std::filesystem::remove_all(Entries::fileSystemPath(backupFolder()), error);
    if (error)
        return notApplied(FileFailure::of(FileFailure::Action::Empty, backupFolder(), error).pastClause() + u'.');
    // No game file has changed yet, so a failure here ends the update without an undo.
    if (const std::optional<FileFailure> unwritten = ApplyJournal::save(journalFile(), plan))
        return notApplied(unwritten->pastClause() + u'.');
    return std::nullopt;
}

std::optional<StagedApply::Result> StagedApply::moveIntoPlace(const Plan &plan, const Progress &progress,
                                                              int &steps) const
{
    // Folders come first because moveChange() makes parents only in the backup folder and expects
    // the target's parent to exist.
    for (const QString &folder : plan.folders) {
        if (stopsHere(steps))
            return stoppedForTesting;
        std::error_code error;
        std::filesystem::create_directory(Entries::fileSystemPath(path(folder)), error);
        // failed() is given the whole plan although little or nothing has moved; undo() finds out
        // from the disk what there is to put back.
        if (error)
            return failed(plan, FileFailure::of(FileFailure::Action::Create, folder, error));
        ++steps;
    }
    const QList<Change> changes = inOrder(plan.files, plan.removals);
    // Counts files and removals; the folders created above are left out of the progress.
    const int total = int(changes.size());
    if (progress)
        progress(0, total);
    for (int done = 0; done < total; ++done) {
        if (const std::optional<Result> ended = moveChange(plan, changes[done].file, changes[done].removal, steps))
            return ended;
        if (progress)
            progress(done + 1, total);
    }
    return std::nullopt;
}

// A file the game has is moved out before the new one moves in, so for a moment the target is
// missing while staged copy and backup both exist; undo() knows that state. The stop for testing
// is checked before each rename, so it can also fall between the two.
std::optional<StagedApply::Result> StagedApply::moveChange(const Plan &plan, const QString &file, bool removal,
                                                           int &steps) const
{
    const QString target = path(file);
    const auto action = removal ? FileFailure::Action::Remove : FileFailure::Action::Replace;
    // A new file skips this part and is left without a backup. A removal whose target has gone in
    // the meantime changes nothing and is no failure.
    if (Entries::exists(target)) {
        if (stopsHere(steps))
            return stoppedForTesting;
        std::optional<FileFailure> failure = makeParent(backupPath(file), action, file);
        if (!failure)
            failure = renamed(target, backupPath(file), action, file);
        if (failure)
            return failed(plan, *failure);
        ++steps;
    }
    if (!removal) {
        if (stopsHere(steps))
            return stoppedForTesting;
        if (const std::optional<FileFailure> failure = renamed(stagedPath(file), target, action, file))
            return failed(plan, *failure);
        ++steps;
    }
    return std::nullopt;
}

StagedApply::Result StagedApply::failed(const Plan &plan, const FileFailure &failure) const
{
    // Each result below names the file that made the update fail, even when the undoing then fails
    // at another one.
    const QString failedPath = shown(failure.path());
    if (const std::optional<FileFailure> notRestored = undo(plan)) {
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1, and undoing it failed at %2 (%3); the "
                u"updater will try again when it next starts."_s.arg(failure.pastClauseAside(),
                                                                     shown(notRestored->path()),
                                                                     notRestored->systemText()),
                failedPath};
    }
    // The files put back have to be on the disk before the journal goes; otherwise a power cut
    // could lose those renames with nothing left to repeat them from.
    if (const std::optional<FileFailure> unsynced = syncFolders(plan))
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1, and the files put back could not be "
                u"written to disk (%2); the updater will try again when it next starts."_s.arg(
                    failure.pastClauseAside(), unsynced->located()),
                failedPath};
    // The game is already restored here. At the next start recover() finds the staged copies back
    // and no backups, moves nothing, and tries again to remove the journal.
    if (const std::optional<FileFailure> kept = ApplyJournal::remove(journalFile())) {
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1. Every file was put back, but the "
                u"journal %2; the updater will finish undoing the update when it next starts."_s.arg(
                    failure.pastClause(), kept->pastClauseAside()),
                failedPath};
    }
    // The only end of this method that may say the version is unchanged: undone, synced and the
    // journal gone.
    return notApplied(failure.pastClause(), failedPath);
}

StagedApply::Result StagedApply::finish(const Plan &plan, const PlannedFiles &planned, int steps) const
{
    // The last point to stop: every move is done and only the journal is left, so recover() would
    // go on to check the files and complete the update.
    if (stopsHere(steps))
        return stoppedForTesting;
    // The moves said they were done; what counts is that the files are there.
    for (auto file = planned.cbegin(); file != planned.cend(); ++file) {
        // Goes through the planned files, not the plan's entries, so files that came in with a
        // whole folder are looked at one by one. One that is missing or has another size undoes
        // the whole update.
        const QFileInfo target(path(file.key()));
        if (!target.isFile() || target.size() != file.value())
            return failed(plan, FileFailure::damaged(FileFailure::Action::Replace, file.key(),
                                                     u"it was not in place after it was moved"_s));
    }
    // Not undone, since every file is in place. With no staged copy left, recover() checks the
    // contents and completes the update.
    if (const std::optional<FileFailure> kept = ApplyJournal::remove(journalFile())) {
        return {Outcome::JournalKept,
                u"The update's files are in place, but its journal %1; the updater will complete the "
                u"update when it next starts."_s.arg(kept->pastClauseAside()),
                shown(QFileInfo(journalFile()).fileName())};
    }
    return {Outcome::Applied, {}, {}};
}

StagedApply::RecoveryResult StagedApply::recover()
{
    if (!Entries::exists(journalFile()))
        return {};
    const ApplyJournal::Reading reading = ApplyJournal::read(journalFile());
    // Without a readable plan there is nothing to act on, so neither the files nor the journal are
    // touched.
    if (const QString *why = std::get_if<QString>(&reading)) {
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone because its "
                u"journal %1 %2."_s.arg(shown(journalFile()), *why)};
    }
    const auto &[plan, complete] = std::get<ApplyJournal::Journal>(reading);
    // Any staged copy that is left means the update stopped before its end. The contents are
    // checked only when none is left, because an unfinished update is undone whatever its files
    // hold.
    const bool everyFileMoved = complete && std::none_of(plan.files.begin(), plan.files.end(),
        [this](const QString &file) { return Entries::exists(stagedPath(file)); });
    // A file cut short by a power cut is in place but not whole: the update is undone instead.
    const QString damaged = everyFileMoved ? wrongContent(plan) : QString();
    // With a complete journal there are three ways on: no staged copy left and all files whole
    // completes the update; none left but a file planned with 20 bytes holding 10 undoes it and
    // names that file; a staged copy left undoes it without naming one.
    if (everyFileMoved && damaged.isEmpty())
        return completeInterrupted(plan);
    // An incomplete journal was cut short while being written, before any change.
    return complete ? undoInterrupted(plan, damaged) : settled(Recovery::Undone, {});
}

StagedApply::RecoveryResult StagedApply::completeInterrupted(const Plan &plan) const
{
    // The interrupted run may have ended before its own folder sync, so it is made up for here
    // before the journal goes. No file is moved.
    if (const std::optional<FileFailure> unsynced = syncFolders(plan))
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be completed yet because "
                u"its files could not be written to disk (%1); the updater will try again when "
                u"it next starts."_s.arg(unsynced->located())};
    return settled(Recovery::Completed,
                   u"The update that was interrupted last time had put all its files in place and is "
                   u"now complete."_s);
}

StagedApply::RecoveryResult StagedApply::undoInterrupted(const Plan &plan, const QString &damaged) const
{
    // Same order as in failed(): put back, sync, then remove the journal. An end before the last
    // step leaves the journal, and the next start repeats the undoing.
    if (const std::optional<FileFailure> notRestored = undo(plan)) {
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone yet because %1; the "
                u"updater will try again when it next starts."_s.arg(notRestored->pastClauseAside())};
    }
    if (const std::optional<FileFailure> unsynced = syncFolders(plan))
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone yet because the "
                u"files put back could not be written to disk (%1); the updater will try again "
                u"when it next starts."_s.arg(unsynced->located())};
    if (!damaged.isEmpty())
        return settled(Recovery::Undone,
                       u"The update that was interrupted last time had not put %1 on the disk whole, so "
                       u"it was undone; the installed version is unchanged."_s.arg(shown(damaged)));
    return settled(Recovery::Undone, {});
}

StagedApply::RecoveryResult StagedApply::settled(Recovery recovery, const QString &message) const
{
    // The files are settled by now, but with the journal still there the result is Unresolved
    // whatever was asked for, because the next start will go through the recovery again.
    if (const std::optional<FileFailure> kept = ApplyJournal::remove(journalFile()))
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be settled because its journal "
                u"%1; the updater will try again when it next starts."_s.arg(kept->pastClauseAside())};
    // The sentence used for an empty message speaks of an undone update, so a call with Completed
    // has to bring its own.
    if (!message.isEmpty())
        return {recovery, message};
    return {recovery, u"The update that was interrupted last time was undone; the installed version is "
                      u"unchanged."_s};
}
