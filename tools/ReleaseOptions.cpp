/*
 * Turns the command line into one ReleaseOptions, or throws at the first thing that would stop the
 * release. ReleaseOptions::read() runs the helpers in turn, each filling its own fields of the
 * same object, and some lean on fields set before them: the Linux updater's address is built on
 * baseUrl, and the default store lies under out. folderOption(), countOption() and today() stand
 * outside the unnamed namespace because the prune command uses them too.
 */
#include "ReleaseOptions.h"

#include "core/Exception.h"
#include "core/fs/FileFailure.h"
#include "core/program/ProgramImage.h"
#include "core/store/TreeIndex.h"
#include "core/text/TextFile.h"
#include "platform/Platform.h"
#include "ReleaseFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

// The last version line counts, so version=1.3 followed by version=1.4 gives 1.4. An empty last
// value is refused even when an earlier line has one. A missing file leaves the list empty and so
// ends in the same error as a file without the line.
QString versionIn(const QString &folder, const QString &label)
{
    if (!QFileInfo(folder).isDir())
        throw Exception(label + u" folder \""_s + folder + u"\" does not exist"_s);
    const QString versionFile = folder + u"/varngame/version.txt"_s;
    QStringList versions;
    if (QFileInfo(versionFile).isFile())
        versions = TextFile::valuesNamed(TextFile::load(versionFile), u"version"_s);
    if (versions.isEmpty() || versions.last().isEmpty())
        throw Exception(label + u" has no version: \""_s + versionFile
                        + u"\" needs a line version=..."_s);
    return versions.last();
}

// The names of a package's files, checked as those of a tree are (and as the updater checks the
// package's listing), so that a package that some players could not install is refused here.
void checkPackageNames(const QString &folder, const QString &label)
{
    // One TreePaths takes all the names of the package, so that add() can weigh a name against
    // those before it.
    TreePaths paths;
    for (const auto &[path, entry] : entriesUnder(folder)) {
        if (const std::optional<QString> problem = paths.add(path, TreePaths::Kind::File))
            throw Exception(u"The "_s + label + u" package cannot be published: "_s + *problem);
    }
}

// The mirrors as the manifest will name them; one the updater would pass over is refused.
QStringList mirrorsOf(const QStringList &given)
{
    QStringList mirrors;
    for (const QString &mirror : given) {
        // What Manifest::mirrors() reads back is kept, not the text as typed, and each option must
        // give exactly one mirror.
        const QStringList read = Manifest::mirrors({u"Mirrors="_s + mirror});
        // A value with ';' is refused whatever the count, since a list of two of which one was
        // passed over would also come back as one.
        if (read.size() != 1 || mirror.contains(u';'))
            throw Exception(u"--mirror "_s + mirror + u" is no http or https folder"_s);
        // Repeats are found by the form read back, and the first keeps its place in the order
        // given.
        if (!mirrors.contains(read.first()))
            mirrors += read;
    }
    return mirrors;
}

// The Linux build's updater to offer, named for its processor; a file that is no Linux program
// is refused, since every Linux updater would refuse it after the download.
void readLinuxUpdater(const QCommandLineParser &options, ReleaseOptions &release)
{
    const bool file = options.isSet(u"updater-linux"_s);
    // The two differ just when one option is given without the other.
    if (file != options.isSet(u"updater-linux-version"_s))
        throw Exception(u"--updater-linux and --updater-linux-version go together"_s);
    if (!file)
        return;
    const QString path = options.value(u"updater-linux"_s);
    QFile program(path);
    if (!program.open(QIODevice::ReadOnly))
        throw FileFailure::of(FileFailure::Action::Read, program);
    const ProgramImage::Kind kind = ProgramImage::read(program.read(ProgramImage::headSize));
    if (kind.format != ProgramImage::Format::Elf || kind.architecture.isEmpty())
        throw Exception(u"--updater-linux "_s + path + u" is no Linux program (it is "_s
                        + ProgramImage::describe(kind) + u')');
    ComponentUpdate update;
    update.Version = options.value(u"updater-linux-version"_s);
    // With version 1.4 and an architecture read as x86_64, this is the base URL followed by
    // VarnUpdater-1.4-linux-x86_64. The processor comes from the program's head, not from the name
    // of the file given.
    update.File = release.baseUrl + u"VarnUpdater-"_s + update.Version + u"-linux-"_s + kind.architecture;
    release.linuxUpdater = update;
    release.linuxUpdaterFile = path;
}

