#pragma once

#include "core/net/FetchDefaults.h"
#include "core/net/FetchFailure.h"
#include "core/net/HttpClient.h"
#include "core/net/Mirrors.h"
#include "core/store/SyncPlan.h"
#include "core/text/Manifest.h"
#include "core/text/UpdateDecision.h"
#include "platform/Platform.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Assembly;
class Cancellable;
class ChunkCache;
class StagedApply;
class SegmentedDownload;
class SourcePool;
struct PieceList;
struct SyncPlan;
struct TreeIndex;

// What a check found: the manifest's records (kept in the engine), the decision for the rows,
// the changelog and the updater's own update. Without a manifest only `error` is set.
struct CheckReport
{
    // Whether the manifest was fetched and read; when not, `error` says why in the memo's words
    // and `reason` in one plain sentence.
    bool manifestRead = false;
    bool refused = false; // a manifest without a valid signature: `error` is the one sentence
    QString error;
    QString reason;

    QString changelog; // every Changes value followed by CR LF
    UpdateDecision decision{};

    enum class UpdaterUpdate {
        None,         // the manifest names no newer updater
        Offered,      // newer, and this executable can be replaced
        NotReplaceable // newer, but this executable's folder cannot be written
    };
    UpdaterUpdate updater = UpdaterUpdate::None;
    QString updaterNote; // for NotReplaceable: how to get the newer updater instead
};

// How an installation ended.
struct InstallReport
{
    enum class Result {
        Installed,        // the package was unpacked into the game folder
        Canceled,         // cancel() during the download: nothing kept
        Failed,           // nothing unpacked; `detail` says why
        UnpackFailed,     // 7-Zip failed on the downloaded package; `detail` says how
        Refused,          // nothing changed, for the reason `detail` gives in a sentence
        SevenZipMissing,  // nothing fetched
        ManualPage,       // a web page to open (`detail` is its address)
        ManualPageRefused, // the manual record's address is no web page
        NothingToFetch,   // the record names no file
        FilesInUse,       // nothing changed: other programs hold game files open (`detail`)
        UpdaterDownloaded // the new executable is ready: hand it over with startUpdaterReplacement
    };
    Result result = Result::Failed;
    QString detail; // a sentence for a person; for ManualPage the page, for UpdaterDownloaded the file
    QString note{}; // how it went besides, for the memo: why the package was fetched, not the files
    // The places the files came from and the bytes each served, the manifest's own first.
    QList<Mirrors::Source> served{};
    int requests = 0; // the HTTP requests that fetched the files through the file store
};

// What a comparison of the installed files with their version's file index found. Paths are
// relative to the sourcemods folder, with native separators.
struct VerifyReport
{
    bool compared = false;  // when not, `error` says why in a sentence
    QString error;
    QString version;        // the version whose index the files were compared with
    QStringList damaged;
    QStringList missing;
    QStringList extra;      // files the index does not list: the player's own, never deleted

    bool intact() const { return compared && damaged.isEmpty() && missing.isEmpty(); }
    // What is wrong, as one clause: "1 file of Varn 1.1 is damaged", "3 files of Varn 1.1 are
    // damaged or missing".
    QString problem() const;
    // "it" for one file wrong, "them" for more: the rest of a sentence that goes on from problem().
    QString them() const;
};

