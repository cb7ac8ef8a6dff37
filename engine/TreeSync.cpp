// Updating, verifying and repairing through the file store: only the chunks the game folder
// lacks are fetched, the files are put together beside the game and moved in through the journal.

#include "engine/TreeSync.h"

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
#include "engine/ApplyStep.h"
#include "engine/Session.h"
#include "engine/SmallFiles.h"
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

// From 1024 bytes on, the size has one decimal in steps of 1024, so 1536 gives "1.5 kB". The C
// locale keeps the decimal point the same whatever the player's regional settings are.
QString bytesText(qint64 bytes)
{
    if (bytes < 1024)
        return counted(bytes, u"byte", u"bytes");
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// For the report only: the plan keeps its forward slashes, which the paths joined to the game
// folder use.
QStringList shown(const QStringList &paths)
{
    QStringList native;
    for (const QString &path : paths)
        native.append(QDir::toNativeSeparators(path));
    return native;
}

// Every return without an index leaves the reason in error, worded without a capital or full stop
// because callers put it inside a longer sentence.
std::optional<TreeIndex> readIndex(const QByteArray &compressed, QString &error)
{
    // The size the frame declares is tested before anything is unpacked, so a small download that
    // claims gigabytes is refused before memory is spent on it.
    const std::optional<qint64> size = Zstd::declaredSize(compressed);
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
    // A member of a local is not moved on return by itself, hence the explicit move. After a
    // refused parse this hands back the empty optional.
    return std::move(parsed.index);
}

} // namespace

QString TreeSync::gameFilesCacheFile() const
{
    // One per game folder: a cache of another folder's files would describe the wrong files.
    Sha256 folder;
    // The cleaned path is hashed, so a trailing or doubled slash still leads to the same cache.
    // Sixteen hex digits are 64 bits of the hash, enough to keep a player's few folders apart.
    folder.addData(QDir::cleanPath(m_session.gamePath).toUtf8());
    return m_session.appFolder + u"Game files "_s + QString::fromLatin1(folder.result().toHex().left(16))
           + u".cache"_s;
}

// There is one such file for all game folders, so what it holds may belong to another version.
// installedTreeIndex therefore compares its version before using it.
QString TreeSync::installedTreeFile() const
{
    return m_session.appFolder + u"Installed files.tree"_s;
}

// With base 1.0, patch 1.2 and fix 1.1 the newest is 1.2, so only a tree of version 1.2 will do,
// and not even that one if the record or the installed game is at 1.3.
bool TreeSync::leadsTo(const ComponentUpdate &record) const
{
    if (!m_session.tree || m_session.gamePath.isEmpty())
        return false;
    // The tree must hold the newest version the rows lead to, and nothing older than what the
    // player has or asked for.
    QString newest = m_session.updates[Base].Version;
    for (const Component component : {Patch, Fix}) {
        if (VersionOrder::isBelow(newest, m_session.updates[component].Version))
            newest = m_session.updates[component].Version;
    }
    // The first test compares the version texts exactly, while the other two go by version order
    // and let an equal version pass.
    return m_session.tree->version == newest && !VersionOrder::isBelow(m_session.tree->version, record.Version)
           && !VersionOrder::isBelow(m_session.tree->version, m_session.installedVersion);
}

