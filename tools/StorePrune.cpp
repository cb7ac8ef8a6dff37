/*
 * Removes from a chunk store what no kept tree names any more, once a grace period has passed.
 * runPrune() checks the options, reads the tree indexes and the marks of earlier prunes, and has
 * StorePruning::plan() sort the files into those to remove now and those still waiting. The plan
 * is printed first and then carried out, unless this is a dry run. Anything that leaves in doubt
 * what the trees name stops the run before a plan is made.
 */
#include "StorePrune.h"

#include "core/Exception.h"
#include "core/fs/FileFailure.h"
#include "core/store/StorePruning.h"
#include "core/store/StoreTrees.h"
#include "core/text/Counted.h"
#include "ReleaseOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// A player who read the manifest before a release still finds what it named for this long: a
// window left open for days, a mirror that copies the store once a week.
constexpr int defaultGraceDays = 14;

// A path under neither chunks/ nor packs/ is counted as a tree index. A chunk of 1500000 bytes and
// a pack of 500000 make 2 files of 2.00 MB, with no tree indexes.
QString sizeOf(const QList<StorePruning::StoreFile> &files, const QString &verb)
{
    qint64 bytes = 0;
    int chunks = 0, packs = 0, indexes = 0;
    for (const StorePruning::StoreFile &file : files) {
        bytes += file.size;
        (file.path.startsWith(u"chunks/"_s) ? chunks : file.path.startsWith(u"packs/"_s) ? packs : indexes)++;
    }
    return u"%1 %2 of %3 MB: %4, %5 and %6"_s.arg(
        verb, counted(files.size(), u"file", u"files"), QString::number(double(bytes) / 1e6, 'f', 2),
        counted(chunks, u"chunk", u"chunks"), counted(packs, u"pack", u"packs"),
        counted(indexes, u"tree index", u"tree indexes"));
}

} // namespace

int runPrune(const QCommandLineParser &options)
{
    if (!options.isSet(u"store"_s) || !options.isSet(u"keep-versions"_s))
        throw Exception(u"--prune needs --store and --keep-versions"_s);
    const QString store = folderOption(options, u"store"_s);
    // At least one version must be kept, so a prune cannot be asked to drop them all. A grace of 0
    // days is allowed.
    const int keep = countOption(options, u"keep-versions"_s, u"versions"_s, 1, 1000000);
    const int grace = options.isSet(u"grace"_s) ? countOption(options, u"grace"_s, u"days"_s, 0, 36500)
                                                : defaultGraceDays;
    if (!QFileInfo(store).isDir())
        throw Exception(u"Store \""_s + store + u"\" does not exist"_s);
    const StoreTrees::Listing listing = StoreTrees::read(store);
    // An index that cannot be read may name chunks that no other does; going on would count those
    // as unnamed and remove them in time.
    if (!listing.unreadable.isEmpty())
        throw Exception(u"Nothing was pruned: "_s + QDir(store).filePath(listing.unreadable.first())
                        + u" is no tree index, so what it names is not known. Restore it, or remove it "
                          u"if no manifest names it."_s);
    // With no tree to keep, every file would count as unnamed. This also stops a run on a folder
    // that is no store.
    if (listing.trees.isEmpty())
        throw Exception(u"Store \""_s + store + u"\" holds no tree index"_s);
    QFile marks(QDir(store).filePath(StorePruning::marksFile));
    QByteArray marked;
    // A store without a marks file has no marks yet, which is no error. One that exists but cannot
    // be opened is: taken as empty, it would lose the days from which the grace is counted.
    if (marks.exists()) {
        if (!marks.open(QIODevice::ReadOnly))
            throw FileFailure::of(FileFailure::Action::Read, marks);
        marked = marks.readAll();
    }
    const StorePruning::Plan plan = StorePruning::plan(StorePruning::listFiles(store), listing.trees,
                                                       StorePruning::readMarks(marked), today(), keep, grace);
    const bool dryRun = options.isSet(u"dry-run"_s);
    // One version prints as "1.4", three as "1.2, 1.3 and 1.4". The size test also covers an empty
    // list, on which last() must not be called.
    const auto listed = [](const QStringList &versions) {
        return versions.size() < 2 ? versions.join(QString())
                                   : versions.first(versions.size() - 1).join(u", "_s) + u" and "_s + versions.last();
    };
    std::printf("Kept: the trees of %s %s, and all they name.\n",
                plan.keptVersions.size() == 1 ? "version" : "versions", qPrintable(listed(plan.keptVersions)));
    if (!plan.droppedVersions.isEmpty())
        std::printf("Not kept: the trees of %s %s.\n", plan.droppedVersions.size() == 1 ? "version" : "versions",
                    qPrintable(listed(plan.droppedVersions)));
    if (plan.remove.isEmpty())
        std::printf("Nothing to remove.\n");
    else
        std::printf("%s.\n", qPrintable(sizeOf(plan.remove, dryRun ? u"Would remove"_s : u"Removes"_s)));
    // These files are unnamed too, but their grace has not run out; nextRemoval is the date to
    // prune again.
    if (!plan.waiting.isEmpty())
        std::printf("%s, named by no kept tree, stay until %s: a grace of %s from the day a prune first found "
                    "them unnamed.\n",
                    qPrintable(sizeOf(plan.waiting, u"These"_s)),
                    qPrintable(plan.nextRemoval.toString(Qt::ISODate)), qPrintable(counted(grace, u"day", u"days")));
    // A dry run prints the same plan and skips this step. carryOut() is called even when there is
    // nothing to remove; only the advice about hosts and mirrors depends on that.
    if (!dryRun) {
        StorePruning::carryOut(store, plan);
        if (!plan.remove.isEmpty())
            std::printf("Remove them from the hosts and mirrors that serve the store too: a copy that deletes "
                        "what the store no longer holds (rsync --delete) does it.\n");
    }
    return 0;
}

