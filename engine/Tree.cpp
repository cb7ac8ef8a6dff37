// Updating, verifying and repairing through the file store: only the chunks the game folder
// lacks are fetched, the files are put together beside the game and moved in through the journal.

#include "engine/UpdateEngine.h"

#include "core/archive/StagedApply.h"
#include "core/net/FreeSpace.h"
#include "core/store/Assembly.h"
#include "core/net/SourcePool.h"
#include "core/store/ChunkFetcher.h"
#include "core/store/FolderScan.h"
#include "core/store/Zstd.h"
#include "core/text/Counted.h"
#include "core/text/VersionOrder.h"
#include "core/trust/Sha256.h"
#include "core/Wait.h"
#include "engine/SourcesStatus.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// An index lists a file per line and a chunk per line: a few megabytes for a game of gigabytes.
constexpr qint64 largestIndex = 256 << 20;

// Exact below 1024 bytes, then one decimal in steps of 1024, whatever the user's locale: 1572864
// gives "1.5 MB".
QString bytesText(qint64 bytes)
{
    if (bytes < 1024)
        return counted(bytes, u"byte", u"bytes");
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QStringList shown(const QStringList &paths)
{
    QStringList native;
    for (const QString &path : paths)
        native.append(QDir::toNativeSeparators(path));
    return native;
}

// Unpacks and parses a compressed index. On failure it returns nothing and puts a clause without a
// full stop into `error`, for callers to build into a sentence. It touches nothing but its
// arguments, so it can run off the window's thread.
std::optional<TreeIndex> readIndex(const QByteArray &compressed, QString &error)
{
    const std::optional<qint64> size = Zstd::declaredSize(compressed);
    // Checked before unpacking, so that no more than 256 << 20 = 268435456 bytes are unpacked. A
    // frame that declares no size is refused as well.
    if (!size || *size > largestIndex) {
        error = u"the file index is no zstd frame of a known size below 256 MB"_s;
        return std::nullopt;
    }
    const std::optional<QByteArray> text = Zstd::decompress(compressed, *size);
    if (!text) {
        error = u"the file index cannot be unpacked"_s;
        return std::nullopt;
    }
    TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(*text);
    if (!parsed.index)
        error = u"the file index is refused: "_s + parsed.error;
    // The index is a member of `parsed`, which a plain return would copy; moving spares a copy of
    // a large list.
    return std::move(parsed.index);
}

} // namespace

QString VerifyReport::problem() const
{
    const qsizetype wrong = damaged.size() + missing.size();
    const QString what = missing.isEmpty() ? u"damaged"_s : damaged.isEmpty() ? u"missing"_s
                                                                            : u"damaged or missing"_s;
    return u"%1 of Varn %2 %3 %4"_s.arg(counted(wrong, u"file", u"files"), version,
                                        wrong == 1 ? u"is"_s : u"are"_s, what);
}

QString VerifyReport::them() const
{
    return damaged.size() + missing.size() == 1 ? u"it"_s : u"them"_s;
}

std::function<void(qint64, qint64)> UpdateEngine::percentProgress()
{
    // Called from the working threads for every file or chunk: the window hears of whole
    // percents only, not of thousands of steps.
    auto shown = std::make_shared<std::atomic_int>(-1);
    // Copies of this function share `shown`, so a percent is told once among them. It holds
    // `this`, so the engine must outlive the work that calls it.
    return [this, shown](qint64 done, qint64 total) {
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        if (shown->exchange(percent) != percent)
            QMetaObject::invokeMethod(this, [this, percent] { emit stepProgress(percent, 100); },
                                      Qt::QueuedConnection);
    };
}

QString UpdateEngine::gameFilesCacheFile() const
{
    // One per game folder: a cache of another folder's files would describe the wrong files.
    Sha256 folder;
    // The path is cleaned first, so "/games/mods" and "/games//mods/" share one cache. The first
    // 16 hex digits of the hash keep the name short and free of characters a file name cannot
    // have.
    folder.addData(QDir::cleanPath(m_gamePath).toUtf8());
    return m_appFolder + u"Game files "_s + QString::fromLatin1(folder.result().toHex().left(16))
           + u".cache"_s;
}

