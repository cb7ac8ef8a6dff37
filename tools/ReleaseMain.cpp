// varn-release: builds a release for the update server from a folder per component
// (ReleaseRun), or prunes its chunk store (StorePrune).

#include "VarnConfig.h"
#include "core/Exception.h"
#include "ReleaseRun.h"
#include "StorePrune.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"varn-release"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARN_VERSION_TEXT));

    QCommandLineParser options;
    options.setApplicationDescription(
        u"Builds a Varn release: one 7-Zip package per component folder and the manifest "
        u"updatevarn.cfg that the updater reads."_s);
    options.addHelpOption();
    options.addVersionOption();
    options.addOptions({
        {u"base-url"_s, u"Address under which the files will be served."_s, u"url"_s},
        {u"out"_s, u"Folder that receives the files to upload."_s, u"folder"_s},
        {u"base"_s, u"Folder of the Base package."_s, u"folder"_s},
        {u"patch"_s, u"Folder of the Patch package."_s, u"folder"_s},
        {u"fix"_s, u"Folder of the Fix package."_s, u"folder"_s},
        {u"changelog"_s, u"Text file, one changelog line per line."_s, u"file"_s},
        {u"updater"_s, u"The updater executable to offer: the current one, or a newer one."_s, u"file"_s},
        {u"updater-version"_s, u"That updater's version."_s, u"version"_s},
        {u"updater-linux"_s, u"The Linux updater to offer Linux players: the program file of the "
                             u"Linux download, which replaces itself with it."_s, u"file"_s},
        {u"updater-linux-version"_s, u"That Linux updater's version."_s, u"version"_s},
        {u"expires"_s, u"The manifest expires this many days from today (UTC)."_s, u"days"_s},
        {u"sign"_s, u"Signs the manifest with this minisign secret key; minisign asks its password."_s,
         u"secret-key-file"_s},
        {u"tree"_s, u"Folder holding varngame/ exactly as the newest version has it: published as a "
                    u"chunk store beside the packages."_s, u"folder"_s},
        {u"store"_s, u"The chunk store, which grows from release to release (default: OUT/store)."_s,
         u"folder"_s},
        {u"keep"_s, u"A file of the tree that players change and updates never overwrite: a path or a "
                    u"glob such as varngame/cfg/*.cfg ('*' stays within a name). Repeatable."_s,
         u"pattern"_s},
        {u"quick"_s, u"Packs with 7-Zip's fastest level and compresses the store at zstd's default: a "
                     u"test release made in seconds, with larger packages and chunks."_s},
        {u"prune"_s, u"With --store and --keep-versions: removes from the store what none of the trees of "
                      u"the newest versions names, once it has been unnamed for the grace period."_s},
        {u"keep-versions"_s, u"With --prune: how many of the newest versions' trees to keep."_s, u"count"_s},
        {u"grace"_s, u"With --prune: the days a file named by no kept tree stays (default 14; 0 removes it "
                     u"at once)."_s, u"days"_s},
        {u"dry-run"_s, u"With --prune: only says what it would remove."_s},
        {u"mirror"_s, u"Another address that serves the same files as the base URL (an http or "
                      u"https folder); updaters fetch from all of them. Repeatable."_s, u"url"_s},
    });
    options.process(app);
    const bool pruning = options.isSet(u"prune"_s);
    for (const QString &required : {u"base-url"_s, u"out"_s, u"base"_s, u"patch"_s, u"fix"_s,
                                    u"updater"_s, u"updater-version"_s}) {
        if (!pruning && !options.isSet(required)) {
            std::fprintf(stderr, "varn-release: --%s is required (see --help)\n", qPrintable(required));
            return 2;
        }
    }
    try {
        return pruning ? runPrune(options) : runRelease(options);
    } catch (const Exception &error) {
        std::fprintf(stderr, "varn-release: %s\n", qPrintable(error.message()));
        return 1;
    }
}
