#include "core/archive/StagedApply.h"

#include "core/fs/Durability.h"
#include "core/fs/FolderWalk.h"
#include "core/fs/NoReplaceRename.h"
#include "core/fs/SystemText.h"
#include "core/text/GamePath.h"
#include "core/trust/Sha256.h"

#include <QDir>
#include <QSet>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <filesystem>

using namespace Qt::StringLiterals;

namespace {

const QString gameFolder = u"varngame"_s;
const QString versionFile = u"varngame/version.txt"_s;
const QByteArray journalHeader = "varn-apply-journal 1";
const QByteArray journalEnd = "end";
const QByteArray folderLine = "folder ";
const QByteArray fileLine = "file ";
const QByteArray removeLine = "remove ";
const QByteArray contentLine = "content ";

// A staging or backup folder that could not be emptied, put aside: ".varn-backup.left1".
const QString putAsideMark = u".left"_s;
constexpr int maxPutAside = 9;

// Why a journal cannot be used, as the end of a sentence.
const QString unreadableJournal = u"could not be read"_s;

const QString notAppliedStart = u"The update could not be applied and the installed version is unchanged: "_s;

std::filesystem::path fileSystemPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// Anything at the path, a dangling link included.
bool entryExists(const QString &path)
{
    std::error_code error;
    return std::filesystem::symlink_status(fileSystemPath(path), error).type()
           != std::filesystem::file_type::not_found;
}

bool makeParent(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).path());
}

QString shown(const QString &relative)
{
    return QDir::toNativeSeparators(relative);
}

StagedApply::Result notApplied(const QString &reason, const QString &failedPath = {})
{
    return {StagedApply::Outcome::NotApplied, notAppliedStart + reason, failedPath};
}

// How apply() ends where stopAfterStepsForTesting() stops it.
const StagedApply::Result stoppedForTesting{StagedApply::Outcome::StoppedForTesting, {}, {}};

// What the staging folder's varngame holds, files in the order of moving: version.txt last.
struct Staged
{
    QStringList folders;
    QStringList files;
    QString oddEntry;   // relative path of something that is no plain file or folder
    QString unreadable; // why a staged folder could not be read
};

Staged staged(const QString &staging)
{
    Staged result;
    const QDir root(staging);
    const QFileInfo top(root.filePath(gameFolder));
    if (!top.isDir() || top.isSymbolicLink() || top.isJunction())
        return result;
    result.folders.append(gameFolder);
    const FolderWalk::Listing listing = FolderWalk::walk(top.filePath());
    if (!listing.complete()) {
        result.unreadable = listing.error;
        return result;
    }
    for (const FolderWalk::Entry &entry : listing.entries) {
        const QString relative = gameFolder + u'/' + entry.path;
        if (entry.kind == FolderWalk::Kind::Other) {
            result.oddEntry = relative;
            return result;
        }
        (entry.kind == FolderWalk::Kind::Folder ? result.folders : result.files).append(relative);
    }
    result.folders.sort();
    result.files.sort();
    if (result.files.removeOne(versionFile))
        result.files.append(versionFile);
    return result;
}

// Why the staged files are not the planned ones, or nothing when they are, sizes included.
std::optional<QString> unlikePlan(const QStringList &files, const QString &staging,
                                  const StagedApply::PlannedFiles &planned)
{
    for (const QString &file : files) {
        const auto size = planned.constFind(file);
        if (size == planned.cend())
            return u"%1 was not planned"_s.arg(shown(file));
        const qint64 found = QFileInfo(staging + u'/' + file).size();
        if (found != *size)
            return u"%1 has %2 bytes instead of %3"_s.arg(shown(file)).arg(found).arg(*size);
    }
    if (files.size() != planned.size()) {
        for (auto file = planned.cbegin(); file != planned.cend(); ++file) {
            if (!files.contains(file.key()))
                return u"%1 is missing"_s.arg(shown(file.key()));
        }
    }
    return std::nullopt;
}

// One change of an apply: a staged file moved into the game, or a game file removed.
struct Change
{
    QString file;
    bool removal = false;
};