// One file for the updater's folder, not one per game folder. Readers must therefore compare its
// version with the installed one, as installedTreeIndex() does.
QString UpdateEngine::installedTreeFile() const
{
    return m_appFolder + u"Installed files.tree"_s;
}

bool UpdateEngine::treeLeadsTo(const ComponentUpdate &record) const
{
    if (!m_tree || m_gamePath.isEmpty())
        return false;
    // The tree must hold the newest version the rows lead to, and nothing older than what the
    // player has or asked for.
    QString newest = m_updates[Base].Version;
    for (const Component component : {Patch, Fix}) {
        if (VersionOrder::isBelow(newest, m_updates[component].Version))
            newest = m_updates[component].Version;
    }
    return m_tree->version == newest && !VersionOrder::isBelow(m_tree->version, record.Version)
           && !VersionOrder::isBelow(m_tree->version, m_installedVersion);
}

// Gets the index the manifest names, both parsed and as the compressed bytes that
// keepInstalledTree() stores. `m_tree` and `m_mirrors` must be set before. `compressed` is filled
// once size and hash match, so it can hold bytes even when reading them fails afterwards; go by
// the return value.
std::optional<TreeIndex> UpdateEngine::fetchTreeIndex(QByteArray &compressed, QString &error)
{
    SourcePool pool(*m_mirrors, m_tree->index, {3, m_retryPauses});
    QList<std::pair<int, FetchFailure>> failures;
    const std::optional<QByteArray> fetched = fetchSmallFile(
        pool, m_tree->size, [&](const QByteArray &body, const QString &) {
            Sha256 digest;
            digest.addData(body);
            // Compared for each answer inside the check, so a damaged copy counts as that place's
            // failure and not yet as the end of the fetch.
            if (body.size() != m_tree->size || digest.result() != m_tree->sha256)
                throw FetchFailure::damaged(u"sent a damaged file index"_s,
                                            u"the file index is not the one the update information names"_s);
        }, failures);
    if (!fetched) {
        // Relies on at least one failure being recorded whenever nothing was fetched, as
        // constLast() needs an entry.
        const FetchFailure &last = failures.constLast().second;
        // The message of a damaged answer is already a clause about the index; other messages need
        // to be told what they are about.
        error = last.kind() == FetchFailure::Kind::Damaged
                    ? last.message()
                    : u"the file index could not be fetched: "_s + last.message();
        return std::nullopt;
    }
    compressed = *fetched;
    error.clear();
    // Unpacking and reading megabytes of index is no work for the window's thread.
    std::optional<TreeIndex> index;
    waitOffThread([&] { index = readIndex(compressed, error); });
    // The version inside must agree with the manifest's, because a kept index is later recognised
    // by that version alone.
    if (index && index->version != m_tree->version) {
        error = u"the file index holds version %1, not %2"_s.arg(index->version, m_tree->version);
        return std::nullopt;
    }
    return index;
}

void UpdateEngine::keepInstalledTree(const QByteArray &compressed) const
{
    // Whole or not at all: without it, verify fetches the index again while the manifest names it.
    QSaveFile keep(installedTreeFile());
    // Without commit(), QSaveFile drops what was written and leaves an earlier index in place.
    if (keep.open(QIODevice::WriteOnly) && keep.write(compressed) == compressed.size())
        keep.commit();
}

// Finds the file list of the installed version, for verify() and repair(). The kept copy comes
// first, since it needs no connection; then the manifest's tree, if it is of the same version.
// When neither fits, `error` holds a full sentence. Call freshMirrors() before, as the second way
// downloads.
std::optional<TreeIndex> UpdateEngine::installedTreeIndex(QString &error)
{
    if (m_installedVersion.isEmpty()) {
        error = u"No version of Varn is installed in this folder."_s;
        return std::nullopt;
    }
    std::optional<TreeIndex> kept;
    waitOffThread([&] {
        QFile file(installedTreeFile());
        // Why the kept file could not be read is dropped on purpose: a bad copy counts as none,
        // and the search goes on with the manifest's tree.
        QString unreadable;
        if (file.open(QIODevice::ReadOnly))
            kept = readIndex(file.readAll(), unreadable);
    });
    // A kept index of 1.1 says nothing about an installed 1.2, whose changed files would all look
    // damaged.
    if (kept && kept->version == m_installedVersion)
        return kept;
    if (m_tree && m_tree->version == m_installedVersion) {
        QByteArray compressed;
        QString why;
        std::optional<TreeIndex> index = fetchTreeIndex(compressed, why);
        if (!index) {
            error = u"The files cannot be checked: %1."_s.arg(why);
            return std::nullopt;
        }
        // Kept now, so that the next check works even after the manifest has moved on to a newer
        // version.
        keepInstalledTree(compressed);
        return index;
    }
    error = m_tree ? u"The files of version %1 cannot be checked: the update information lists "
                     u"the files of version %2 only."_s.arg(m_installedVersion, m_tree->version)
                   : u"The files of version %1 cannot be checked: the update information lists "
                     u"no files."_s.arg(m_installedVersion);
    return std::nullopt;
}