// Needs m_session.tree to be set. The caller gets the parsed index and, in compressed, the bytes
// as they were fetched, ready for keepInstalledTree. Those bytes are also filled in when unpacking
// fails afterwards, so they count only if an index is returned.
std::optional<TreeIndex> TreeSync::fetchTreeIndex(QByteArray &compressed, QString &error)
{
    SourcePool pool(*m_session.mirrors, m_session.tree->index, {3, m_session.retryPauses});
    QList<std::pair<int, FetchFailure>> failures;
    const std::optional<QByteArray> fetched = SmallFiles(m_session).fetch(
        pool, m_session.tree->size, FetchRequest::Caching::Shared, [&](const QByteArray &body, const QString &) {
            // The size is compared first, so a body of the wrong length is refused without being
            // hashed.
            if (body.size() != m_session.tree->size || !Sha256::matches(body, m_session.tree->sha256))
                throw FetchFailure::damaged(u"sent a damaged file index"_s,
                                            u"the file index is not the one the update information names"_s);
        }, failures);
    if (!fetched) {
        // Counts on a fetch without a result having recorded at least one failure, as constLast
        // needs a list that is not empty.
        const FetchFailure &last = failures.constLast().second;
        // The message for a damaged body already names the file index and stands alone; the others
        // speak of the transfer only and need the words in front.
        error = last.kind() == FetchFailure::Kind::Damaged
                    ? last.message()
                    : u"the file index could not be fetched: "_s + last.message();
        return std::nullopt;
    }
    compressed = *fetched;
    error.clear();
    // Unpacking and reading megabytes of index is no work for the window's thread.
    std::optional<TreeIndex> index;
    // The lambda works on these locals by reference and index is read right below, so this must
    // not return before the work is done.
    waitOffThread([&] { index = readIndex(compressed, error); });
    // A matching hash shows that these are the bytes the update information names, not that the
    // version written inside them is the one it promises.
    if (index && index->version != m_session.tree->version) {
        error = u"the file index holds version %1, not %2"_s.arg(index->version, m_session.tree->version);
        return std::nullopt;
    }
    return index;
}

void TreeSync::keepInstalledTree(const QByteArray &compressed) const
{
    // Whole or not at all: without it, verify fetches the index again while the manifest names it.
    QSaveFile keep(installedTreeFile());
    // A failed or short write never reaches commit, so the earlier file stays as it was. Its
    // version then differs from the installed one, and installedTreeIndex passes over it.
    if (keep.open(QIODevice::WriteOnly) && keep.write(compressed) == compressed.size())
        keep.commit();
}

// Prefers the kept copy, which needs no network, and fetches only if the update information names
// the installed version. With 1.1 installed, 1.0 kept and 1.2 offered, neither fits and the caller
// gets the error.
std::optional<TreeIndex> TreeSync::installedTreeIndex(QString &error)
{
    if (m_session.installedVersion.isEmpty()) {
        error = u"No version of Varn is installed in this folder."_s;
        return std::nullopt;
    }
    std::optional<TreeIndex> kept;
    waitOffThread([&] {
        QFile file(installedTreeFile());
        // The reason is dropped on purpose: a kept copy that cannot be read counts as none, and
        // the fetch below takes its place.
        QString unreadable;
        if (file.open(QIODevice::ReadOnly))
            kept = readIndex(file.readAll(), unreadable);
    });
    if (kept && kept->version == m_session.installedVersion)
        return kept;
    if (m_session.tree && m_session.tree->version == m_session.installedVersion) {
        QByteArray compressed;
        QString why;
        std::optional<TreeIndex> index = fetchTreeIndex(compressed, why);
        if (!index) {
            error = u"The files cannot be checked: %1."_s.arg(why);
            return std::nullopt;
        }
        // Stored at once, so that the next check of this version finds it here.
        keepInstalledTree(compressed);
        return index;
    }
    error = m_session.tree ? u"The files of version %1 cannot be checked: the update information lists "
                     u"the files of version %2 only."_s.arg(m_session.installedVersion, m_session.tree->version)
                   : u"The files of version %1 cannot be checked: the update information lists "
                     u"no files."_s.arg(m_session.installedVersion);
    return std::nullopt;
}

// Callers must test the returned index. Files listed in leftUnread do not fail the scan; the
// player is merely told of them.
std::optional<TreeIndex> TreeSync::scanGameFolder(const TreeIndex &index, QString &error)
{
    emit m_session.events.status(u"Checking the installed files..."_s);
    FolderScan::Scan found;
    waitOffThread([&] {
        const TreeIndex cache = FolderScan::loadCache(gameFilesCacheFile());
        found = FolderScan::scan(m_session.gamePath, index, cache, m_session.percentProgress());
        // Saved only after a scan that gave an index, so a failed one leaves the earlier cache in
        // place.
        if (found.index)
            FolderScan::saveCache(gameFilesCacheFile(), *found.index);
    });
    emit m_session.events.stepEnd();
    for (const FileFailure &unread : std::as_const(found.leftUnread))
        m_session.tellBesides(u"%1; it holds none of Varn's files and is left as it is."_s.arg(unread.clause()));
    if (found.failure)
        error = found.failure->clause();
    return found.index;
}

