/*
 * Carries out one command of the update engine without a window and turns its outcome into an exit
 * code and a result for the reporter. run() gives the engine its folders and address, settles an
 * interrupted installation, reads the installed version and then hands over to the command's own
 * method. What gets installed on the way gathers in members, and finish() adds it to the closing
 * summary. Failures and interrupts go through fail(), which also keeps the exit code for callers
 * that receive only an empty optional.
 */
#include "cli/CommandLine.h"

#include "core/game/SourcemodsFolder.h"
#include "core/game/SteamLocations.h"
#include "core/text/SizeText.h"
#include "engine/Settings.h"
#include "engine/SourcesStatus.h"

#include <QDir>
#include <QJsonArray>
#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

// For the texts people read; the JSON details carry the version as it is, empty when there is
// none.
QString orNone(const QString &version)
{
    return version.isEmpty() ? u"none"_s : version;
}

// The bytes each place served, and why any was dropped.
QJsonArray servedBy(const InstallReport &report)
{
    QJsonArray places;
    for (const Mirrors::Source &source : report.served) {
        QJsonObject place{{u"address"_s, source.folder}, {u"bytes"_s, source.served}};
        // The key is left out for a place without a failure, so its presence alone tells a reader
        // of the JSON that the place was dropped.
        if (!source.failure.isEmpty())
            place.insert(u"failure"_s, source.failure);
        places.append(place);
    }
    return places;
}

} // namespace

// m_options has to be initialised before m_engine, which takes the trusted keys from it; the
// parameter has been moved from by then.
CommandLine::CommandLine(Platform &platform, CommandLineOptions options, Reporter &reporter)
    : m_platform(platform)
    , m_options(std::move(options))
    , m_reporter(reporter)
    , m_engine(platform, m_options.trustedKeys)
{
    // Only the package and updater downloads are shown; a check's manifest is small.
    connect(&m_engine, &UpdateEngine::transferBegin, this, [this](qint64 total) {
        // m_downloading is on only while install() or verifyFiles() waits for the engine to
        // install or repair, so the transfers of a check or a comparison pass unshown.
        if (m_downloading)
            m_reporter.transferBegin(total);
    });
    connect(&m_engine, &UpdateEngine::transferProgress, this, [this](qint64 received) {
        if (m_downloading)
            m_reporter.transferProgress(received);
    });
    connect(&m_engine, &UpdateEngine::transferEnd, this, [this] {
        if (m_downloading)
            m_reporter.transferEnd();
    });
    // Unlike the transfers, status texts are passed on whatever the engine is doing.
    connect(&m_engine, &UpdateEngine::status, this,
            [this](const QString &text) { m_reporter.status(text); });
    connect(&m_engine, &UpdateEngine::silent, this, [this](const QString &host, int seconds) {
        if (m_downloading)
            m_reporter.silence(SourcesStatus::silenceText(host, seconds));
    });
}

// The flag is set before the engine is told to stop, so that whatever resumes afterwards already
// finds it set. It is how the methods below tell an interrupt from an ordinary failure once an
// engine call has returned.
void CommandLine::interrupt()
{
    m_interrupted = true;
    m_engine.abort();
}

int CommandLine::run()
{
    const QString appFolder = UpdateEngine::defaultAppFolder(m_platform);
    QDir().mkpath(appFolder);
    m_engine.setAppFolder(appFolder);
    m_engine.setUpdateUrl(m_options.updateUrl);
    try {
        // chooseGameFolder() has already reported the error and the result, so only the code is
        // left to return.
        if (!chooseGameFolder())
            return Failed;
        // An installation stopped in the middle is finished or undone before anything else.
        const QString recovered = m_engine.recoverInterruptedInstallation();
        if (!recovered.isEmpty())
            m_reporter.status(recovered);
        // Read after the recovery, which may have changed what is installed.
        m_engine.readInstalledVersion();
        switch (m_options.command) {
        case CommandLineOptions::Command::Check:
            return checkOnly();
        case CommandLineOptions::Command::Install:
            return installAll();
        case CommandLineOptions::Command::Verify:
            return verifyFiles(false);
        case CommandLineOptions::Command::Repair:
            return verifyFiles(true);
        }
        return Failed;
    } catch (const Exception &error) {
        return fail(error.message());
    }
}

