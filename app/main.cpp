/*
 * Decides from the arguments whether the program runs as a command line or with a window, and
 * starts the one chosen. The arguments are parsed twice against the same option set: a first pass
 * needs no application object and only picks the path, and the chosen path then creates its
 * application object, parses again and reports what is wrong. Both paths put the manifest address
 * through the same check before they create the platform. The command line path returns the exit
 * code of its run, so a script can act on it.
 */
#include "VarnConfig.h"
#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "core/trust/TrustedKeys.h"
#include "mainunit/Application.h"
#include "mainunit/MainUnit.h"
#include "mainunit/StyleManager.h"
#include "platform/Platform.h"

#include <QCommandLineParser>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QUrl>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// The one option set behind each parser here, so that the first pass and the run that follows
// agree on what an argument means. The objects added to a parser also serve later as the keys for
// isSet() and value().
struct Options
{
    // One line each in --help: the description column holds about 55 characters.
    QCommandLineOption check{u"check"_s, u"Show the versions and what comes next; no window."_s};
    QCommandLineOption install{u"install"_s,
                               u"Install every offered update; no window, no questions."_s};
    QCommandLineOption verify{u"verify"_s,
                              u"Compare the installed files with their version's index."_s};
    QCommandLineOption repair{u"repair"_s,
                              u"Fetch and replace the damaged and missing files."_s};
    QCommandLineOption selfUpdate{u"self-update"_s,
                                  u"With --install: also update the updater itself."_s};
    QCommandLineOption gameFolder{u"game-folder"_s, u"Use <path> as Steam's sourcemods folder."_s,
                                  u"path"_s};
    QCommandLineOption json{u"json"_s, u"Print one JSON object per line and event."_s};
    // The default value makes parser.value() give the built-in address when the option is absent,
    // so manifestUrl() has a text to check either way.
    QCommandLineOption updateUrl{u"update-url"_s, u"Fetch the update manifest from <url>."_s,
                                 u"url"_s,
                                 u"http://"_s + QStringLiteral(VARN_UPDATE_HOST) + u"/updatevarn.cfg"_s};

    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(
            u"Keeps the Varn modification up to date and starts it through Steam.\n"
            u"Exit codes of --check and --install: 0 up to date, 10 an update is offered (or,\n"
            u"with --install, must be fetched by hand), 1 an error, 130 interrupted.\n"
            u"Exit codes of --verify and --repair: 0 the files are intact (or repaired), 10 some\n"
            u"are damaged or missing, 1 an error, 130 interrupted."_s);
        // Help and version have no member in this struct, so headless() and runHeadless() ask for
        // them by the names Qt gives them, "help" and "version".
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({check, install, verify, repair, selfUpdate, gameFolder, json, updateUrl});
    }
};

void printError(const QString &message)
{
    std::fprintf(stderr, "VarnUpdater: %s\n", qPrintable(message));
}

// The manifest's address, or nothing (and a message) when it is no http or https address.
std::optional<QString> manifestUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != u"http"_s && url.scheme() != u"https"_s)) {
        printError(u"--update-url needs an http or https address, not \"%1\""_s.arg(text));
        return std::nullopt;
    }
    return url.toString();
}

// The TLS backend that https addresses go through: a release missing its plugin shows here at
// once, not at the first https address.
QString tlsText()
{
    // The backend's name is asked for only when TLS is supported, so an empty name covers both no
    // support and no backend.
    const QString backend = QSslSocket::supportsSsl() ? QSslSocket::activeBackend() : QString();
    return backend.isEmpty()
               ? u"TLS: none was found, so https addresses cannot be fetched."_s
               : u"TLS: %1 (%2)"_s.arg(backend, QSslSocket::sslLibraryVersionString());
}

// --version also says what kind of build this is.
QString versionText()
{
    const qsizetype keys = builtInTrustedKeys().size();
    return QStringLiteral(VARN_VERSION_TEXT) + u'\n'
           + (keys == 0 ? u"This build verifies no signature: it installs what the update server sends."_s
                        : keys == 1 ? u"This build installs only releases signed with its trusted key."_s
                                    : u"This build installs only releases signed with one of its %1 "
                                      u"trusted keys."_s.arg(keys))
           + u'\n' + tlsText();
}