// Changes no game file: the plan is made only for its lists of paths. The compared flag is set
// once the plan exists, so a report that ends early carries an error and no comparison.
VerifyReport TreeSync::verify()
{
    m_session.freshMirrors();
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
    // No cached chunks are passed, since nothing is fetched here and it does not matter which ones
    // are at hand.
    waitOffThread([&] { plan = planSync(*index, *local, {}, SyncMode::Repair); });
    report.compared = true;
    report.version = index->version;
    report.damaged = shown(plan.damaged);
    report.missing = shown(plan.missing);
    report.extra = shown(plan.extra);
    return report;
}

InstallReport TreeSync::repair()
{
    // A cancel left over from an earlier run would make fetchChunks report a canceled download and
    // empty the chunk cache.
    m_session.cancelRequested = false;
    m_session.freshMirrors();
    // Held in a named local so that it lasts until the function returns; a temporary would end
    // with this statement.
    const ConnectionLimits limits = m_session.installationLimits();
    QString error;
    const std::optional<TreeIndex> index = installedTreeIndex(error);
    if (!index)
        return {InstallReport::Result::Failed, error};
    // The index may have come from the kept copy, so a tree is not certain yet, and sync reads the
    // store to fetch from out of it.
    if (!m_session.tree)
        return {InstallReport::Result::Failed,
                u"The update information names no file store to repair the files from."_s};
    InstallReport report;
    // After StoreFailed the detail is the bare failure message and needs this introduction; the
    // details of a stopped sync are complete already.
    if (sync(*index, SyncMode::Repair, report) == SyncEnd::StoreFailed)
        report.detail = u"The files were not repaired: "_s + report.detail;
    report.served = m_session.mirrors->sources();
    return report;
}