// One update session without widgets: the game folder and its installed version, the check
// against the manifest, the installation of one component and the replacement of the updater.
// Front ends call it and paint what it reports; transfers wait in local event loops, so a front
// end's events (a cancel) are handled while they run.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    // `trustedKeys`: the minisign public keys whose signature a manifest must carry; none for a
    // build that verifies no signature.
    UpdateEngine(Platform &platform, QStringList trustedKeys, QObject *parent = nullptr);

    // The updater's own folder for a system: the application data folder's "Varn", with a
    // trailing separator.
    static QString defaultAppFolder(const Platform &platform);

    void setAppFolder(const QString &folder) { m_appFolder = folder; }
    void setUpdateUrl(const QString &url) { m_updateUrl = url; }
    void setGamePath(const QString &path) { m_gamePath = path; }
    // The running executable, which a self-update replaces.
    void setExecutablePath(const QString &path) { m_executablePath = path; }
    void setTrustedKeys(const QStringList &keys) { m_trustedKeys = keys; }
    // Milliseconds between the attempts of a broken download; the last repeats.
    void setRetryPauses(const QList<int> &pauses) { m_retryPauses = pauses; }

    const QString &appFolder() const { return m_appFolder; }
    const QString &updateUrl() const { return m_updateUrl; }
    const QString &gamePath() const { return m_gamePath; }
    const QString &installedVersion() const { return m_installedVersion; }
    const ComponentUpdates &updates() const { return m_updates; }
    // The file tree the last check's manifest names, if any.
    const std::optional<TreeRelease> &tree() const { return m_tree; }

    // Finishes or undoes an installation that was stopped in the middle (the program killed,
    // the power gone), before anything else looks at the game folder. One sentence for the user
    // when there was one; empty otherwise.
    QString recoverInterruptedInstallation();

    // Reads the installed version from the game folder's version.txt; where only the game files
    // are, writes version=1.0.0 first. Returns whether a version is known now; when not, the
    // version read before stays. Throws Exception when a file cannot be read or written.
    bool readInstalledVersion();

    // Fetches and reads the manifest, asks the sizes of the Patch, Fix and Updater files, and
    // decides the rows. The manifest copy in the updater's folder never outlives the call.
    // Throws Exception when the copy cannot be written.
    CheckReport check();

    // Installs one component: a web page for a Manual record, the updater for an .exe, a
    // package otherwise (download, unpack into the game folder, clean up). The package file
    // is gone when it returns.
    InstallReport install(const ComponentUpdate &record);

    // Compares the installed files with the file index of the installed version: the index kept
    // from the last installation through the file store, or the one the last check's manifest
    // names for that version.
    VerifyReport verify();
    // Fetches the damaged and missing files of the installed version from the file store and
    // puts them in place; files the index does not list stay as they are.
    InstallReport repair();

    // The file in the updater's folder that remembers the mirrors of the last manifest taken,
    // where the manifest is asked for when its own address fails.
    static QString rememberedMirrorsFile(const QString &appFolder);

    // Ends a running package, updater or file download; its install() reports Canceled.
    void cancel();
    // Ends whatever transfer runs, a check's included.
    void abort();

    // Hands the swap of the running executable for the downloaded one to a process of its own;
    // with `restart` the new updater is started afterwards. The program must end right after.
    void startUpdaterReplacement(bool restart);

    // The whole size of the running transfer's file; -1 when unknown.
    qint64 transferSize() const { return m_transferSize; }

signals:
    // Around the body of every transfer: its announced size (0 when unknown), the bytes so far.
    void transferBegin(qint64 announcedSize);
    void transferProgress(qint64 received);
    void transferEnd();
    // Around the steps after a download (unpacking, moving the files into place): how far.
    void stepProgress(int done, int total);
    void stepEnd();
    // A step of an installation begins: "Downloading Update...", "Installing Update...".
    void status(const QString &text);
    // While one download comes from several places, once a second: the step, the total speed
    // and the places serving, and the places dropped; for a memo (a terminal has its progress
    // line, and hears of each dropped place through status()).
    void sourcesStatus(const QString &text);
    // Once a second while a download's `host` has sent nothing for `seconds` (at least a few),
    // though it has been asked: a stall, told apart from a hang.
    void silent(const QString &host, int seconds);