// The changes in the order apply() makes them: the last file (version.txt) after the removals,
// so that its staged copy is gone only once everything is done.
QList<Change> inOrder(const QStringList &files, const QStringList &removals)
{
    QList<Change> changes;
    for (qsizetype i = 0; i + 1 < files.size(); ++i)
        changes.append({files[i], false});
    for (const QString &file : removals)
        changes.append({file, true});
    if (!files.isEmpty())
        changes.append({files.back(), false});
    return changes;
}

QByteArray encoded(const QString &relative)
{
    return QUrl::toPercentEncoding(relative, "/");
}

// A path the journal names, or why the journal is refused for it, as the end of a sentence.
struct JournalPath
{
    QString path;
    QString refused;
};

JournalPath journalPath(const QByteArray &encoded, bool isFolder)
{
    const QString path = QUrl::fromPercentEncoding(encoded);
    // A NUL cuts the path short where the system reads it; no control character is shown, as it
    // would break the line the message is read on.
    const auto control = std::find_if(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 0x20; });
    if (control != path.cend())
        return {{}, u"holds a path with the control character 0x%1"_s.arg(int(control->unicode()), 2, 16, QChar(u'0'))};
    switch (GamePath::problem(path, isFolder, GamePath::Steps::AsWritten)) {
    case GamePath::Problem::None:
        // The rule reads '\' as a separator, as Windows does; so must the moves, or on Linux
        // the path would name a file beside varngame.
        return {QString(path).replace(u'\\', u'/'), {}};
    case GamePath::Problem::OddStep:
        return {{}, u"holds a path with an empty or \".\" step: %1"_s.arg(path)};
    default:
        return {{}, u"holds a path outside the game folder: %1"_s.arg(path)};
    }
}

QString parentOf(const QString &path)
{
    return path.left(std::max<qsizetype>(path.lastIndexOf(u'/'), 0));
}

} // namespace

StagedApply::StagedApply(const QString &sourcemodsFolder)
    : m_sourcemods(sourcemodsFolder)
{
}

QString StagedApply::stagingFolder() const
{
    return m_sourcemods + u"/.varn-staging"_s;
}

QString StagedApply::backupFolder() const
{
    return m_sourcemods + u"/.varn-backup"_s;
}

QString StagedApply::journalFile() const
{
    return m_sourcemods + u"/.varn-apply.journal"_s;
}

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

QString StagedApply::prepareStaging() const
{
    if (entryExists(journalFile()))
        return u"an interrupted update has to be undone first"_s;
    for (const QString &folder : {stagingFolder(), backupFolder()}) {
        if (const QString left = removeOrPutAside(folder); !left.isEmpty())
            return left;
    }
    std::error_code error;
    std::filesystem::create_directories(fileSystemPath(stagingFolder()), error);
    if (error)
        return u"%1 cannot be written: %2"_s.arg(shown(stagingFolder()), systemText(error));
    return {};
}

QString StagedApply::removeOrPutAside(const QString &folder) const
{
    std::error_code error;
    std::filesystem::remove_all(fileSystemPath(folder), error);
    if (!error)
        return {};
    const QString unremoved = u"%1 could not be emptied: %2"_s.arg(shown(folder), systemText(error));
    // A file in it that cannot be deleted must not stop every update: the folder goes aside
    // whole, under a name of its own that cleanUp() tries again.
    for (int number = 1; number <= maxPutAside; ++number) {
        const QString aside = folder + putAsideMark + QString::number(number);
        if (!entryExists(aside))
            return renameNoReplace(folder, aside).isEmpty() ? QString() : unremoved;
    }
    return unremoved;
}

StagedApply::CleanUp StagedApply::cleanUp() const
{
    if (entryExists(journalFile()))
        return {false, {}};
    QStringList folders{stagingFolder(), backupFolder()};
    // Matched by hand: name filters with wildcards go through a regular expression, whose
    // thread-local JIT stack crashes the program on Windows when a thread that is no QThread
    // ends, as this one runs in.
    const QStringList entries = QDir(m_sourcemods).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.startsWith(u".varn-staging"_s + putAsideMark) || entry.startsWith(u".varn-backup"_s + putAsideMark))
            folders.append(m_sourcemods + u'/' + entry);
    }
    QStringList left;
    for (const QString &folder : folders) {
        std::error_code error;
        std::filesystem::remove_all(fileSystemPath(folder), error);
        if (error)
            left.append(u"The updater's working folder %1 could not be removed (%2); the updater will "
                        u"try again when it next starts."_s.arg(shown(folder), systemText(error)));
    }
    return {left.isEmpty(), left.join(u' ')};
}