// The argument checks all come before createSystemPlatform(), so a wrong combination ends with
// Failed before any updating work begins.
int runHeadless(int argc, char *argv[], const Options &options)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"VarnUpdater"_s);
    // The long text with the keys and the TLS backend, because the --version branch below prints
    // the application's version.
    QCoreApplication::setApplicationVersion(versionText());
    // Stands before the first output: the parse error, the help and the version text below are
    // written straight to stdout or stderr.
    Console::attach();
    QCommandLineParser parser;
    options.addTo(parser);
    // Parsed, not processed: Qt's processing shows --help, --version and errors in a message
    // box on Windows when it sees no console, which would wait for a click on a server.
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        return Failed;
    }
    // Help and version are answered before the commands are looked at, since either may stand
    // alone and would otherwise end in the error for a missing command.
    if (parser.isSet(u"help"_s)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(u"version"_s)) {
        std::fputs(qPrintable(u"%1 %2\n"_s.arg(QCoreApplication::applicationName(),
                                                QCoreApplication::applicationVersion())),
                   stdout);
        return 0;
    }

    using Command = CommandLineOptions::Command;
    // The table lets one loop find a second command: with --check --verify, `command` already
    // holds Check when the loop reaches Verify, and the run ends with Failed.
    const std::pair<const QCommandLineOption *, Command> commands[] = {
        {&options.check, Command::Check}, {&options.install, Command::Install},
        {&options.verify, Command::Verify}, {&options.repair, Command::Repair}};
    std::optional<Command> command;
    for (const auto &[option, named] : commands) {
        if (!parser.isSet(*option))
            continue;
        if (command) {
            printError(u"Give one of --check, --install, --verify and --repair."_s);
            return Failed;
        }
        command = named;
    }
    if (!command) {
        printError(u"Give one of --check, --install, --verify and --repair."_s);
        return Failed;
    }
    if (parser.isSet(options.selfUpdate) && command != Command::Install) {
        printError(u"--self-update goes with --install."_s);
        return Failed;
    }
    const std::optional<QString> url = manifestUrl(parser.value(options.updateUrl));
    if (!url)
        return Failed;

    const std::unique_ptr<Platform> platform = createSystemPlatform();
    // --json decides first, even on a terminal; only without it does the kind of output choose
    // between Terminal and Lines.
    Reporter reporter(parser.isSet(options.json) ? Reporter::Mode::Json
                      : Console::outputIsTerminal() ? Reporter::Mode::Terminal
                                                    : Reporter::Mode::Lines,
                      stdout, stderr);
    // The platform and the reporter are passed by reference, so they are declared before
    // commandLine and destroyed after it.
    CommandLine commandLine(*platform,
                            {*command, parser.isSet(options.selfUpdate), parser.value(options.gameFolder), *url,
                             builtInTrustedKeys()},
                            reporter);
    Console::onInterrupt([&commandLine] { commandLine.interrupt(); });
    return commandLine.run();
}

// Reached only when headless() found no command, no request for help or version and no parse
// error. What is left to refuse are the options that mean something only beside a command.
int runWindow(int argc, char *argv[], const Options &options)
{
    Application app(argc, argv);
    QCoreApplication::setApplicationName(u"VarnUpdater"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARN_VERSION_TEXT));
    QCommandLineParser parser;
    options.addTo(parser);
    parser.process(app);
    for (const QCommandLineOption *headlessOnly : {&options.selfUpdate, &options.gameFolder, &options.json})
        if (parser.isSet(*headlessOnly)) {
            printError(u"--%1 goes with --check, --install, --verify or --repair."_s.arg(
                headlessOnly->names().first()));
            return Failed;
        }
    const std::optional<QString> url = manifestUrl(parser.value(options.updateUrl));
    if (!url)
        return Failed;

    // The platform and the window are created inside reportErrors() too, so their construction is
    // covered as well as the event loop. The platform is declared before the form that uses it and
    // so outlives it.
    reportErrors([&] {
        StyleManager::TrySetStyle(u"Light"_s);
        const std::unique_ptr<Platform> platform = createSystemPlatform();
        TMainForm MainForm(*platform, *url);
        MainForm.show();
        QApplication::exec();
    });
    return 0;
}

// Whether the arguments ask for a run without a window: then no display is needed at all.
bool headless(int argc, char *argv[], const Options &options)
{
    // The list is built by hand because no application object exists yet, and
    // QCoreApplication::arguments() needs one.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    options.addTo(parser);
    // An unknown option is reported by the run that follows; here it decides nothing.
    parser.parse(arguments);
    // A parse error counts as headless as well: a mistyped "--chekc" goes to runHeadless(), which
    // parses the same arguments again and prints the error instead of opening a window.
    return parser.isSet(options.check) || parser.isSet(options.install)
           || parser.isSet(options.verify) || parser.isSet(options.repair) || parser.isSet(u"help"_s) || parser.isSet(u"version"_s) || !parser.unknownOptionNames().isEmpty()
           || !parser.errorText().isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    // A host closing an HTTP/2 connection makes Qt warn once for every request it refused; the
    // fetch asks those again, and a player would read only noise.
    QLoggingCategory::setFilterRules(u"qt.network.http2.warning=false"_s);
    const Options options;
    return headless(argc, argv, options) ? runHeadless(argc, argv, options)
                                         : runWindow(argc, argv, options);
}
