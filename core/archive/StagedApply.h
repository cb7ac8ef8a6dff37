#pragma once

#include "core/archive/ApplyJournal.h"
#include "core/fs/FileFailure.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

// Puts an unpacked package in place without ever leaving the game half updated.
//
// 7-Zip unpacks the package into the staging folder <sourcemods>/.varn-staging, on the same file
// system as the game; apply() then moves the staged files under varngame one by one into
// <sourcemods>/varngame by renaming them (a folder the game lacks moves whole, as one entry,
// which has the states of a new file below), each replaced file first renamed into the backup
// folder <sourcemods>/.varn-backup, and renames each file the new version dropped into the
// backup folder too. The last staged file, varngame/version.txt, moves after every other change,
// so it never names a version whose files are not all there. Before the first change the journal
// <sourcemods>/.varn-apply.journal is written and synced to disk; it lists the folders to create,
// the files to move and the files to remove, so that an apply that fails, or a later recover()
// after a kill, can put every file back. It also records each staged file's size (and SHA-256
// where the caller knows it), so that recovery calls an update complete only over whole files.
// Each file is always in one of a few states that the
// disk tells apart (is the staged copy there, is a backup there), so the journal needs no line
// per move and a kill between a move and any record of it cannot mislead recovery:
//   untouched           staged copy present, no backup
//   old file backed up  staged copy present, backup present, target missing
//   new file in place   staged copy gone (backup present when a file was replaced)
// and for a file to remove:
//   untouched           target present, no backup
//   removed             target missing, backup present
// recover() finishes the update when every staged copy is gone (the last file, moved after the
// removals, is then new too) and undoes it otherwise.
// Undoing a file: a new file in place goes back to staging, then a backup goes back to the
// target; a removed file's backup goes back to the target. Undoing runs in reverse order, so the
// last staged file is back in staging before any removed file returns, and can be repeated after
// a kill in the middle of it.
// The journal's format is ApplyJournal's.
//
// Nothing is reported done before the disk holds it, so that a power cut loses nothing either:
// the staged files' data reaches the disk before the journal is written, the journal's entry
// before the first move, the folders' entries after the last move (and after an undo) before
// the journal goes, and the journal's removal before apply() returns.
// recover() acts on nothing but plain paths under varngame: a journal that names anything else is
// refused whole, as one that cannot be read.
//
// The file operations are thread-safe: apply(), recover() and cleanUp() may run off the GUI
// thread (one at a time); the progress callback is then called on that thread.
class StagedApply
{
public:
    enum class Outcome {
        Applied,         // the new version is in place; the journal is gone
        NotApplied,      // nothing was changed, or every change was undone: version unchanged
        UndoIncomplete,  // a move failed and undoing it failed too, or the journal could not be
                         // removed after it; the journal stays for recover()
        JournalKept,     // the new version is in place, but the journal could not be removed:
                         // recover() completes the update
        StoppedForTesting,
    };

    enum class Recovery {
        NothingToDo,  // no journal: no message
        Completed,    // every file had moved: the new version is complete
        Undone,       // the files were put back: the installed version is unchanged
        Unresolved,   // undoing failed or the journal cannot be read; it stays for the next start
    };

    struct Result
    {
        Outcome outcome = Outcome::NotApplied;
        QString message;     // one sentence for the user; empty when applied
        QString failedPath;  // the file or folder that failed (native separators; relative to the
                             // sourcemods folder where it is one of the game's)
    };

    struct RecoveryResult
    {
        Recovery recovery = Recovery::NothingToDo;
        QString message;     // one sentence for the memo; empty for NothingToDo
    };

    // (changes made so far, changes to make), counting each file moved in and each file
    // removed; called once with 0 before the first change
    using Progress = std::function<void(int done, int total)>;
    // The files the staging must hold ("varngame/...", '/' between names) and their sizes.
    using PlannedFiles = QHash<QString, qint64>;

    explicit StagedApply(const QString &sourcemodsFolder);

    QString stagingFolder() const;  // <sourcemods>/.varn-staging: 7-Zip's -o
    QString backupFolder() const;   // <sourcemods>/.varn-backup
    QString journalFile() const;    // <sourcemods>/.varn-apply.journal

    // Empties (or creates) the staging folder for 7-Zip, and removes an old backup folder; one
    // whose content cannot be deleted is put aside whole (".varn-backup.left1"), for cleanUp()
    // to try again, so that it stops no update. Nothing when done; else why not, as the end of a
    // sentence: a journal exists (recover() first), or a folder cannot be emptied nor put aside,
    // or written, with the system's reason.
    std::optional<QString> prepareStaging() const;