QString StagedApply::writeJournal(const Plan &plan) const
{
    QByteArray text = journalHeader + '\n';
    for (const QString &folder : plan.folders)
        text += folderLine + encoded(folder) + '\n';
    for (const QString &file : plan.files)
        text += fileLine + encoded(file) + '\n';
    for (const QString &file : plan.removals)
        text += removeLine + encoded(file) + '\n';
    for (const Content &content : plan.contents) {
        text += contentLine + encoded(content.file) + ' ' + QByteArray::number(content.size);
        if (!content.sha256.isEmpty())
            text += ' ' + content.sha256.toHex();
        text += '\n';
    }
    text += journalEnd + '\n';
    // QSaveFile writes a temporary file, syncs it to disk and renames it: the journal is either
    // complete or missing.
    QSaveFile journal(journalFile());
    if (journal.open(QIODevice::WriteOnly) && journal.write(text) == text.size() && journal.commit())
        return {};
    return journal.errorString();
}

QString StagedApply::removeJournal() const
{
    QFile journal(journalFile());
    if (!journal.remove())
        return journal.errorString();
    // Should the removal not reach the disk, the journal comes back after a power cut and the
    // next start settles it again, checking the files: no harm, so a failed sync is not told.
    Durability::syncFolder(m_sourcemods);
    return {};
}

StagedApply::JournalReading StagedApply::readJournal() const
{
    QFile journal(journalFile());
    if (!journal.open(QIODevice::ReadOnly))
        return unreadableJournal;
    return parseJournal(journal.readAll());
}

StagedApply::JournalReading StagedApply::parseJournal(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.front() != journalHeader)
        return unreadableJournal;
    Journal journal;
    const struct
    {
        const QByteArray &start;
        QStringList &paths;
        bool isFolder;
    } kinds[] = {{folderLine, journal.plan.folders, true},
                 {fileLine, journal.plan.files, false},
                 {removeLine, journal.plan.removals, false}};
    for (qsizetype i = 1; i < lines.size() && !journal.complete; ++i) {
        const QByteArray &line = lines[i];
        const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                       [&](const auto &k) { return line.startsWith(k.start); });
        if (kind != std::end(kinds)) {
            // Recovery moves whatever the journal names, and cleanUp() deletes what it moved.
            const JournalPath path = journalPath(line.mid(kind->start.size()), kind->isFolder);
            if (!path.refused.isEmpty())
                return path.refused;
            kind->paths.append(path.path);
        } else if (line.startsWith(contentLine)) {
            // path size [sha256]
            const QList<QByteArray> fields = line.mid(contentLine.size()).split(' ');
            bool sized = false;
            const qint64 size = fields.value(1).toLongLong(&sized);
            const QByteArray sha256 = QByteArray::fromHex(fields.value(2));
            if (fields.size() < 2 || fields.size() > 3 || !sized || size < 0
                || (fields.size() == 3 && (sha256.size() != 32 || sha256.toHex() != fields[2])))
                return unreadableJournal;
            const JournalPath path = journalPath(fields[0], false);
            if (!path.refused.isEmpty())
                return path.refused;
            journal.plan.contents.append({path.path, size, sha256});
        } else if (line == journalEnd) {
            journal.complete = true;
        } else if (!line.isEmpty() || i != lines.size() - 1) {
            return unreadableJournal;
        }
    }
    return journal;
}

