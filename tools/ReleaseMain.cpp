// varn-release: builds a release for the update server from a folder per component.
//
// Each component folder holds the package's files as they land in the sourcemods folder
// (varngame/..., with varngame/version.txt naming the component's version). The tool packs each
// folder with 7-Zip, adds the updater executable, writes updatevarn.cfg with the files'
// addresses under the base URL, and prints what to upload. Everything is built aside first: on any error the output folder is
// left as it was.

#include "VarnConfig.h"
#include "core/Exception.h"
#include "core/Manifest.h"
#include "core/TextFile.h"
#include "platform/Platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

struct ComponentFolder
{
    Component index;
    QString option;
    QString label;
};

const ComponentFolder components[] = {{Base, u"base"_s, u"Base"_s},
                                {Patch, u"patch"_s, u"Patch"_s},
                                {Fix, u"fix"_s, u"Fix"_s}};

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

void pack(const QString &sevenZip, const QString &folder, const QString &archive)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(sevenZip, {u"a"_s, u"-bd"_s, u"-y"_s, archive, u"."_s});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"7-Zip could not pack \""_s + folder + u"\":\n"_s
                        + QString::fromLocal8Bit(process.readAll()));
}

int run(const QCommandLineParser &options)
{
    QString baseUrl = options.value(u"base-url"_s);
    if (!baseUrl.endsWith(u'/'))
        baseUrl += u'/';
    const QString out = options.value(u"out"_s);

    ComponentUpdates updates;
    for (const ComponentFolder &component : components) {
        ComponentUpdate &update = updates[component.index];
        update.Version = versionIn(options.value(component.option), component.label);
        update.Type = u"Auto"_s;
        update.File = baseUrl + component.option + u'-' + update.Version + u".7z"_s;
    }
    // Every check asks the updater file's size, so a release always names one: the current
    // updater, or a newer one to offer.
    const QString updater = options.value(u"updater"_s);
    if (!QFileInfo(updater).isFile())
        throw Exception(u"Updater \""_s + updater + u"\" does not exist"_s);
    updates[Updater].Version = options.value(u"updater-version"_s);
    updates[Updater].Type = u"Auto"_s;
    updates[Updater].File = baseUrl + u"VarnUpdater-"_s + updates[Updater].Version + u".exe"_s;
    QStringList changelog;
    if (options.isSet(u"changelog"_s))
        changelog = TextFile::load(options.value(u"changelog"_s));

    const QString sevenZip = createSystemPlatform()->sevenZipProgram();
    if (sevenZip.isEmpty())
        throw Exception(u"7-Zip's command line (7z, 7zz or 7za) is not installed"_s);

    QDir().mkpath(QFileInfo(out).absolutePath());
    QTemporaryDir staging(QFileInfo(out).absolutePath() + u"/.varn-release-XXXXXX"_s);
    if (!staging.isValid())
        throw Exception(u"Cannot create a folder beside \""_s + out + u"\""_s);
    QStringList files;
    for (const ComponentFolder &component : components) {
        const QString name = updates[component.index].File.sliced(baseUrl.size());
        pack(sevenZip, QFileInfo(options.value(component.option)).absoluteFilePath(),
             staging.filePath(name));
        files.append(name);
    }
    const QString updaterName = updates[Updater].File.sliced(baseUrl.size());
    if (!QFile::copy(updater, staging.filePath(updaterName)))
        throw Exception(u"Cannot copy \""_s + updater + u"\""_s);
    files.append(updaterName);
    TextFile::save(staging.filePath(u"updatevarn.cfg"_s), Manifest::write(updates, changelog));
    files.append(u"updatevarn.cfg"_s);

    if (!QDir().mkpath(out))
        throw Exception(u"Cannot create \""_s + out + u"\""_s);
    for (const QString &name : files) {
        const QString target = QDir(out).filePath(name);
        QFile::remove(target);
        if (!QFile::rename(staging.filePath(name), target))
            throw Exception(u"Cannot move \""_s + name + u"\" into \""_s + out + u"\""_s);
    }

    std::printf("Upload these files of %s to %s\n", qPrintable(QDir(out).absolutePath()),
                qPrintable(baseUrl));
    for (const QString &name : files)
        std::printf("  %s\n", qPrintable(name));
    std::printf("The manifest belongs at %supdatevarn.cfg, the address the updater asks.\n",
                qPrintable(baseUrl));
    return 0;
}

} // namespace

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
    });
    options.process(app);
    for (const QString &required : {u"base-url"_s, u"out"_s, u"base"_s, u"patch"_s, u"fix"_s,
                                    u"updater"_s, u"updater-version"_s}) {
        if (!options.isSet(required)) {
            std::fprintf(stderr, "varn-release: --%s is required (see --help)\n", qPrintable(required));
            return 2;
        }
    }
    try {
        return run(options);
    } catch (const Exception &error) {
        std::fprintf(stderr, "varn-release: %s\n", qPrintable(error.message()));
        return 1;
    }
}