// Lists what the game folder holds, as the local side for planSync(). Nothing is returned when the
// scan fails, with the reason in `error`. The work runs off the window's thread, while the signals
// and notes are sent from the calling one.
std::optional<TreeIndex> UpdateEngine::scanGameFolder(const TreeIndex &index, QString &error)
{
    emit status(u"Checking the installed files..."_s);
    std::optional<TreeIndex> found;
    QStringList leftUnread;
    waitOffThread([&] {
        const TreeIndex cache = FolderScan::loadCache(gameFilesCacheFile());
        // The cache of the last scan goes in and, if this scan succeeds, the new result replaces
        // it. A failed scan leaves the old cache as it was.
        found = FolderScan::scan(m_gamePath, index, cache, error, leftUnread, percentProgress());
        if (found)
            FolderScan::saveCache(gameFilesCacheFile(), *found);
    });
    emit stepEnd();
    // Files or folders that could not be read but do not matter to the index are no failure; they
    // are told beside the result.
    for (const QString &unread : std::as_const(leftUnread))
        tellBesides(u"%1; it holds none of Varn's files and is left as it is."_s.arg(unread));
    return found;
}

// Compares the installed files with their index and changes none of them. `compared` stays false
// on each early return, so that empty lists are not taken for an intact game.
VerifyReport UpdateEngine::verify()
{
    // Needed before installedTreeIndex(), which may download through these mirrors.
    freshMirrors();
    VerifyReport report;
    const std::optional<TreeIndex> index = installedTreeIndex(report.error);
    if (!index)
        return report;
    QString unread;
    const std::optional<TreeIndex> local = scanGameFolder(*index, unread);
    if (!local) {
        report.error = u"The files cannot be checked: %1."_s.arg(unread);
        return report;
    }
    SyncPlan plan;
    // No cached chunks are passed, because only the three lists of the plan are used here and
    // nothing is fetched.
    waitOffThread([&] { plan = planSync(*index, *local, {}, SyncMode::Repair); });
    report.compared = true;
    report.version = index->version;
    report.damaged = shown(plan.damaged);
    report.missing = shown(plan.missing);
    report.extra = shown(plan.extra);
    return report;
}

InstallReport UpdateEngine::repair()
{
    // A cancel left from an earlier job would otherwise make fetchChunks() report this one as
    // canceled.
    m_cancelRequested = false;
    freshMirrors();
    useInstallationTimeouts();
    QString error;
    const std::optional<TreeIndex> index = installedTreeIndex(error);
    if (!index)
        return {InstallReport::Result::Failed, error};
    // The index may come from the kept copy without any tree in the manifest, but the chunks are
    // fetched from the tree's store.
    if (!m_tree)
        return {InstallReport::Result::Failed,
                u"The update information names no file store to repair the files from."_s};
    InstallReport report;
    // For StoreFailed the detail is the bare failure message. A repair has no other way to go on,
    // so it is made a sentence for the player here.
    if (sync(*index, SyncMode::Repair, report) == SyncEnd::StoreFailed)
        report.detail = u"The files were not repaired: "_s + report.detail;
    // Set last, because sync() and its steps replace the whole report and would wipe it.
    report.served = m_mirrors->sources();
    return report;
}