StagedApply::NotRestored StagedApply::undo(const Plan &plan) const
{
    NotRestored notRestored;
    const QList<Change> changes = inOrder(plan.files, plan.removals);
    for (auto change = changes.crbegin(); change != changes.crend(); ++change) {
        const QString target = path(change->file);
        const QString staged = stagedPath(change->file);
        const QString backup = backupPath(change->file);
        QString failure;
        if (!change->removal && !entryExists(staged) && entryExists(target))
            failure = makeParent(staged) ? renameNoReplace(target, staged)
                                         : u"its folder in the staging cannot be created"_s;
        if (failure.isEmpty() && entryExists(backup))
            failure = renameNoReplace(backup, target);
        if (!failure.isEmpty() && notRestored.file.isEmpty())
            notRestored = {change->file, failure};
    }
    // Only folders left empty go: whatever else came to be in them stays.
    for (auto folder = plan.folders.crbegin(); folder != plan.folders.crend(); ++folder)
        QDir().rmdir(path(*folder));
    return notRestored;
}

QString StagedApply::syncFolders(const Plan &plan) const
{
    // Both ends of every rename: the game's folders, the staging's and the backup's.
    QSet<QString> folders;
    for (const QString &folder : plan.folders)
        folders.insert(parentOf(path(folder)));
    for (const QString &file : plan.files + plan.removals)
        folders.unite({parentOf(path(file)), parentOf(stagedPath(file)), parentOf(backupPath(file))});
    QStringList sorted = folders.values();
    sorted.sort();
    for (const QString &folder : std::as_const(sorted)) {
        // A backup folder is made only for a file that is replaced or removed.
        if (!entryExists(folder))
            continue;
        if (const QString reason = Durability::syncFolder(folder); !reason.isEmpty())
            return u"%1: %2"_s.arg(shown(folder), reason);
    }
    return {};
}

QString StagedApply::wrongContent(const Plan &plan) const
{
    for (const Content &content : plan.contents) {
        QFile file(path(content.file));
        if (!QFileInfo(file).isFile() || file.size() != content.size)
            return content.file;
        if (content.sha256.isEmpty())
            continue;
        Sha256 digest;
        if (!file.open(QIODevice::ReadOnly) || !digest.addData(file) || digest.result() != content.sha256)
            return content.file;
    }
    return {};
}

std::optional<StagedApply::Result> StagedApply::refusedRemoval(const QString &removal,
                                                               const QStringList &stagedFiles) const
{
    if (GamePath::problem(removal, false, GamePath::Steps::AsWritten) != GamePath::Problem::None)
        return notApplied(u"the update would remove %1, which is no plain path to a file in varngame."_s.arg(removal),
                          removal);
    // On Windows these name the same file whatever the case.
    if (stagedFiles.contains(removal, Qt::CaseInsensitive))
        return notApplied(u"the update would both install and remove %1."_s.arg(shown(removal)), shown(removal));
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
    const Plan &plan = std::get<Plan>(planning);
    if (const std::optional<Result> unwritten = startJournal(plan))
        return *unwritten;
    int steps = 0;
    if (const std::optional<Result> ended = moveIntoPlace(plan, progress, steps))
        return *ended;
    if (const QString unsynced = syncFolders(plan); !unsynced.isEmpty())
        return failed(plan, {}, u"the moved files could not be written to disk"_s, unsynced);
    return finish(plan, planned, steps);
}

