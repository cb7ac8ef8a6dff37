#pragma once

#include "core/net/FetchFailure.h"
#include "core/store/SyncPlan.h"
#include "engine/Reports.h"
#include "engine/Session.h"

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

    void setAppFolder(const QString &folder) { m_session.appFolder = folder; }
    void setUpdateUrl(const QString &url) { m_session.updateUrl = url; }
    void setGamePath(const QString &path) { m_session.gamePath = path; }
    // The running executable, which a self-update replaces.
    void setExecutablePath(const QString &path) { m_session.executablePath = path; }
    void setTrustedKeys(const QStringList &keys) { m_session.trustedKeys = keys; }
    // Milliseconds between the attempts of a broken download; the last repeats.
    void setRetryPauses(const QList<int> &pauses) { m_session.retryPauses = pauses; }

    const QString &appFolder() const { return m_session.appFolder; }
    const QString &updateUrl() const { return m_session.updateUrl; }
    const QString &gamePath() const { return m_session.gamePath; }
    const QString &installedVersion() const { return m_session.installedVersion; }
    const ComponentUpdates &updates() const { return m_session.updates; }
    // The file tree the last check's manifest names, if any.
    const std::optional<TreeRelease> &tree() const { return m_session.tree; }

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
    qint64 transferSize() const { return m_session.transferSize; }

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

private:
    InstallReport installComponent(const ComponentUpdate &record);
    std::optional<InstallReport> refuseUnverifiable(const ComponentUpdate &record) const;
    InstallReport installPackage(const ComponentUpdate &record);
    // Why the game's files cannot be replaced now, in a sentence; empty when they can.
    QString gameFilesInUse() const;
    InstallReport unpackAndApply(const QString &sevenZip, const QString &package);
    // Removes the staging and backup folders off this thread; what stays is told.
    void cleanUpWorkingFolders(const StagedApply &staged);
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
    QString gameFilesCacheFile() const;
    QString installedTreeFile() const;

    Session m_session;
    QString m_stagedUpdater; // the new updater beside the executable, once downloaded and checked
};