// Updates through the file store. Nothing returned means the store could not serve, with the
// reason in `whyNot`, and the game files are unchanged, so the caller can choose another way. A
// report means the matter is settled, whether installed, canceled or refused. Unlike repair(), it
// neither renews the mirrors nor resets the cancel flag, so both must be done before.
std::optional<InstallReport> UpdateEngine::installTree(QString &whyNot)
{
    useInstallationTimeouts();
    // Asked before any download, to spare fetching what could not be installed; applyChanges()
    // asks again.
    if (const QString inUse = gameFilesInUse(); !inUse.isEmpty())
        return InstallReport{InstallReport::Result::FilesInUse, inUse};
    emit status(u"Reading the file index..."_s);
    QByteArray compressed;
    const std::optional<TreeIndex> index = fetchTreeIndex(compressed, whyNot);
    if (!index)
        return std::nullopt;
    InstallReport report;
    // Only Done goes on to keep the index: after a stop the folder does not hold this version, and
    // the index would describe files that are not there.
    switch (sync(*index, SyncMode::Update, report)) {
    case SyncEnd::StoreFailed:
        whyNot = report.detail;
        return std::nullopt;
    case SyncEnd::Stopped:
        return report;
    case SyncEnd::Done:
        break;
    }
    // Kept for verify and repair, which compare with the installed version's files.
    keepInstalledTree(compressed);
    return report;
}

// Ends a step with a final report. The report is replaced whole, so requests or notes gathered
// before are lost.
UpdateEngine::SyncEnd UpdateEngine::stopSync(InstallReport &report, InstallReport::Result result,
                                             const QString &detail)
{
    report = {result, detail};
    return SyncEnd::Stopped;
}

// Brings the game folder to the state of `index` in fixed steps: prepare, plan, fetch, apply,
// remember. Each step but the last returns Done to go on; any other end is handed up at once with
// `report` filled. The game's own files are changed in the apply step, apart from what settling an
// old journal does in the first.
UpdateEngine::SyncEnd UpdateEngine::sync(const TreeIndex &index, SyncMode mode, InstallReport &report)
{
    StagedApply staged(m_gamePath);
    if (const SyncEnd prepared = prepareSync(staged, report); prepared != SyncEnd::Done)
        return prepared;
    // Set up only after the preparation succeeded, so a refused start leaves the working folders
    // alone. `assembly` is declared later and so is destroyed before this runs, which ends its use
    // of the staging folder first.
    const auto cleanUp = qScopeGuard([&] { cleanUpWorkingFolders(staged); });
    const ChunkCache cache(m_appFolder + u"Chunks"_s);
    SyncPlan plan;
    if (const SyncEnd planned = planChanges(index, mode, cache, plan, report); planned != SyncEnd::Done)
        return planned;
    // Everything is in place already, so chunks left from an earlier run are of no use. Done still
    // counts as installed, which lets installTree() keep the index.
    if (plan.toWrite.isEmpty() && plan.toRemove.isEmpty()) {
        cache.clear();
        report = {InstallReport::Result::Installed, {}};
        return SyncEnd::Done;
    }
    // The files are written into staging as their chunks arrive.
    Assembly assembly(plan, m_gamePath, staged.stagingFolder(), cache);
    if (const SyncEnd fetched = fetchChunks(plan, cache, assembly, report); fetched != SyncEnd::Done)
        return fetched;
    if (const SyncEnd applied = applyChanges(plan, assembly, cache, staged, report); applied != SyncEnd::Done)
        return applied;
    rememberWrittenFiles(plan);
    // Saved across the next assignment, which resets the count to 0.
    const int requests = report.requests;
    report = {InstallReport::Result::Installed, {},
              u"Only what changed was fetched: %1 in %2 (%3 %4 already here)."_s.arg(
                  bytesText(plan.fetchBytes), counted(requests, u"request", u"requests"),
                  bytesText(plan.alreadyHere), plan.alreadyHere == 1 ? u"was"_s : u"were"_s)};
    report.requests = requests;
    return SyncEnd::Done;
}

UpdateEngine::SyncEnd UpdateEngine::prepareSync(StagedApply &staged, InstallReport &report)
{
    QString recovered;
    QString unprepared;
    waitOffThread([&] {
        // A journal left by an installation stopped in the middle is settled first.
        recovered = staged.recover().message;
        // Must follow recover(): staging prepared first could disturb what an unsettled journal
        // still refers to.
        unprepared = staged.prepareStaging();
    });
    if (unprepared.isEmpty())
        return SyncEnd::Done;
    // A message from the recovery does not stop the update by itself. If staging then fails, it is
    // told instead of the general sentence, as the nearer cause.
    return stopSync(report, InstallReport::Result::Refused,
                recovered.isEmpty() ? u"The update was not installed: %1."_s.arg(unprepared) : recovered);
}

