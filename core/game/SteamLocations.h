#pragma once

#include <QString>
#include <QStringList>

// Where Steam keeps its folder on Linux, in each way players install it:
// - the native package: ~/.local/share/Steam (reached too through the link ~/.steam/steam),
//   or Debian's ~/.steam/debian-installation, with its registry file ~/.steam/registry.vdf;
// - Flatpak: the sandbox's home is ~/.var/app/com.valvesoftware.Steam, so Steam lives in its
//   .local/share/Steam (older versions of the Flatpak: its data/Steam), and the paths Steam
//   writes into its registry file are the sandbox's view of them;
// - Snap: ~/snap/steam/common is Steam's home, seen at the same path inside the snap and out.
// Every place is gathered, and the Steam folder that holds the modification wins.
namespace SteamLocations {

// Why the sourcemods folder in use was taken over the others.
enum class Choice {
    Only,          // no other Steam was found
    HoldsMod,      // it holds the modification
    HasSourcemods, // none holds the modification; it is the first with a sourcemods folder
    FoundFirst,    // none has a sourcemods folder; it was found first
};

struct Found
{
    // The sourcemods folder to use, without a trailing separator; empty when no Steam was found.
    QString sourcemods;
    Choice choice = Choice::Only;
    // The sourcemods folders of the other Steam installations, in the order they were found.
    QStringList others;
    // Whether the player's folders were searched, so that finding nothing is worth telling;
    // false where Steam's folder is only read from its registry value (Windows).
    bool searched = false;
};

// One place Steam may be: its folder and its sourcemods folder, as the host sees them.
struct Candidate
{
    QString steamFolder;
    QString sourcemods;

    friend bool operator==(const Candidate &, const Candidate &) = default;
};

// The places to look for Steam in `home`, in the order they are tried: what the native, the
// Flatpak and the Snap registry files name, then the usual folders. Nothing is checked yet;
// only the registry files are read, and one that cannot be read names nothing.
QList<Candidate> candidates(const QString &home);

// A path that the Flatpak's Steam wrote, as it is on the host: the sandbox sees its own home
// (~/.var/app/com.valvesoftware.Steam) where the host has `home`. Paths outside the home,
// such as a library the player shared with the sandbox, are the same on both sides.
QString hostPathFromFlatpak(const QString &path, const QString &home);

// Looks in every place of candidates(): keeps the Steam folders that exist, each once however
// it is reached, and takes the one whose sourcemods folder holds the modification, else the
// first with a sourcemods folder, else the first.
Found find(const QString &home);

// For the player, when several Steam installations were found: the sourcemods folder taken and
// why, and the others, one sentence each. Empty when at most one was found.
QString choiceNote(const Found &found);

} // namespace SteamLocations