// Everything apply() refuses, it refuses here, before anything changes.
StagedApply::Planning StagedApply::planChanges(const PlannedFiles &planned, const QStringList &removals,
                                               const QHash<QString, QByteArray> &sha256s) const
{
    if (entryExists(journalFile()))
        return notApplied(u"an interrupted update has to be undone first."_s);
    const Staged content = staged(stagingFolder());
    if (!content.unreadable.isEmpty())
        return notApplied(u"the unpacked files cannot be listed: %1."_s.arg(content.unreadable));
    if (!content.oddEntry.isEmpty())
        return notApplied(u"the unpacked file %1 is not a plain file or folder."_s.arg(shown(content.oddEntry)),
                          shown(content.oddEntry));
    if (content.files.isEmpty())
        return notApplied(u"the unpacked package holds no files."_s);
    if (const std::optional<QString> unlike = unlikePlan(content.files, stagingFolder(), planned))
        return notApplied(u"the unpacked files are not those planned: %1."_s.arg(*unlike));
    Plan plan;
    if (const std::optional<Result> refused = planMoves(content.folders, content.files, plan))
        return *refused;
    for (const QString &given : removals) {
        // The rule reads '\' as a separator, as Windows does; so must the moves.
        const QString removal = QString(given).replace(u'\\', u'/');
        if (const std::optional<Result> refused = refusedRemoval(removal, content.files))
            return *refused;
        if (entryExists(path(removal)))
            plan.removals.append(removal);
    }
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
        if (inWholeFolder(folder))
            continue;
        if (entryExists(path(folder))) {
            if (!QFileInfo(path(folder)).isDir())
                return notApplied(u"%1 is a folder in the package and a file in the game."_s.arg(shown(folder)),
                                  shown(folder));
            continue;
        }
        // varngame itself is made, so that version.txt can still move in last.
        if (folder == gameFolder) {
            plan.folders.append(folder);
            continue;
        }
        wholeFolders.insert(folder);
        plan.files.append(folder);
    }
    for (const QString &file : stagedFiles) {
        if (inWholeFolder(file))
            continue;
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
    if (const QString reason = Durability::syncData(stagingFolder(), plan.files); !reason.isEmpty())
        return notApplied(u"the unpacked files could not be written to disk: %1"_s.arg(reason));
    std::error_code error;
    std::filesystem::remove_all(fileSystemPath(backupFolder()), error);
    if (error)
        return notApplied(u"%1 could not be emptied: %2."_s.arg(shown(backupFolder()), systemText(error)));
    if (const QString unwritten = writeJournal(plan); !unwritten.isEmpty())
        return notApplied(u"%1 could not be written: %2."_s.arg(shown(journalFile()), unwritten));
    if (const QString reason = Durability::syncFolder(m_sourcemods); !reason.isEmpty()) {
        QFile::remove(journalFile());
        return notApplied(u"%1 could not be written to disk: %2"_s.arg(shown(journalFile()), reason));
    }
    return std::nullopt;
}

std::optional<StagedApply::Result> StagedApply::moveIntoPlace(const Plan &plan, const Progress &progress,
                                                              int &steps) const
{
    for (const QString &folder : plan.folders) {
        if (stopsHere(steps))
            return stoppedForTesting;
        if (!QDir().mkdir(path(folder)))
            return failed(plan, folder, u"the folder %1 could not be created"_s.arg(shown(folder)), {});
        ++steps;
    }
    const QList<Change> changes = inOrder(plan.files, plan.removals);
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

std::optional<StagedApply::Result> StagedApply::moveChange(const Plan &plan, const QString &file, bool removal,
                                                           int &steps) const
{
    const QString target = path(file);
    const QString cause = (removal ? u"%1 could not be removed"_s : u"%1 could not be replaced"_s).arg(shown(file));
    if (entryExists(target)) {
        if (stopsHere(steps))
            return stoppedForTesting;
        if (!makeParent(backupPath(file)))
            return failed(plan, file, cause, u"its backup folder cannot be created"_s);
        if (const QString reason = renameNoReplace(target, backupPath(file)); !reason.isEmpty())
            return failed(plan, file, cause, reason);
        ++steps;
    }
    if (!removal) {
        if (stopsHere(steps))
            return stoppedForTesting;
        if (const QString reason = renameNoReplace(stagedPath(file), target); !reason.isEmpty())
            return failed(plan, file, cause, reason);
        ++steps;
    }
    return std::nullopt;
}

StagedApply::Result StagedApply::failed(const Plan &plan, const QString &relative, const QString &cause,
                                        const QString &reason) const
{
    const NotRestored notRestored = undo(plan);
    if (!notRestored.file.isEmpty()) {
        const QString failedMove = reason.isEmpty() ? cause : u"%1 (%2)"_s.arg(cause, reason);
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1, and undoing it failed at %2 (%3); the "
                u"updater will try again when it next starts."_s.arg(failedMove, shown(notRestored.file),
                                                                     notRestored.reason),
                shown(relative)};
    }
    if (const QString unsynced = syncFolders(plan); !unsynced.isEmpty())
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1, and the files put back could not be "
                u"written to disk (%2); the updater will try again when it next starts."_s.arg(cause, unsynced),
                shown(relative)};
    const QString why = reason.isEmpty() ? cause : cause + u": "_s + reason;
    if (const QString kept = removeJournal(); !kept.isEmpty()) {
        return {Outcome::UndoIncomplete,
                u"The update could not be applied because %1. Every file was put back, but the "
                u"journal %2 could not be removed (%3); the updater will finish undoing the "
                u"update when it next starts."_s.arg(why, shown(journalFile()), kept),
                shown(relative)};
    }
    return notApplied(reason.isEmpty() ? why + u'.' : why, shown(relative));
}

