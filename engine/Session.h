#pragma once

#include "core/net/FetchDefaults.h"
#include "core/net/HttpClient.h"
#include "core/text/Manifest.h"
#include "engine/EngineSignals.h"
#include "platform/Platform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Cancellable;
class Mirrors;

// The limits of a connection for one job: set as the job starts, and those it found put back as
// it ends, so that no job runs with the limits of the one before.
class [[nodiscard]] ConnectionLimits
{
public:
    ConnectionLimits(HttpClient &http, int connectTimeoutMs, int readTimeoutMs);
    ~ConnectionLimits();
    Q_DISABLE_COPY_MOVE(ConnectionLimits)

private:
    HttpClient &m_http;
    const int m_connectTimeoutMs;
    const int m_readTimeoutMs;
};

// What the jobs of one update session share (the check, the package install, the sync through
// the file store): the settings the front end gave, what the last check found, the connection,
// the work that cancel() ends, and the signals the front end hears.
class Session
{
public:
    Session(EngineSignals &events, Platform &platform, QStringList trustedKeys);

    EngineSignals &events; // what the front end hears

    Platform &platform;
    // The minisign public keys whose signature a manifest must carry; none for a build that
    // verifies no signature.
    QStringList trustedKeys;
    HttpClient http;
    QString appFolder;
    QString updateUrl;
    QString gamePath;
    QString executablePath; // the running executable, which a self-update replaces
    QString installedVersion;
    QList<int> retryPauses = FetchDefaults::retryPauses();

    // What the last check's manifest says.
    ComponentUpdates updates;
    QStringList mirrorFolders;       // its mirrors
    std::optional<TreeRelease> tree; // its file tree

    // The running work.
    Mirrors *mirrors = nullptr; // where its files come from
    qint64 transferSize = -1;
    bool cancelRequested = false;

    // The places of the last manifest's files afresh, for one installation, repair or verify.
    Mirrors &freshMirrors();
    // Runs `work` as the operation cancel() ends.
    void whileCurrent(Cancellable &operation, const std::function<void()> &work);
    // Ends the running operation; also between two attempts, when none runs.
    void cancel();
    // An installation's limits, for as long as it runs: a place that does not answer within a
    // second is left for another, and a slow one is given long. Other jobs keep the defaults:
    // a check asks each place once, and on a crowded line one lost SYN alone costs TCP a second.
    ConnectionLimits installationLimits();
    // Tells what happened besides the work, which goes on: in status() at once, and once the
    // installation is done in its report's note, where the window shows it after the check.
    void tellBesides(const QString &text);
    QStringList &toldBesides() { return m_toldBesides; }
    // Progress from working threads as stepProgress(percent, 100), once per percent.
    std::function<void(qint64 done, qint64 total)> percentProgress();
    // Around a transfer that does not go through `http`: its size is known beforehand.
    void beginTransfer(qint64 size);
    void endTransfer();

private:
    QStringList m_toldBesides;        // by tellBesides() during the installation running
    Cancellable *m_current = nullptr; // the download or fetch that cancel() ends
};