// Takes the folder from --game-folder, else the last remembered path, else the one found with
// Steam; Steam is looked for only when the first two give nothing. False means that the failure
// has been reported in full.
bool CommandLine::chooseGameFolder()
{
    QString folder = m_options.gameFolder;
    if (folder.isEmpty()) {
        const std::optional<QStringList> remembered =
            Settings::rememberedPaths(m_engine.appFolder() + Settings::fileName);
        if (remembered && !remembered->isEmpty()) {
            folder = remembered->last();
        } else {
            const SteamLocations::Found steam = m_platform.findSteam();
            folder = steam.sourcemods;
            if (const QString note = SteamLocations::choiceNote(steam); !note.isEmpty())
                m_reporter.status(note);
        }
    }
    if (folder.isEmpty()) {
        fail(u"No sourcemods folder: Steam was not found and Varn.cfg names none. "
             u"Give one with --game-folder PATH."_s);
        return false;
    }
    using Command = CommandLineOptions::Command;
    // Install and Repair ask for a folder that can be written; Check and Verify are content with
    // one that can be read.
    const bool writes = m_options.command == Command::Install || m_options.command == Command::Repair;
    if (const QString problem = SourcemodsFolder::problem(
            folder, writes ? SourcemodsFolder::Use::Write : SourcemodsFolder::Use::Read);
        !problem.isEmpty()) {
        fail(problem);
        return false;
    }
    m_engine.setGamePath(QDir::cleanPath(folder));
    return true;
}

// An empty result means that the failure or interrupt has been reported and its code stored in
// m_exitCode; the caller returns that code and reports nothing more.
std::optional<CheckReport> CommandLine::check()
{
    CheckReport report = m_engine.check();
    // Asked before manifestRead, since a check cut short may have read no manifest and would then
    // be told as a failure of the address.
    if (m_interrupted) {
        interrupted();
        return std::nullopt;
    }
    if (!report.manifestRead) {
        fail(u"Cannot check for updates at %1: %2"_s.arg(m_options.updateUrl, report.reason));
        return std::nullopt;
    }
    return report;
}

// Only an offered package changes the exit code. A newer updater alone leaves it at UpToDate and
// is mentioned in the summary.
int CommandLine::checkOnly()
{
    const std::optional<CheckReport> report = check();
    if (!report)
        return m_exitCode;
    return finish(report->decision.offered ? UpdateOffered : UpToDate, *report);
}

// If Base 1.0 is offered first and Patch 1.1 after it, the first round installs Base and checks
// again, the second does the same with Patch, and the check after that offers nothing and ends the
// loop.
int CommandLine::installAll()
{
    std::optional<CheckReport> report = check();
    // Each round installs what comes next, until nothing does; a package that does not move
    // the installed version on would be offered for ever.
    QString lastInstalled;
    while (report && report->decision.offered) {
        const ComponentUpdate record = m_engine.updates()[*report->decision.offered];
        const QString &name = record.Name;
        // The same package offered twice running means that its installation left the version as
        // it was: installing Patch 1.1 stores "Patch1.1" below, and a second offer of it ends the
        // run here.
        if (lastInstalled == name + record.Version)
            return fail(u"The %1 package %2 was installed, but the installed version is still %3: "
                        u"the package brings no varngame/version.txt of its own."_s
                            .arg(name, record.Version, orNone(m_engine.installedVersion())));

        // Empty only when an interrupt kept the package from being installed; one that was
        // installed in spite of the interrupt goes on to the Installed case.
        const std::optional<InstallReport> outcome = install(record);
        if (!outcome)
            return interrupted();

        using Result = InstallReport::Result;
        switch (outcome->result) {
        case Result::Installed: {
            QJsonObject installed{{u"component"_s, name},
                                  {u"version"_s, record.Version},
                                  {u"servedBy"_s, servedBy(*outcome)}};
            if (outcome->requests > 0)
                installed.insert(u"requests"_s, outcome->requests);
            m_installed.append(installed);
            if (!outcome->note.isEmpty())
                m_lines.append(outcome->note);
            // Has to come before the line below and the next check, which both go by the version
            // now installed.
            m_engine.readInstalledVersion();
            // Through the file store an update goes straight to the newest version.
            m_lines.append(m_engine.installedVersion() == record.Version
                               ? u"Installed %1 %2"_s.arg(name, record.Version)
                               : u"Installed Varn %1"_s.arg(m_engine.installedVersion()));
            lastInstalled = name + record.Version;
            // After a late interrupt the flag is still set, so this check ends the run through
            // interrupted(), which names the version just installed. Otherwise its report drives
            // the next round or the final summary.
            report = check();
            break;
        }
        case Result::ManualPage:
            m_lines.append(u"%1 %2 must be downloaded and installed by hand from: %3"_s.arg(
                name, record.Version, outcome->detail));
            // The step that is left belongs to the user, so the run ends with the code for an
            // offered update. Packages installed in earlier rounds stay in the summary.
            return finish(UpdateOffered, *report);
        case Result::SevenZipMissing:
            return fail(u"7-Zip is not installed: install it (Debian: apt install 7zip) and run "
                        u"again."_s);
        case Result::NothingToFetch:
            return fail(u"The update information names no file for %1 %2."_s.arg(name, record.Version));
        default:
            return fail(outcome->detail);
        }
    }
    if (!report)
        return m_exitCode;
    // The updater's turn comes only when no package is offered any more; a package that must be
    // fetched by hand returns above and leaves the updater as it is.
    if (m_options.selfUpdate && report->updater != CheckReport::UpdaterUpdate::None)
        return installUpdater(*report);
    return finish(UpToDate, *report);
}

