#pragma once

#include "core/store/SyncPlan.h"
#include "engine/Reports.h"

#include <QByteArray>
#include <QString>

#include <optional>

class ApplyStep;
class Assembly;
class ChunkCache;
class Session;
struct TreeIndex;

// Updating, verifying and repairing through the file store: the file index read, the game
// folder scanned, only the chunks it lacks fetched, the files put together beside the game and
// moved in through the shared apply step.
class TreeSync
{
public:
    explicit TreeSync(Session &session) : m_session(session) {}

    // Whether the manifest's tree is where the Update of `record` leads.
    bool leadsTo(const ComponentUpdate &record) const;
    // The installation through the tree; nothing, with `whyNot`, when the store cannot serve it.
    std::optional<InstallReport> install(QString &whyNot);
    // Compares the installed files with the file index of the installed version.
    VerifyReport verify();
    // Fetches the damaged and missing files of the installed version and puts them in place.
    InstallReport repair();

private:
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
    SyncEnd planChanges(const TreeIndex &index, SyncMode mode, const ChunkCache &cache, SyncPlan &plan,
                        InstallReport &report);
    SyncEnd fetchChunks(const SyncPlan &plan, const ChunkCache &cache, Assembly &assembly,
                        InstallReport &report);
    SyncEnd applyChanges(const SyncPlan &plan, Assembly &assembly, const ChunkCache &cache,
                         ApplyStep &staged, InstallReport &report);
    void rememberWrittenFiles(const SyncPlan &plan);
    QString gameFilesCacheFile() const;
    QString installedTreeFile() const;

    Session &m_session;
};
