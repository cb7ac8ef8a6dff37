// varn-release: builds a release for the update server from a folder per component.
//
// Each component folder holds the package's files as they land in the sourcemods folder
// (varngame/..., with varngame/version.txt naming the component's version). The tool packs each
// folder with 7-Zip, adds the updater executable, writes updatevarn.cfg with the files'
// addresses under the base URL, their sizes and SHA-256 hashes, optionally an expiry date, signs
// it with minisign when asked (updatevarn.cfg.minisig), and prints what to upload. Everything is
// built aside first: on any error the output folder is left as it was.

#include "VarnConfig.h"
#include "core/Exception.h"
#include "core/text/Manifest.h"
#include "core/text/TextFile.h"
#include "platform/Platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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

// The published file's size and SHA-256, as the updater checks its download.
void describe(ComponentUpdate &update, const QString &file)
{
    QFile published(file);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!published.open(QIODevice::ReadOnly) || !hash.addData(&published))
        throw Exception(u"Cannot read \""_s + file + u"\": "_s + published.errorString());
    update.Size = published.size();
    update.SHA256 = hash.result();
}

QDate expiryDate(const QString &days)
{
    const std::optional<qint64> count = TextFile::decimalValue(days);
    if (!count || *count > 36500)
        throw Exception(u"--expires needs a number of days from 0 to 36500, not \""_s + days + u"\""_s);
    return QDateTime::currentDateTimeUtc().date().addDays(*count);
}

// minisign runs on this terminal, so that it can ask the secret key's password.
void sign(const QString &minisign, const QString &secretKey, const QString &manifest)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(minisign, {u"-S"_s, u"-s"_s, secretKey, u"-m"_s, manifest});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw Exception(u"minisign could not sign the manifest with \""_s + secretKey + u"\""_s);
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

    const QDate expires = options.isSet(u"expires"_s) ? expiryDate(options.value(u"expires"_s)) : QDate();

    const QString sevenZip = createSystemPlatform()->sevenZipProgram();
    if (sevenZip.isEmpty())
        throw Exception(u"7-Zip's command line (7z, 7zz or 7za) is not installed"_s);
    const QString secretKey = options.value(u"sign"_s);
    QString minisign;
    if (options.isSet(u"sign"_s)) {
        minisign = QStandardPaths::findExecutable(u"minisign"_s);
        if (minisign.isEmpty())
            throw Exception(u"minisign, which signs the manifest, is not installed"_s);
        if (!QFileInfo(secretKey).isFile())
            throw Exception(u"Secret key \""_s + secretKey + u"\" does not exist"_s);
    }

    QDir().mkpath(QFileInfo(out).absolutePath());
    QTemporaryDir staging(QFileInfo(out).absolutePath() + u"/.varn-release-XXXXXX"_s);
    if (!staging.isValid())
        throw Exception(u"Cannot create a folder beside \""_s + out + u"\""_s);
    QStringList files;
    for (const ComponentFolder &component : components) {
        const QString name = updates[component.index].File.sliced(baseUrl.size());
        pack(sevenZip, QFileInfo(options.value(component.option)).absoluteFilePath(),
             staging.filePath(name));
        describe(updates[component.index], staging.filePath(name));
        files.append(name);
    }
    const QString updaterName = updates[Updater].File.sliced(baseUrl.size());
    if (!QFile::copy(updater, staging.filePath(updaterName)))
        throw Exception(u"Cannot copy \""_s + updater + u"\""_s);
    describe(updates[Updater], staging.filePath(updaterName));
    files.append(updaterName);
    TextFile::save(staging.filePath(u"updatevarn.cfg"_s), Manifest::write(updates, changelog, expires));
    files.append(u"updatevarn.cfg"_s);
    if (!minisign.isEmpty()) {
        sign(minisign, secretKey, staging.filePath(u"updatevarn.cfg"_s));
        files.append(u"updatevarn.cfg.minisig"_s);
    }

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
    if (!minisign.isEmpty())
        std::printf("Its signature updatevarn.cfg.minisig goes beside it.\n");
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
        {u"expires"_s, u"The manifest expires this many days from today (UTC)."_s, u"days"_s},
        {u"sign"_s, u"Signs the manifest with this minisign secret key; minisign asks its password."_s,
         u"secret-key-file"_s},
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