// Uses the same install() as the packages, but success is UpdaterDownloaded here, not Installed,
// because the replacement itself waits for the end of this run. NotReplaceable is refused before
// anything is downloaded.
int CommandLine::installUpdater(const CheckReport &report)
{
    if (report.updater == CheckReport::UpdaterUpdate::NotReplaceable)
        return fail(report.updaterNote);
    const ComponentUpdate record = m_engine.updates()[Updater];
    const std::optional<InstallReport> outcome = install(record);
    // install() lets only Installed through after an interrupt, so even a completed updater
    // download ends here and the replacement is not started.
    if (!outcome)
        return interrupted();
    if (outcome->result != InstallReport::Result::UpdaterDownloaded)
        return fail(outcome->detail.isEmpty() ? u"The update information names no file for the updater."_s
                                              : outcome->detail);
    // This run ends first; the command line is not started again.
    m_engine.startUpdaterReplacement(false);
    m_lines.append(u"Varn Updater %1 replaces this one as soon as this run has ended."_s.arg(record.Version));
    return finish(UpToDate, report);
}

// Verify and repair share the check and the first comparison. Verify stops there, and so does a
// repair that finds the files intact. Otherwise the files are compared again after the repair:
// that second report decides the exit code, while the first one's lists tell what was repaired.
int CommandLine::verifyFiles(bool repair)
{
    // The check says which file index and store belong to the installed version; without an
    // answer the index kept from the last installation still serves a verify.
    const bool checked = m_engine.check().manifestRead;
    if (m_interrupted)
        return interrupted();
    // A repair has to fetch files, so the kept index is not enough for it. The engine's check is
    // called directly above because this class's check() would already have ended a verify with an
    // error.
    if (repair && !checked)
        return fail(u"Cannot repair: the update information at %1 could not be read."_s.arg(
            m_options.updateUrl));
    const VerifyReport found = m_engine.verify();
    if (m_interrupted)
        return interrupted();
    // Stands before intact() is asked, since a report without a comparison says nothing about the
    // files.
    if (!found.compared)
        return fail(found.error);
    if (!repair || found.intact())
        return finishVerify(found, {});

    m_downloading = true;
    const InstallReport repaired = m_engine.repair();
    m_downloading = false;
    // Unlike in install(), an interrupt counts here even when the engine reports Installed.
    if (m_interrupted)
        return interrupted();
    if (repaired.result != InstallReport::Result::Installed)
        return fail(repaired.detail);
    return finishVerify(m_engine.verify(), found.damaged + found.missing);
}

int CommandLine::finishVerify(const VerifyReport &report, const QStringList &repaired)
{
    const auto list = [](const QStringList &paths) { return QJsonArray::fromStringList(paths); };
    QStringList lines;
    for (const QString &path : repaired)
        lines << u"Repaired: "_s + path;
    for (const QString &path : report.damaged)
        lines << u"Damaged: "_s + path;
    for (const QString &path : report.missing)
        lines << u"Missing: "_s + path;
    for (const QString &path : report.extra)
        lines << u"Not part of Varn %1 (kept): %2"_s.arg(report.version, path);
    lines << (report.intact() ? u"The files of Varn %1 are intact."_s.arg(report.version)
                              : report.problem() + u"; --repair mends "_s + report.them() + u'.')
          << u"Sourcemods folder: "_s + QDir::toNativeSeparators(m_engine.gamePath());
    const QJsonObject details{{u"installedVersion"_s, m_engine.installedVersion()},
                              {u"gameFolder"_s, QDir::toNativeSeparators(m_engine.gamePath())},
                              {u"intact"_s, report.intact()},
                              {u"damaged"_s, list(report.damaged)},
                              {u"missing"_s, list(report.missing)},
                              {u"extra"_s, list(report.extra)},
                              {u"repaired"_s, list(repaired)}};
    // The code for an offered update also stands for files that are not intact, as the help text
    // says of 10.
    const int exitCode = report.intact() ? UpToDate : UpdateOffered;
    m_reporter.result(exitCode, lines, details);
    return exitCode;
}