    // Moves the staged varngame into place and removes each of `removals` (files the new
    // version dropped, "varngame/..." relative to the sourcemods folder; one that is not there is
    // skipped). Refused before any change when a removal is no plain path to a file in varngame,
    // is a folder in the game or is also in the package, when a staged folder cannot be read, or
    // when the staging does not hold exactly the `planned` files with their sizes (what was
    // unpacked or written there). Applied only once every planned file is in place with its
    // size. A journal left from an earlier run must be recovered first; apply() refuses to
    // start beside one. `sha256s`: the SHA-256 of staged files ("varngame/...") where the caller
    // knows it, for recovery to check them by.
    Result apply(const PlannedFiles &planned, const QStringList &removals = {},
                 const Progress &progress = {}, const QHash<QString, QByteArray> &sha256s = {});

    // At program start: finishes or undoes an apply that was interrupted, reported in one
    // sentence. Leaves the staging and backup folders to cleanUp().
    RecoveryResult recover();

    // What cleanUp() did: true when all are gone; else `left` names each folder that stayed and
    // why, a sentence each, unless a journal keeps them (recover() tells of that).
    struct CleanUp
    {
        bool done = true;
        QString left;
        explicit operator bool() const { return done; }
    };

    // Removes the staging and backup folders, and those put aside, which may be large: worth
    // running off the GUI thread. Refuses while a journal exists, whose backups are still needed.
    CleanUp cleanUp() const;

    // Makes apply() return StoppedForTesting, as a kill would leave things, once `steps` changes
    // (folder creations and renames) are done; before removing the journal at the latest.
    void stopAfterStepsForTesting(int steps) { m_stopAfterSteps = steps; }

private:
    using Content = ApplyJournal::Content;
    using Plan = ApplyJournal::Plan;
    // What apply() will change, or why it changes nothing.
    using Planning = std::variant<Plan, Result>;

    QString path(const QString &relative) const;
    QString stagedPath(const QString &relative) const;
    QString backupPath(const QString &relative) const;
    // Why apply() refuses `removal` ('/' between names), or nothing.
    std::optional<Result> refusedRemoval(const QString &removal, const QStringList &stagedFiles) const;
    // Undoes every change of the plan; the first file that could not be put back, and why.
    std::optional<FileFailure> undo(const Plan &plan) const;
    // Puts on disk the entries of every folder the plan's moves change; the folder that failed.
    std::optional<FileFailure> syncFolders(const Plan &plan) const;
    // The first file of the plan's contents that its place in the game does not hold, or empty.
    QString wrongContent(const Plan &plan) const;

    // The steps of apply(), in order. Each returns how apply() ends when it ends it.
    Planning planChanges(const PlannedFiles &planned, const QStringList &removals,
                         const QHash<QString, QByteArray> &sha256s) const;
    std::optional<Result> startJournal(const Plan &plan) const;
    // `steps` counts the changes made, for stopAfterStepsForTesting().
    std::optional<Result> moveIntoPlace(const Plan &plan, const Progress &progress, int &steps) const;
    // Checks that every planned file is in place, then removes the journal.
    Result finish(const Plan &plan, const PlannedFiles &planned, int steps) const;

    // Adds to `plan` the folders to create and the entries to move, or refuses a package whose
    // folder is a file in the game or the other way round.
    std::optional<Result> planMoves(const QStringList &stagedFolders, const QStringList &stagedFiles,
                                    Plan &plan) const;
    // One change: the game's file, if there is one, into the backup folder, then, unless it is a
    // removal, the staged copy into its place.
    std::optional<Result> moveChange(const Plan &plan, const QString &file, bool removal, int &steps) const;
    // Undoes the plan after `failure`.
    Result failed(const Plan &plan, const FileFailure &failure) const;
    bool stopsHere(int steps) const { return m_stopAfterSteps >= 0 && steps >= m_stopAfterSteps; }

    // The ends of recover(): the update completed, or undone (`damaged`: the file that was not
    // whole, if any), and then the journal removed.
    RecoveryResult completeInterrupted(const Plan &plan) const;
    RecoveryResult undoInterrupted(const Plan &plan, const QString &damaged) const;
    // Removes the journal and ends with `recovery`, told by `message` (the plain undoing's when
    // empty), or tells that the journal stays.
    RecoveryResult settled(Recovery recovery, const QString &message) const;

    QString m_sourcemods;
    int m_stopAfterSteps = -1;
};
