#pragma once

#include "engine/EngineSignals.h"
#include "engine/Reports.h"
#include "engine/Session.h"

#include <QString>

#include <optional>

// One update session without widgets: the game folder and its installed version, the check
// against the manifest, the installation of one component and the replacement of the updater.
// Front ends call it and paint what it reports; transfers wait in local event loops, so a front
// end's events (a cancel) are handled while they run. The work is done by its jobs (UpdateCheck,
// PackageInstall, TreeSync) over the session they share.
class UpdateEngine : public EngineSignals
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

private:
    InstallReport installComponent(const ComponentUpdate &record);

    Session m_session;
    QString m_stagedUpdater; // the new updater beside the executable, once downloaded and checked
};