StagedApply::Result StagedApply::finish(const Plan &plan, const PlannedFiles &planned, int steps) const
{
    if (stopsHere(steps))
        return stoppedForTesting;
    // The moves said they were done; what counts is that the files are there.
    for (auto file = planned.cbegin(); file != planned.cend(); ++file) {
        const QFileInfo target(path(file.key()));
        if (!target.isFile() || target.size() != file.value())
            return failed(plan, file.key(), u"%1 was not in place after it was moved"_s.arg(shown(file.key())), {});
    }
    if (const QString kept = removeJournal(); !kept.isEmpty()) {
        return {Outcome::JournalKept,
                u"The update's files are in place, but its journal %1 could not be removed (%2); "
                u"the updater will complete the update when it next starts."_s.arg(shown(journalFile()), kept),
                shown(QFileInfo(journalFile()).fileName())};
    }
    return {Outcome::Applied, {}, {}};
}

StagedApply::RecoveryResult StagedApply::recover()
{
    if (!entryExists(journalFile()))
        return {};
    const JournalReading reading = readJournal();
    if (const QString *why = std::get_if<QString>(&reading)) {
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone because its "
                u"journal %1 %2."_s.arg(QDir::toNativeSeparators(journalFile()), *why)};
    }
    const auto &[plan, complete] = std::get<Journal>(reading);
    const bool everyFileMoved = complete && std::none_of(plan.files.begin(), plan.files.end(),
        [this](const QString &file) { return entryExists(stagedPath(file)); });
    const auto journalKept = [this](const QString &why) {
        return RecoveryResult{Recovery::Unresolved,
                              u"The update that was interrupted last time could not be settled because "
                              u"its journal %1 could not be removed (%2); the updater will try again "
                              u"when it next starts."_s.arg(shown(journalFile()), why)};
    };
    // A file cut short by a power cut is in place but not whole: the update is undone instead.
    const QString damaged = everyFileMoved ? wrongContent(plan) : QString();
    if (everyFileMoved && damaged.isEmpty()) {
        if (const QString unsynced = syncFolders(plan); !unsynced.isEmpty())
            return {Recovery::Unresolved,
                    u"The update that was interrupted last time could not be completed yet because "
                    u"its files could not be written to disk (%1); the updater will try again when "
                    u"it next starts."_s.arg(unsynced)};
        if (const QString kept = removeJournal(); !kept.isEmpty())
            return journalKept(kept);
        return {Recovery::Completed,
                u"The update that was interrupted last time had put all its files in place and is "
                u"now complete."_s};
    }
    // An incomplete journal was cut short while being written, before any change.
    const NotRestored notRestored = complete ? undo(plan) : NotRestored{};
    if (!notRestored.file.isEmpty()) {
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone yet because %1 "
                u"could not be restored (%2); the updater will try again when it next starts."_s
                    .arg(shown(notRestored.file), notRestored.reason)};
    }
    if (const QString unsynced = complete ? syncFolders(plan) : QString(); !unsynced.isEmpty())
        return {Recovery::Unresolved,
                u"The update that was interrupted last time could not be undone yet because the "
                u"files put back could not be written to disk (%1); the updater will try again "
                u"when it next starts."_s.arg(unsynced)};
    if (const QString kept = removeJournal(); !kept.isEmpty())
        return journalKept(kept);
    if (!damaged.isEmpty())
        return {Recovery::Undone,
                u"The update that was interrupted last time had not put %1 on the disk whole, so it "
                u"was undone; the installed version is unchanged."_s.arg(shown(damaged))};
    return {Recovery::Undone,
            u"The update that was interrupted last time was undone; the installed version is "
            u"unchanged."_s};
}
