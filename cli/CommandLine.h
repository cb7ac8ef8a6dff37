#pragma once

#include "cli/Reporter.h"
#include "engine/UpdateEngine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// What a headless run is asked to do.
struct CommandLineOptions
{
    enum class Command { Check, Install, Verify, Repair };
    Command command = Command::Check;
    bool selfUpdate = false; // --install also replaces the updater with a newer one
    QString gameFolder;      // the sourcemods folder; empty: remembered in Varn.cfg, else detected
    QString updateUrl;
    QStringList trustedKeys; // the minisign keys a manifest must be signed with; none: no check
};

// The exit codes of a headless run.
enum ExitCode : int {
    UpToDate = 0,
    Failed = 1,
    UpdateOffered = 10, // --check: an update is offered; --install: one must be fetched by hand;
                        // --verify, --repair: files are damaged or missing
    Interrupted = 130
};

// The headless front end: --check, --install, --verify and --repair on the update engine,
// without questions.
class CommandLine : public QObject
{
    Q_OBJECT

public:
    CommandLine(Platform &platform, CommandLineOptions options, Reporter &reporter);

    // Runs the command; returns the exit code.
    int run();

    // Ctrl+C: the running transfer stops, nothing partial is kept, and run() returns Interrupted.
    void interrupt();

private:
    bool chooseGameFolder();
    std::optional<CheckReport> check();
    int checkOnly();
    int installAll();
    int installUpdater(const CheckReport &report);
    // --verify, and with `repair` --repair: compares, then rewrites what is damaged or missing.
    int verifyFiles(bool repair);
    int finishVerify(const VerifyReport &report, const QStringList &repaired);
    // Installs one component with its progress shown; nothing when the run was interrupted
    // before the component was installed.
    std::optional<InstallReport> install(const ComponentUpdate &record);
    int finish(int exitCode, const CheckReport &report);
    // Reports why the run ends and returns `exitCode`, which is also kept for callers that
    // only learn that a step failed.
    int fail(const QString &message, int exitCode = Failed);
    int interrupted();

    Platform &m_platform;
    CommandLineOptions m_options;
    Reporter &m_reporter;
    UpdateEngine m_engine;
    bool m_interrupted = false;
    int m_exitCode = UpToDate;
    bool m_downloading = false;
    QStringList m_lines;          // what the run did, for a person
    QJsonArray m_installed;       // what it installed, for a script
};