private:
    CheckReport::UpdaterUpdate updaterUpdate(QString &note) const;
    // Downloads `url` into `body`, cut at once beyond `largest` bytes; throws FetchFailure.
    void getSmallFile(const QString &url, QByteArray &body, qint64 largest);
    // A small file from the places of `pool`, each answer taken only once `check` passes it
    // (it throws a FetchFailure otherwise), going on as the pool says; nothing when no place
    // gave one. `failures` gets each place's failure, in order.
    using SmallFileCheck = std::function<void(const QByteArray &body, const QString &address)>;
    std::optional<QByteArray> fetchSmallFile(SourcePool &pool, qint64 largest,
                                             const SmallFileCheck &check,
                                             QList<std::pair<int, FetchFailure>> &failures);
    // Runs `work` as the operation cancel() ends.
    void whileCurrent(Cancellable &operation, const std::function<void()> &work);
    // The manifest from its own address, else (with keys to check it by) from the remembered
    // mirrors, taken only with a valid signature; `report` tells why not.
    bool fetchManifest(QByteArray &body, CheckReport &report);
    bool acceptManifest(const QByteArray &body, const QByteArray &signature, CheckReport &report);
    QByteArray fetchSignature(const QString &manifestAddress);
    void rememberMirrors(const QStringList &mirrors) const;
    // The places of the last manifest's files afresh, for one installation, repair or verify.
    Mirrors &freshMirrors();
    InstallReport installComponent(const ComponentUpdate &record);
    std::optional<InstallReport> refuseUnverifiable(const ComponentUpdate &record) const;
    void askSizes();
    InstallReport installPackage(const ComponentUpdate &record);
    // Why the game's files cannot be replaced now, in a sentence; empty when they can.
    QString gameFilesInUse() const;
    InstallReport unpackAndApply(const QString &sevenZip, const QString &package);
    // Removes the staging and backup folders off this thread; what stays is told.
    void cleanUpWorkingFolders(const StagedApply &staged);
    // Tells what happened besides the work, which goes on: in status() at once, and once the
    // installation is done in its report's note, where the window shows it after the check.
    void tellBesides(const QString &text);
    InstallReport downloadUpdater(const ComponentUpdate &record);
    enum class Transfer { Complete, Failed, Unverified, NoRoom };
    // Downloads the record's file to `target`, checked against the manifest's size and hash
    // where it gives them; `error` says why not.
    Transfer transfer(const ComponentUpdate &record, const QString &target, QString &error);
    Transfer transferSegmented(const ComponentUpdate &record, const QString &target,
                               const std::optional<PieceList> &pieces, QString &error);
    // Downloads `record`'s file one place at a time, resuming what the part holds.
    Transfer transferResumable(const ComponentUpdate &record, const QString &target, QString &error);
    // The record's piece list when the manifest names one: fetched, checked against its size
    // and hash, and of the record's file; nothing otherwise.
    std::optional<PieceList> fetchPieceList(const ComponentUpdate &record);
    // How a download's failure reads as a transfer's end.
    static Transfer transferFailed(const FetchFailure &failure, QString &error);
    static InstallReport unverified(const ComponentUpdate &record, const QString &why);
    void useInstallationTimeouts();
    QString updaterTarget() const;

    // Through the file store: whether the manifest's tree is where the Update leads.
    bool treeLeadsTo(const ComponentUpdate &record) const;
    // The installation through the tree; nothing, with `whyNot`, when the store cannot serve it.
    std::optional<InstallReport> installTree(QString &whyNot);
    // The manifest's tree index, checked against its size and hash; kept as the installed
    // version's index once installed.
    std::optional<TreeIndex> fetchTreeIndex(QByteArray &compressed, QString &error);
    std::optional<TreeIndex> installedTreeIndex(QString &error);
    // The index of the version just installed through the store, for verify and repair.
    void keepInstalledTree(const QByteArray &compressed) const;
    // The game folder's files, or nothing with `error` when a folder or file cannot be read.
    std::optional<TreeIndex> scanGameFolder(const TreeIndex &index, QString &error);
    enum class SyncEnd { Done, StoreFailed, Stopped };
    static SyncEnd stopSync(InstallReport &report, InstallReport::Result result, const QString &detail);
    // Brings the game folder to `index` as `mode` says; `report` says how it ended. Its steps
    // each end with Done to go on, or say how the whole ended, with `report`.
    SyncEnd sync(const TreeIndex &index, SyncMode mode, InstallReport &report);
    SyncEnd prepareSync(StagedApply &staged, InstallReport &report);
    SyncEnd planChanges(const TreeIndex &index, SyncMode mode, const ChunkCache &cache, SyncPlan &plan,
                        InstallReport &report);
    SyncEnd fetchChunks(const SyncPlan &plan, const ChunkCache &cache, Assembly &assembly,
                        InstallReport &report);
    SyncEnd applyChanges(const SyncPlan &plan, Assembly &assembly, const ChunkCache &cache,
                         StagedApply &staged, InstallReport &report);
    void rememberWrittenFiles(const SyncPlan &plan);
    // Progress from working threads as stepProgress(percent, 100), once per percent.
    std::function<void(qint64 done, qint64 total)> percentProgress();
    QString gameFilesCacheFile() const;
    QString installedTreeFile() const;

    Platform &m_platform;
    QStringList m_trustedKeys;
    HttpClient m_http;
    QString m_appFolder;
    QString m_updateUrl;
    QString m_gamePath;
    QString m_executablePath;
    QString m_stagedUpdater; // the new updater beside the executable, once downloaded and checked
    QString m_installedVersion;
    ComponentUpdates m_updates;
    QStringList m_mirrorFolders;            // the last manifest's mirrors
    Mirrors *m_mirrors = nullptr;           // where the files of the running work come from
    qint64 m_transferSize = -1;
    bool m_cancelRequested = false;
    QStringList m_toldBesides; // by tellBesides() during the installation running
    Cancellable *m_current = nullptr;      // the download or fetch that cancel() ends
    std::optional<TreeRelease> m_tree;      // the last manifest's file tree
    QList<int> m_retryPauses = FetchDefaults::retryPauses();
};
