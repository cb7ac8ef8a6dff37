/*
 * Makes a release in four steps that runRelease() calls in order: plan() decides versions and
 * addresses, stage() builds the files in a temporary folder, publish() moves them to the output
 * folder, and summary() prints what to upload. The Plan is filled in further while staging, as
 * sizes and hashes become known. Staged then carries the file names, in the order they are moved,
 * and the tree's results to the last two steps. A failure is thrown, so no later step runs after
 * it.
 */
#include "ReleaseRun.h"

#include "core/Exception.h"
#include "core/fs/Entries.h"
#include "core/fs/FileFailure.h"
#include "core/fs/MoveFile.h"
#include "core/store/StoreLayout.h"
#include "core/text/Counted.h"
#include "core/text/TextFile.h"
#include "ReleaseOptions.h"
#include "ReleasePackages.h"
#include "TreePublishing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

using namespace Qt::StringLiterals;

namespace {

// What the release will hold, before anything is built: the manifest's records, and the tree.
struct Plan
{
    ComponentUpdates updates;
    std::optional<TreePublishing::Plan> tree;
};

// What was built in the staging folder, to be moved into the output folder.
struct Staged
{
    QStringList files; // names in the staging folder, as they are uploaded
    std::optional<TreePublishing::Published> tree;
};

// Only versions, types and addresses are set here; size, hash and piece list wait for describe(),
// once the file exists. Version 1.4 of the base package gets the base URL followed by base-1.4.7z.
Plan plan(const ReleaseOptions &options)
{
    Plan planned;
    for (const ReleaseOptions::Package &package : options.packages) {
        ComponentUpdate &update = planned.updates[package.component];
        update.Version = package.version;
        update.Type = u"Auto"_s;
        update.File = options.baseUrl + package.option + u'-' + package.version + u".7z"_s;
    }
    ComponentUpdate &updater = planned.updates[Updater];
    updater.Version = options.updaterVersion;
    updater.Type = u"Auto"_s;
    updater.File = options.baseUrl + u"VarnUpdater-"_s + updater.Version + u".exe"_s;
    // Without --tree the plan's tree stays unset, and the later steps test that rather than the
    // option.
    if (!options.treeFolder.isEmpty())
        planned.tree = TreePublishing::plan(options.treeFolder, options.treeVersion, options.keep);
    return planned;
}

// Describes a file put in the staging folder under the name its address ends with.
void add(Staged &staged, const QTemporaryDir &staging, ComponentUpdate &update, const QString &name)
{
    // The file's name goes in before that of its piece list, which is added only when describe()
    // wrote one.
    staged.files.append(name);
    if (ReleasePackages::describe(update, staging.filePath(name)))
        staged.files.append(name + ReleasePackages::piecesSuffix);
}

// Copies `source` into the staging folder under the name its address ends with.
void copyIn(Staged &staged, const QTemporaryDir &staging, const ReleaseOptions &options,
            ComponentUpdate &update, const QString &source)
{
    // Each address was made as base URL plus name, so cutting off the base URL's length leaves the
    // name. The source's own name is not used.
    const QString name = update.File.sliced(options.baseUrl.size());
    QFile file(source);
    // QFile::copy() does not overwrite, so two files of the same name stop the release instead of
    // one replacing the other.
    if (!file.copy(staging.filePath(name)))
        throw FileFailure::of(FileFailure::Action::Copy, file);
    add(staged, staging, update, name);
}

// The order matters: a file is described before its record is written to the manifest, and the
// manifest is complete before it is saved and signed. A line added after signing would make the
// signature fail.
Staged stage(const ReleaseOptions &options, Plan &planned, const QTemporaryDir &staging)
{
    Staged staged;
    QStringList packageFolders;
    for (const ReleaseOptions::Package &package : options.packages) {
        ComponentUpdate &update = planned.updates[package.component];
        const QString name = update.File.sliced(options.baseUrl.size());
        ReleasePackages::pack(options.sevenZip, package.folder, staging.filePath(name), options.quick);
        add(staged, staging, update, name);
        packageFolders.append(package.folder);
    }
    copyIn(staged, staging, options, planned.updates[Updater], options.updater);
    // Needs the sizes and hashes that add() and copyIn() have just put into the records above.
    QStringList manifest = Manifest::write(planned.updates, options.changelog, options.expires);
    if (options.linuxUpdater) {
        // A copy, because the options are const while copyIn() fills in the size, the hash and any
        // piece list.
        ComponentUpdate update = *options.linuxUpdater;
        copyIn(staged, staging, options, update, options.linuxUpdaterFile);
        manifest += Manifest::linuxUpdaterLines(update);
    }
    if (planned.tree) {
        // The plan's tree is moved from here on and must not be used again; later steps read
        // staged.tree.
        staged.tree = TreePublishing::stage(std::move(*planned.tree), packageFolders, options.store,
                                            options.baseUrl, options.quick);
        manifest += Manifest::treeLines(staged.tree->release);
    }
    manifest += Manifest::mirrorLines(options.mirrors);
    TextFile::save(staging.filePath(u"updatevarn.cfg"_s), manifest);
    // The manifest is listed after all the files it names. publish() moves in this order, so a
    // manifest in the output folder has its files beside it already.
    staged.files.append(u"updatevarn.cfg"_s);
    if (!options.minisign.isEmpty()) {
        ReleasePackages::sign(options.minisign, options.secretKey, staging.filePath(u"updatevarn.cfg"_s));
        staged.files.append(u"updatevarn.cfg.minisig"_s);
    }
    return staged;
}

// The tree's index into the store, then the staged files into the output folder; an index this
// release added goes again when a file cannot move: no manifest names it, and a later release
// would take its files for earlier ones.
void publish(const ReleaseOptions &options, const Staged &staged, const QTemporaryDir &staging)
{
    // Set only once this run has written the index. One that was there before may be named by an
    // earlier release's manifest, so a failure leaves it alone.
    bool indexNew = false;
    try {
        if (staged.tree && !QFileInfo::exists(staged.tree->indexFile)) {
            QDir().mkpath(QFileInfo(staged.tree->indexFile).path());
            TextFile::saveBytes(staged.tree->indexFile, staged.tree->index);
            indexNew = true;
        }
        std::error_code error;
        // The error code form does not throw on a file system failure, so it can be turned into an
        // Exception, which the handler below catches to take back a new index. A folder that
        // already exists is no error.
        std::filesystem::create_directories(Entries::fileSystemPath(options.out), error);
        if (error)
            throw Exception(FileFailure::of(FileFailure::Action::Create, options.out, error).terse());
        // The output folder may be a file system of its own, which the staging folder beside it
        // is not: moveFile() copies there.
        for (const QString &name : staged.files) {
            // An empty result means the file was moved.
            const std::optional<FileFailure> unmoved =
                moveFile(staging.filePath(name), QDir(options.out).filePath(name));
            if (unmoved)
                throw Exception(u"Cannot move \"%1\" into %2: %3"_s.arg(name, FileFailure::quoted(options.out),
                                                                         unmoved->systemText()));
        }
    } catch (const Exception &) {
        if (indexNew)
            QFile::remove(staged.tree->indexFile);
        // Rethrows the same exception, so that the caller sees the first cause.
        throw;
    }
}

// Runs after publish(), so nothing is announced for upload unless every file was moved.
void summary(const ReleaseOptions &options, const Staged &staged)
{
    std::printf("Upload these files of %s to %s\n", qPrintable(QDir(options.out).absolutePath()),
                qPrintable(options.baseUrl));
    for (const QString &name : staged.files)
        std::printf("  %s\n", qPrintable(name));
    std::printf("The manifest belongs at %supdatevarn.cfg, the address the updater asks.\n",
                qPrintable(options.baseUrl));
    if (!options.minisign.isEmpty())
        std::printf("Its signature updatevarn.cfg.minisig goes beside it.\n");
    // Sizes are in MB of a million bytes: 12345678 bytes print as 12.35 MB. The update line is
    // left out when there are no update packs. The store must be uploaded before the manifest,
    // because a player who reads the new manifest at once will ask for the index and chunks it
    // leads to.
    if (const auto &tree = staged.tree) {
        std::printf("The tree of version %s: %d files in %d chunks, %d of them new to the store; a fresh\n"
                    "installation fetches %d packs of %.2f MB in all.\n",
                    qPrintable(options.treeVersion), tree->files, tree->chunks, tree->newChunks, tree->packs,
                    double(tree->packBytes) / 1e6);
        if (tree->updatePacks > 0)
            std::printf("An update from version %s fetches the %s new since it in %s of %.2f MB.\n",
                        qPrintable(tree->updateFrom), qPrintable(counted(tree->updateChunks, u"chunk", u"chunks")),
                        qPrintable(counted(tree->updatePacks, u"pack", u"packs")),
                        double(tree->updatePackBytes) / 1e6);
        std::printf("Upload the store %s to %sstore/ too, before the manifest (files already there\n"
                    "never change); this release's index is %s.\n",
                    qPrintable(QDir(options.store).absolutePath()), qPrintable(options.baseUrl),
                    qPrintable(StoreLayout::treePath(tree->release.sha256)));
    }
    for (const QString &mirror : options.mirrors)
        std::printf("Copy the same files to the mirror %s, under the same names.\n", qPrintable(mirror));
}

} // namespace

int runRelease(const QCommandLineParser &commandLine)
{
    // All options are checked here, before any folder is made.
    const ReleaseOptions options = ReleaseOptions::read(commandLine);
    Plan planned = plan(options);
    QDir().mkpath(QFileInfo(options.out).absolutePath());
    // The folder lies beside the output folder, so the moves can usually be plain renames:
    // /srv/release gives /srv/.varn-release- and six random characters. This relies on options.out
    // having no trailing slash, with which absolutePath() would give the output folder itself.
    // QTemporaryDir removes the folder when this function ends, also by an exception.
    QTemporaryDir staging(QFileInfo(options.out).absolutePath() + u"/.varn-release-XXXXXX"_s);
    if (!staging.isValid())
        throw Exception(u"Cannot create a folder beside %1: %2"_s.arg(FileFailure::quoted(options.out),
                                                                      staging.errorString()));
    const Staged staged = stage(options, planned, staging);
    publish(options, staged, staging);
    summary(options, staged);
    return 0;
}