// Compares the folder with the index and checks the free space, all before the first byte is
// downloaded. `plan` is complete only when Done is returned.
UpdateEngine::SyncEnd UpdateEngine::planChanges(const TreeIndex &index, SyncMode mode,
                                                const ChunkCache &cache, SyncPlan &plan,
                                                InstallReport &report)
{
    QString unread;
    const std::optional<TreeIndex> local = scanGameFolder(index, unread);
    if (!local)
        return stopSync(report, InstallReport::Result::Failed,
                        u"The game folder could not be read, so nothing was changed: %1."_s.arg(unread));
    // Chunks already in the cache, such as those of an interrupted run, are given to the plan so
    // that they need not be fetched again.
    waitOffThread([&] { plan = planSync(index, *local, cache.checkedChunks(), mode); });
    // The staging and the chunk cache fill the same free space where one file system holds both.
    const QString appFolder = QDir::cleanPath(m_appFolder);
    QList<std::pair<QString, qint64>> needs{{m_gamePath, plan.writeBytes}, {appFolder, plan.cacheBytes}};
    // Two separate checks would each count the same free space: with 3 GB to write, 1 GB to cache
    // and 3.5 GB free, both would pass although 4 GB are needed.
    if (FreeSpace::sameFileSystem(m_gamePath, appFolder))
        needs = {{m_gamePath, plan.writeBytes + plan.cacheBytes}};
    for (const auto &[folder, needed] : needs) {
        if (const QString shortage = FreeSpace::check(folder, needed); !shortage.isEmpty())
            return stopSync(report, InstallReport::Result::Refused, shortage);
    }
    return SyncEnd::Done;
}

// Downloads the chunks the plan lacks while `assembly` already writes files from them. The way it
// fails matters: Stopped ends the installation, StoreFailed lets installTree() return nothing so
// that another way can be tried.
UpdateEngine::SyncEnd UpdateEngine::fetchChunks(const SyncPlan &plan, const ChunkCache &cache,
                                                Assembly &assembly, InstallReport &report)
{
    const QString step = u"Downloading %1 (%2 already here)..."_s.arg(bytesText(plan.fetchBytes),
                                                                      bytesText(plan.alreadyHere));
    emit status(step);
    SourcesStatus shown(*m_mirrors, m_tree->store, step);
    connect(&shown, &SourcesStatus::status, this, &UpdateEngine::sourcesStatus);
    ChunkFetcher fetcher(m_tree->store, cache);
    connect(&fetcher, &ChunkFetcher::received, &shown, &SourcesStatus::received);
    connect(&fetcher, &ChunkFetcher::silent, &shown, &SourcesStatus::silent);
    connect(&fetcher, &ChunkFetcher::silent, this, &UpdateEngine::silent);
    // Hands new chunks to the assembly as they are stored, so files are written during the
    // download. The assembly belongs to sync() and outlives the fetcher.
    connect(&fetcher, &ChunkFetcher::stored, &fetcher,
            [&assembly](const QList<QByteArray> &hashes) { assembly.arrived(hashes); });
    // The fetcher has a limit of its own, so the one set on the HTTP client for this installation
    // must be copied over.
    fetcher.ReadTimeout = m_http.ReadTimeout;
    fetcher.setMirrors(m_mirrors);
    fetcher.shareConnections(&m_http.network());
    // The size is known from the plan, so the front end gets the total before anything arrives.
    m_transferSize = plan.fetchBytes;
    emit transferBegin(plan.fetchBytes);
    connect(&fetcher, &ChunkFetcher::received, this, &UpdateEngine::transferProgress);
    std::optional<FetchFailure> failure;
    // As the current operation the fetch can be ended by cancel(). No failure returned means that
    // it succeeded.
    whileCurrent(fetcher, [&] { failure = fetcher.fetch(plan.toFetch, plan.packsToFetch); });
    report.requests = fetcher.requests();
    m_transferSize = -1;
    emit transferEnd();
    using Kind = FetchFailure::Kind;
    // The flag is tested beside the failure, so a cancel counts even if the last chunk had just
    // arrived. Quitting reports the same result but leaves the cached chunks, which the next plan
    // can use.
    if (m_cancelRequested || (failure && (failure->kind() == Kind::Cancelled || failure->kind() == Kind::Quitting))) {
        // Cancel means the player gives the update up: what was fetched goes.
        if (m_cancelRequested)
            waitOffThread([&] { cache.clear(); });
        return stopSync(report, InstallReport::Result::Canceled, u"The download was canceled."_s);
    }
    // A failure on this computer, unlike one of the store, ends the installation here instead of
    // sending the caller to another source.
    if (failure && failure->kind() == Kind::Local)
        return stopSync(report, InstallReport::Result::Failed, u"The download failed: "_s + failure->message());
    if (failure) {
        report = {InstallReport::Result::Failed, failure->message()};
        return SyncEnd::StoreFailed;
    }
    return SyncEnd::Done;
}