// An empty result tells the caller to end through interrupted(). Other failures come back in the
// report, for the caller to word.
std::optional<InstallReport> CommandLine::install(const ComponentUpdate &record)
{
    m_reporter.status(u"Installing %1 %2"_s.arg(record.Name, record.Version));
    m_downloading = true;
    const InstallReport outcome = m_engine.install(record);
    m_downloading = false;
    // A package the interrupt came too late to stop is installed all the same, and told so.
    if (m_interrupted && outcome.result != InstallReport::Result::Installed)
        return std::nullopt;
    return outcome;
}

// Closes a check or an installation. The lines gathered during the run come first, then the
// present state, and the JSON details carry the state and the list of installed packages. The
// versions come from the engine's updates(), so a check must have read the manifest before.
int CommandLine::finish(int exitCode, const CheckReport &report)
{
    const ComponentUpdates &updates = m_engine.updates();
    const QString ownVersion = m_platform.updaterVersion();
    QStringList lines = m_lines;
    lines << u"Installed version: "_s + orNone(m_engine.installedVersion())
          << u"Sourcemods folder: "_s + QDir::toNativeSeparators(m_engine.gamePath())
          << u"Latest versions: Base %1, Patch %2, Fix %3"_s.arg(
                 orNone(updates[Base].Version), orNone(updates[Patch].Version),
                 orNone(updates[Fix].Version));

    QJsonObject details{{u"installedVersion"_s, m_engine.installedVersion()},
                        {u"gameFolder"_s, QDir::toNativeSeparators(m_engine.gamePath())},
                        {u"latest"_s, QJsonObject{{u"Base"_s, updates[Base].Version},
                                                  {u"Patch"_s, updates[Patch].Version},
                                                  {u"Fix"_s, updates[Fix].Version}}},
                        {u"installed"_s, m_installed}};
    if (const std::optional<Component> offered = report.decision.offered) {
        const ComponentUpdate &next = updates[*offered];
        // A negative SizeMB counts as unknown, while 0 is known. An unknown size is left out of
        // both the line and the JSON.
        const bool sizeKnown = next.Type == u"Auto"_s && next.SizeMB >= 0;
        QJsonObject nextJson{{u"component"_s, next.Name},
                             {u"version"_s, next.Version},
                             {u"type"_s, next.Type},
                             {u"file"_s, next.File}};
        if (sizeKnown)
            nextJson.insert(u"sizeMB"_s, double(next.SizeMB));
        details.insert(u"next"_s, nextJson);
        lines << u"Next update: %1 %2%3"_s.arg(
            next.Name, next.Version,
            sizeKnown ? u", "_s + SizeText::megabytes(next.SizeMB, QLocale::c()) + u" MB"_s
                      : QString());
    } else {
        // Written as null and not left out, so that a reader of the JSON finds the key in either
        // case.
        details.insert(u"next"_s, QJsonValue::Null);
        lines << u"Next update: none, Varn is up to date"_s;
    }

    // NotReplaceable counts as newer too; its note is added below.
    const bool newer = report.updater != CheckReport::UpdaterUpdate::None;
    QJsonObject updaterJson{{u"version"_s, ownVersion},
                            {u"latest"_s, updates[Updater].Version},
                            {u"newer"_s, newer}};
    // With --self-update a replaceable version gets no line here, since the hint would name an
    // option already given.
    if (!newer) {
        lines << u"Updater: %1 is up to date"_s.arg(ownVersion);
    } else if (report.updater == CheckReport::UpdaterUpdate::NotReplaceable) {
        updaterJson.insert(u"note"_s, report.updaterNote);
        lines << u"Updater: "_s + report.updaterNote;
    } else if (!m_options.selfUpdate) {
        lines << u"Updater: version %1 is available (this is %2); --install --self-update installs it"_s
                     .arg(updates[Updater].Version, ownVersion);
    }
    details.insert(u"updater"_s, updaterJson);
    m_reporter.result(exitCode, lines, details);
    return exitCode;
}

// Sends a result after the error, so that a failed run closes with one just as a finished run
// does. Returning the code lets a caller report and return in one statement.
int CommandLine::fail(const QString &message, int exitCode)
{
    m_exitCode = exitCode;
    m_reporter.error(message);
    m_reporter.result(exitCode, {}, {});
    return exitCode;
}

int CommandLine::interrupted()
{
    // Once a package has been installed in this run, the message names the version, because only
    // the download after it was dropped.
    if (!m_installed.isEmpty())
        return fail(u"Interrupted; Varn %1 is installed, and nothing of the next download was kept."_s.arg(
                        m_engine.installedVersion()),
                    Interrupted);
    return fail(u"Interrupted; nothing of the download was kept."_s, Interrupted);
}