// Returns nothing, with the reason in whyNot, when the index or the store could not be had; the
// game's files are untouched then. Any other end, good or bad, comes back as a report.
std::optional<InstallReport> TreeSync::install(QString &whyNot)
{
    const ConnectionLimits limits = m_session.installationLimits();
    // Asked before any download, so the player does not wait for one that could not be installed;
    // applyChanges asks again.
    if (const QString inUse = ApplyStep::filesInUse(m_session); !inUse.isEmpty())
        return InstallReport{InstallReport::Result::FilesInUse, inUse};
    emit m_session.events.status(u"Reading the file index..."_s);
    QByteArray compressed;
    const std::optional<TreeIndex> index = fetchTreeIndex(compressed, whyNot);
    if (!index)
        return std::nullopt;
    InstallReport report;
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

// Replaces the whole report, including a request count set earlier. Stopped tells the callers that
// the report is final.
TreeSync::SyncEnd TreeSync::stopSync(InstallReport &report, InstallReport::Result result,
                                             const QString &detail)
{
    report = {result, detail};
    return SyncEnd::Stopped;
}

// Runs plan, fetch and apply in that order, and each step that does not end in Done ends the sync.
// StoreFailed leaves it to the caller how to go on, while Stopped comes with a finished report.
TreeSync::SyncEnd TreeSync::sync(const TreeIndex &index, SyncMode mode, InstallReport &report)
{
    // Whatever happens once it is prepared, the staging and backup folders go.
    ApplyStep staged(m_session);
    if (const QString refusal = staged.prepare(u"The update was not installed: %1."_s); !refusal.isEmpty())
        return stopSync(report, InstallReport::Result::Refused, refusal);
    // The folder outlives a run: chunks left by a failed download are found again through
    // checkedChunks and are not fetched twice.
    const ChunkCache cache(m_session.appFolder + u"Chunks"_s);
    SyncPlan plan;
    if (const SyncEnd planned = planChanges(index, mode, cache, plan, report); planned != SyncEnd::Done)
        return planned;
    if (plan.toWrite.isEmpty() && plan.toRemove.isEmpty()) {
        cache.clear();
        report = {InstallReport::Result::Installed, {}};
        return SyncEnd::Done;
    }
    // The files are written into staging as their chunks arrive.
    Assembly assembly(plan, m_session.gamePath, staged.stagingFolder(), cache);
    if (const SyncEnd fetched = fetchChunks(plan, cache, assembly, report); fetched != SyncEnd::Done)
        return fetched;
    if (const SyncEnd applied = applyChanges(plan, assembly, cache, staged, report); applied != SyncEnd::Done)
        return applied;
    rememberWrittenFiles(plan);
    // Saved first because the next statement replaces the report as a whole.
    const int requests = report.requests;
    report = {InstallReport::Result::Installed, {},
              u"Only what changed was fetched: %1 in %2 (%3 %4 already here)."_s.arg(
                  bytesText(plan.fetchBytes), counted(requests, u"request", u"requests"),
                  bytesText(plan.alreadyHere), plan.alreadyHere == 1 ? u"was"_s : u"were"_s)};
    report.requests = requests;
    return SyncEnd::Done;
}

TreeSync::SyncEnd TreeSync::planChanges(const TreeIndex &index, SyncMode mode,
                                                const ChunkCache &cache, SyncPlan &plan,
                                                InstallReport &report)
{
    QString unread;
    const std::optional<TreeIndex> local = scanGameFolder(index, unread);
    if (!local)
        return stopSync(report, InstallReport::Result::Failed,
                        u"The game folder could not be read, so nothing was changed: %1."_s.arg(unread));
    waitOffThread([&] { plan = planSync(index, *local, cache.checkedChunks(), mode); });
    // The staging and the chunk cache fill the same free space where one file system holds both.
    const QString appFolder = QDir::cleanPath(m_session.appFolder);
    // With 300 MB to write and 100 MB to cache on one file system, 350 MB free would pass two
    // separate checks and still run out, so there the sum of 400 MB is asked for once.
    QList<std::pair<QString, qint64>> needs{{m_session.gamePath, plan.writeBytes}, {appFolder, plan.cacheBytes}};
    if (FreeSpace::sameFileSystem(m_session.gamePath, appFolder))
        needs = {{m_session.gamePath, plan.writeBytes + plan.cacheBytes}};
    for (const auto &[folder, needed] : needs) {
        if (const QString shortage = FreeSpace::check(folder, needed); !shortage.isEmpty())
            return stopSync(report, InstallReport::Result::Refused, shortage);
    }
    return SyncEnd::Done;
}

TreeSync::SyncEnd TreeSync::fetchChunks(const SyncPlan &plan, const ChunkCache &cache,
                                                Assembly &assembly, InstallReport &report)
{
    const QString step = u"Downloading %1 (%2 already here)..."_s.arg(bytesText(plan.fetchBytes),
                                                                      bytesText(plan.alreadyHere));
    emit m_session.events.status(step);
    SourcesStatus shown(*m_session.mirrors, m_session.tree->store, step);
    QObject::connect(&shown, &SourcesStatus::status, &m_session.events, &EngineSignals::sourcesStatus);
    ChunkFetcher fetcher(m_session.tree->store, cache);
    QObject::connect(&fetcher, &ChunkFetcher::received, &shown, &SourcesStatus::received);
    QObject::connect(&fetcher, &ChunkFetcher::silent, &shown, &SourcesStatus::silent);
    QObject::connect(&fetcher, &ChunkFetcher::silent, &m_session.events, &EngineSignals::silent);
    // The fetcher is also the context object, so the connection ends with it, before the caller's
    // assembly that the lambda refers to is gone.
    QObject::connect(&fetcher, &ChunkFetcher::stored, &fetcher,
            [&assembly](const QList<QByteArray> &hashes) { assembly.arrived(hashes); });
    fetcher.ReadTimeout = m_session.http.ReadTimeout;
    fetcher.setMirrors(m_session.mirrors);
    fetcher.shareConnections(&m_session.http.network());
    m_session.beginTransfer(plan.fetchBytes);
    QObject::connect(&fetcher, &ChunkFetcher::received, &m_session.events, &EngineSignals::transferProgress);
    std::optional<FetchFailure> failure;
    // The failure stays empty when everything was fetched.
    m_session.whileCurrent(fetcher, [&] { failure = fetcher.fetch(plan.toFetch, plan.packsToFetch); });
    report.requests = fetcher.requests();
    m_session.endTransfer();
    using Kind = FetchFailure::Kind;
    // Tested before the other failures, and a cancel request counts even if the fetch had just
    // finished. When the fetch ended as cancelled or quitting without such a request, the chunks
    // stay for the next run.
    if (m_session.cancelRequested || (failure && (failure->kind() == Kind::Cancelled || failure->kind() == Kind::Quitting))) {
        // Cancel means the player gives the update up: what was fetched goes.
        if (m_session.cancelRequested)
            waitOffThread([&] { cache.clear(); });
        return stopSync(report, InstallReport::Result::Canceled, u"The download was canceled."_s);
    }
    // A local failure is no fault of the store, so it ends as Stopped and not as StoreFailed, and
    // install reports it instead of returning nothing.
    if (failure && failure->kind() == Kind::Local)
        return stopSync(report, InstallReport::Result::Failed, u"The download failed: "_s + failure->message());
    if (failure) {
        report = {InstallReport::Result::Failed, failure->message()};
        return SyncEnd::StoreFailed;
    }
    return SyncEnd::Done;
}

// The order matters: finish staging, check for files in use, drop the chunks, then apply. Up to
// the apply, a stop leaves the installed files as they were.
TreeSync::SyncEnd TreeSync::applyChanges(const SyncPlan &plan, Assembly &assembly,
                                                 const ChunkCache &cache, ApplyStep &staged,
                                                 InstallReport &report)
{
    emit m_session.events.status(u"Installing Update..."_s);
    std::optional<FileFailure> unassembled;
    waitOffThread([&] { unassembled = assembly.finish(m_session.percentProgress()); });
    if (unassembled)
        return stopSync(report, InstallReport::Result::Failed,
                    u"The files could not be put together: "_s + unassembled->pastClause() + u'.');
    // Once more: the game may have been started during the download. Only now that the files are
    // put together: until then the updater itself reads the game's files for the chunks they
    // hold, and on Windows a file it holds open is a file in use.
    if (const QString inUse = ApplyStep::filesInUse(m_session); !inUse.isEmpty())
        return stopSync(report, InstallReport::Result::FilesInUse, inUse);
    // Every file is staged: the chunks are of no more use. Deleted now, before the apply puts the
    // staged files on the disk, the disk is spared writing them first.
    waitOffThread([&] { cache.clear(); });
    // The hashes are known from the index: recovery checks by them that a power cut left no
    // file cut short.
    StagedApply::PlannedFiles planned;
    QHash<QString, QByteArray> sha256s;
    for (const TreeFile &file : plan.toWrite) {
        planned.insert(file.path, file.size);
        sha256s.insert(file.path, file.sha256);
    }
    const QString refusal = staged.apply(planned, plan.toRemove, m_session.percentProgress(), sha256s);
    // Sent before the refusal is looked at, so the step is closed either way.
    emit m_session.events.stepEnd();
    if (!refusal.isEmpty())
        return stopSync(report, InstallReport::Result::Refused, refusal);
    return SyncEnd::Done;
}

void TreeSync::rememberWrittenFiles(const SyncPlan &plan)
{
    // The written files are known: the next scan need not read them again.
    waitOffThread([&] {
        TreeIndex files = FolderScan::loadCache(gameFilesCacheFile());
        // Maps each path to its place in the list, sparing a search through all files for every
        // written one.
        QHash<QString, qsizetype> position;
        for (qsizetype i = 0; i < files.files.size(); ++i)
            position.insert(files.files[i].path, i);
        // A copy, because the plan is const and the entry gets the modification time the file has
        // in the game folder now, after the move.
        for (TreeFile written : plan.toWrite) {
            written.modified = QFileInfo(m_session.gamePath + u'/' + written.path)
                                   .lastModified().toMSecsSinceEpoch();
            if (const auto at = position.constFind(written.path); at != position.cend())
                files.files[*at] = written;
            else
                files.files.append(written);
        }
        // Removal comes last, as it shifts the places noted above. With a, b, c cached, b and d
        // written and a removed, b is replaced at 1, d is appended, and b, c, d remain.
        files.files.removeIf([&](const TreeFile &file) { return plan.toRemove.contains(file.path); });
        FolderScan::saveCache(gameFilesCacheFile(), files);
    });
}