// Completes the staged files and moves them into the game folder. The chunks are cleared after the
// check for files in use: if the game is running, they stay in the cache and a later try can use
// them.
UpdateEngine::SyncEnd UpdateEngine::applyChanges(const SyncPlan &plan, Assembly &assembly,
                                                 const ChunkCache &cache, StagedApply &staged,
                                                 InstallReport &report)
{
    emit status(u"Installing Update..."_s);
    QString unassembled;
    // Waits for the files still being put together; an empty text means that all are staged.
    waitOffThread([&] { unassembled = assembly.finish(percentProgress()); });
    if (!unassembled.isEmpty())
        return stopSync(report, InstallReport::Result::Failed,
                    u"The files could not be put together: "_s + unassembled + u'.');
    // Once more: the game may have been started during the download. Only now that the files are
    // put together: until then the updater itself reads the game's files for the chunks they
    // hold, and on Windows a file it holds open is a file in use.
    if (const QString inUse = gameFilesInUse(); !inUse.isEmpty())
        return stopSync(report, InstallReport::Result::FilesInUse, inUse);
    // Every file is staged: the chunks are of no more use. Deleted now, before the apply puts the
    // staged files on the disk, the disk is spared writing them first.
    waitOffThread([&] { cache.clear(); });
    // The hashes are known from the index: recovery checks by them that a power cut left no
    // file cut short.
    StagedApply::PlannedFiles planned;
    // Filled with the same paths as `planned`, so each staged file has both a size and a hash to
    // be checked by.
    QHash<QString, QByteArray> sha256s;
    for (const TreeFile &file : plan.toWrite) {
        planned.insert(file.path, file.size);
        sha256s.insert(file.path, file.sha256);
    }
    StagedApply::Result applied;
    waitOffThread([&] { applied = staged.apply(planned, plan.toRemove, percentProgress(), sha256s); });
    emit stepEnd();
    // Any other outcome carries its own message for the player, which is passed on as it stands.
    if (applied.outcome != StagedApply::Outcome::Applied)
        return stopSync(report, InstallReport::Result::Refused, applied.message);
    return SyncEnd::Done;
}

// Brings the scan cache up to date after an apply, using the hashes the index gives. Call it only
// once the files are in the game folder, since their times are read from there.
void UpdateEngine::rememberWrittenFiles(const SyncPlan &plan)
{
    // The written files are known: the next scan need not read them again.
    waitOffThread([&] {
        TreeIndex files = FolderScan::loadCache(gameFilesCacheFile());
        // Maps a path to its place in the list, so that replacing thousands of entries does not
        // search the list for each.
        QHash<QString, qsizetype> position;
        for (qsizetype i = 0; i < files.files.size(); ++i)
            position.insert(files.files[i].path, i);
        for (TreeFile written : plan.toWrite) {
            // The time must be that of the file on this disk, which the index cannot know; hash
            // and size are taken over from the plan.
            written.modified = QFileInfo(m_gamePath + u'/' + written.path)
                                   .lastModified().toMSecsSinceEpoch();
            if (const auto at = position.constFind(written.path); at != position.cend())
                files.files[*at] = written;
            else
                files.files.append(written);
        }
        // Done after the replacing, because removing entries shifts those behind them and would
        // make the stored positions wrong.
        files.files.removeIf([&](const TreeFile &file) { return plan.toRemove.contains(file.path); });
        FolderScan::saveCache(gameFilesCacheFile(), files);
    });
}
