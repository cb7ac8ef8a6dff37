#include "core/game/SteamLocations.h"

#include "core/game/GameFolders.h"
#include "core/text/KeyValues.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <functional>
#include <optional>

using namespace Qt::StringLiterals;

namespace SteamLocations {

namespace {

const QString flatpakHome = u"/.var/app/com.valvesoftware.Steam"_s;
const QString snapHome = u"/snap/steam/common"_s;
const QString registryFile = u"/.steam/registry.vdf"_s;

// The folders Steam is installed in when no registry file names it, below the home.
const QStringList usualFolders{
    u"/.local/share/Steam"_s,
    u"/.steam/steam"_s,
    u"/.steam/debian-installation"_s,
    flatpakHome + u"/.local/share/Steam"_s,
    flatpakHome + u"/data/Steam"_s,
    snapHome + u"/.local/share/Steam"_s,
};

bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

QString registryValue(const QString &text, const QString &name)
{
    return KeyValues::lookup(text, {u"Registry"_s, u"HKCU"_s, u"Software"_s, u"Valve"_s,
                                    u"Steam"_s, name});
}

// A path as Steam wrote it, or empty where it names no folder here. Steam on Linux writes its
// sourcemods folder with a Windows separator before the last part
// ("/home/me/.local/share/Steam/steamapps\sourcemods"); a path that is not absolute would be
// taken from the updater's working folder.
QString writtenPath(const QString &value)
{
    const QString path = QDir::cleanPath(QString(value).replace(u'\\', u'/'));
    return path.startsWith(u'/') ? path : QString();
}

// The Steam folder that a registry file names, with Steam's own sourcemods folder where it
// names one; `toHost` turns the paths written into the host's.
std::optional<Candidate> fromRegistry(const QString &path,
                                      const std::function<QString(const QString &)> &toHost)
{
    QFile file(path);
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromUtf8(file.readAll());
    const QString steamPath = writtenPath(registryValue(text, u"SteamPath"_s));
    if (steamPath.isEmpty())
        return std::nullopt;
    const QString steamFolder = toHost(steamPath);
    const QString named = writtenPath(registryValue(text, u"SourceModInstallPath"_s));
    return Candidate{steamFolder, named.isEmpty() ? GameFolders::sourcemodsFolder(steamFolder, u'/')
                                                  : toHost(named)};
}

} // namespace

QString hostPathFromFlatpak(const QString &path, const QString &home)
{
    const QString root = QDir::cleanPath(home);
    const QString sandboxHome = root + flatpakHome;
    // The Flatpak's own folder is also seen at its host path inside the sandbox; older
    // versions of the Flatpak put Steam there and wrote it so.
    if (isUnder(path, sandboxHome) || !isUnder(path, root))
        return path;
    return sandboxHome + path.sliced(root.size());
}

QList<Candidate> candidates(const QString &home)
{
    const QString root = QDir::cleanPath(home);
    const auto asWritten = [](const QString &path) { return path; };
    const auto fromFlatpak = [&root](const QString &path) {
        return hostPathFromFlatpak(path, root);
    };
    QList<Candidate> found;
    const auto add = [&found](const std::optional<Candidate> &named) {
        if (named)
            found.append(*named);
    };
    add(fromRegistry(root + registryFile, asWritten));
    add(fromRegistry(root + flatpakHome + registryFile, fromFlatpak));
    add(fromRegistry(root + snapHome + registryFile, asWritten));
    for (const QString &folder : usualFolders)
        found.append({root + folder, GameFolders::sourcemodsFolder(root + folder, u'/')});
    return found;
}

Found find(const QString &home)
{
    Found found;
    found.searched = true;

    // A Steam folder is often reached twice (~/.steam/steam links to ~/.local/share/Steam, and
    // registry files name the usual folders): the first way it was found stands for it.
    QList<Candidate> present;
    QSet<QString> seen;
    for (const Candidate &candidate : candidates(home)) {
        const QFileInfo folder(candidate.steamFolder);
        if (!folder.isDir())
            continue;
        const QString canonical = folder.canonicalFilePath();
        if (seen.contains(canonical))
            continue;
        seen.insert(canonical);
        present.append(candidate);
    }
    if (present.isEmpty())
        return found;

    const auto firstWhere = [&present](auto test) {
        return std::find_if(present.cbegin(), present.cend(), test) - present.cbegin();
    };
    const auto holdsMod = [](const Candidate &candidate) {
        return QFileInfo(candidate.sourcemods + u'/' + GameFolders::modFolderName).isDir();
    };
    const auto hasSourcemods = [](const Candidate &candidate) {
        return QFileInfo(candidate.sourcemods).isDir();
    };
    qsizetype taken = firstWhere(holdsMod);
    found.choice = Choice::HoldsMod;
    if (taken == present.size()) {
        taken = firstWhere(hasSourcemods);
        found.choice = Choice::HasSourcemods;
    }
    if (taken == present.size()) {
        taken = 0;
        found.choice = Choice::FoundFirst;
    }
    if (present.size() == 1)
        found.choice = Choice::Only;

    found.sourcemods = present[taken].sourcemods;
    for (qsizetype i = 0; i < present.size(); ++i)
        if (i != taken)
            found.others.append(present[i].sourcemods);
    return found;
}

QString choiceNote(const Found &found)
{
    if (found.others.isEmpty())
        return {};
    QString why;
    switch (found.choice) {
    case Choice::Only:
    case Choice::HoldsMod:
        why = u"it holds Varn"_s;
        break;
    case Choice::HasSourcemods:
        why = u"none holds Varn, and it is the first with a sourcemods folder"_s;
        break;
    case Choice::FoundFirst:
        why = u"none has a sourcemods folder yet, and it was found first"_s;
        break;
    }
    QStringList others;
    for (const QString &folder : found.others)
        others.append(u'"' + QDir::toNativeSeparators(folder) + u'"');
    return u"Steam was found in %1 places; using \"%2\" (%3). Also found: %4."_s.arg(
        QString::number(found.others.size() + 1), QDir::toNativeSeparators(found.sourcemods), why,
        others.join(u", "_s));
}

} // namespace SteamLocations