// 7-Zip is needed for every release, minisign only with --sign. Without it both minisign and
// secretKey stay empty, and stage() takes an empty minisign to mean an unsigned manifest.
void readTools(const QCommandLineParser &options, ReleaseOptions &release)
{
    release.sevenZip = createSystemPlatform()->sevenZipProgram();
    if (release.sevenZip.isEmpty())
        throw Exception(u"7-Zip's command line (7z, 7zz or 7za) is not installed"_s);
    if (!options.isSet(u"sign"_s))
        return;
    release.secretKey = options.value(u"sign"_s);
    release.minisign = QStandardPaths::findExecutable(u"minisign"_s);
    if (release.minisign.isEmpty())
        throw Exception(u"minisign, which signs the manifest, is not installed"_s);
    if (!QFileInfo(release.secretKey).isFile())
        throw Exception(u"Secret key \""_s + release.secretKey + u"\" does not exist"_s);
}

void readTree(const QCommandLineParser &options, ReleaseOptions &release)
{
    const bool withTree = options.isSet(u"tree"_s);
    if (!withTree && (options.isSet(u"store"_s) || options.isSet(u"keep"_s)))
        throw Exception(u"--store and --keep belong to a release with --tree"_s);
    // Set even without --tree, where it is the default under the output folder, because --store
    // alone was refused above. The default needs release.out, so read() must fill that first.
    release.store = options.isSet(u"store"_s) ? folderOption(options, u"store"_s) : release.out + u"/store"_s;
    if (!withTree)
        return;
    release.treeFolder = folderOption(options, u"tree"_s);
    release.treeVersion = versionIn(release.treeFolder, u"Tree"_s);
    release.keep = options.values(u"keep"_s);
}

} // namespace

// An option left out stays empty, so that callers can still tell it from a folder. From
// /work/tools, "../tree/" becomes /work/tree.
QString folderOption(const QCommandLineParser &options, const QString &name)
{
    const QString given = options.value(name);
    return given.isEmpty() ? given : QDir::cleanPath(QFileInfo(given).absoluteFilePath());
}

// Both bounds are allowed values. With 0 to 36500, "36500" passes, while "36501" and text that is
// no decimal number throw.
int countOption(const QCommandLineParser &options, const QString &name, const QString &unit, int least, int most)
{
    const QString value = options.value(name);
    const std::optional<qint64> count = TextFile::decimalValue(value);
    if (!count || *count < least || *count > most)
        throw Exception(u"--%1 needs a number of %2 from %3 to %4, not \"%5\""_s.arg(
            name, unit, QString::number(least), QString::number(most), value));
    // The cast loses nothing: the range was checked on the 64-bit value, and both bounds are ints.
    return int(*count);
}

QDate today()
{
    // The date is taken in UTC, so that machines in different time zones agree on it for an expiry
    // and for the grace of a prune.
    return QDateTime::currentDateTimeUtc().date();
}

ReleaseOptions ReleaseOptions::read(const QCommandLineParser &options)
{
    ReleaseOptions release;
    release.baseUrl = options.value(u"base-url"_s);
    // File names are appended straight to the base URL, so without the slash a name would run into
    // its last folder.
    if (!release.baseUrl.endsWith(u'/'))
        release.baseUrl += u'/';
    release.out = folderOption(options, u"out"_s);
    // All three packages are required: versionIn() throws for a folder that is not there, and it
    // runs before checkPackageNames() walks that folder. The option's name also becomes the start
    // of the archive's name.
    for (const auto &[component, option, label] : {std::tuple{Base, u"base"_s, u"Base"_s},
                                                   std::tuple{Patch, u"patch"_s, u"Patch"_s},
                                                   std::tuple{Fix, u"fix"_s, u"Fix"_s}}) {
        const QString folder = folderOption(options, option);
        release.packages.append({component, option, label, folder, versionIn(folder, label)});
        checkPackageNames(folder, label);
    }
    // Every check asks the updater file's size, so a release always names one: the current
    // updater, or a newer one to offer.
    release.updater = options.value(u"updater"_s);
    if (!QFileInfo(release.updater).isFile())
        throw Exception(u"Updater \""_s + release.updater + u"\" does not exist"_s);
    release.updaterVersion = options.value(u"updater-version"_s);
    readLinuxUpdater(options, release);
    if (options.isSet(u"changelog"_s))
        release.changelog = TextFile::load(options.value(u"changelog"_s));
    // Counted from today's UTC date, so 0 gives today itself. Without the option the date stays
    // null.
    if (options.isSet(u"expires"_s))
        release.expires = today().addDays(countOption(options, u"expires"_s, u"days"_s, 0, 36500));
    release.mirrors = mirrorsOf(options.values(u"mirror"_s));
    readTree(options, release);
    release.quick = options.isSet(u"quick"_s);
    readTools(options, release);
    return release;
}
