#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The piece list of a component's file (PiecesX, SizePiecesX, SHA256PiecesX): its address, its
// length in bytes and its SHA-256, so that the manifest's signature covers every piece.
struct PieceListRef
{
    QString address;
    qint64 size = -1;
    QByteArray sha256;
    // All three given and well formed: a web address, a length above 0, 32 bytes of hash.
    bool known() const;
    bool operator==(const PieceListRef &) const = default;
};

// What is known of one component: how its package installs ("Auto", "Manual"), where it lies,
// its latest version, the caption of its Update button while idle, and its size in megabytes
// (negative while unknown). Then what the manifest says the file is, to verify a download: its
// length in bytes (-1 when not given) and its SHA-256 (32 bytes, empty when not given).
struct ComponentUpdate
{
    QString Type;
    QString File;
    QString Version;
    QString ButtonCaption;
    float SizeMB = 0;
    qint64 Size = -1;
    QByteArray SHA256{}; // with an initialiser, records listed up to SizeMB need no more
    // Where the file's piece list lies, for a download in ranges to check each piece as it lands.
    PieceListRef Pieces{};
    // A SizeX or SHA256X line of this component had a value that is no byte count or no 64 hex
    // digits. Its field then stays unknown; a build that trusts keys must not install the file.
    bool ChecksMalformed = false;
    // How messages name the component ("Patch", "Varn Updater"); not part of the manifest.
    QString Name{};
};

enum Component { Base, Patch, Fix, Updater };

// The file tree a release also publishes as a chunk store: the version the tree holds
// (TreeVersion), the address of its index (Tree) with the index's length (SizeTree) and SHA-256
// (SHA256Tree), and the address of the store's folder (Store), under which the chunks lie at
// chunks/ab/abcd....zst.
struct TreeRelease
{
    QString version;
    QString index;
    qint64 size = -1;
    QByteArray sha256;
    QString store;
    bool operator==(const TreeRelease &) const = default;
};
using ComponentUpdates = std::array<ComponentUpdate, 4>;

// The update manifest: lines of name=value with the keys VersionX, TypeX and FileX for the four
// components, and Changes lines for the changelog. Names are matched exactly; anything else is
// ignored, so older updaters skip the keys added later: SizeX (bytes, decimal), SHA256X (64 hex
// digits, either case), PiecesX, SizePiecesX and SHA256PiecesX (the piece list's address, size
// and hash) and Expires (YYYY-MM-DD, a date in UTC).
namespace Manifest {

// Whose program the Updater record describes. Each system's build offers only a program it can
// run: the Windows build reads the keys of X = Updater, the Linux build those of X = UpdaterLinux
// (VersionUpdaterLinux, FileUpdaterLinux, SizeUpdaterLinux, SHA256UpdaterLinux...) and never
// the Windows ones.
enum class UpdaterKeys { Windows, Linux };

// Sets the fields the manifest names, leaving the others as they are; a key given twice takes
// its last value. Size, SHA256, Pieces and ChecksMalformed describe this manifest alone: they
// are cleared first, so no check of an earlier manifest is kept. A malformed piece list key
// leaves Pieces not known and sets no ChecksMalformed: the whole file's hash still guards the
// file. Returns the changelog: every Changes value followed by CR LF, in file order.
QString read(const QStringList &lines, ComponentUpdates &updates,
             UpdaterKeys updaterKeys = UpdaterKeys::Windows);

// The last Expires value: std::nullopt when the manifest has none, an invalid QDate when it is
// not a date written YYYY-MM-DD.
std::optional<QDate> expires(const QStringList &lines);

// The manifest's lines for these records: the twelve keys in the order the reader tests them
// (empty fields included), then SizeX for each known size, SHA256X (lower case) for each known
// hash, PiecesX, SizePiecesX and SHA256PiecesX for each known piece list, Expires when `expires`
// is valid, and a Changes line for each changelog line.
QStringList write(const ComponentUpdates &updates, const QStringList &changelog,
                  const QDate &expires = QDate());

// The Linux build's updater lines (VersionUpdaterLinux, FileUpdaterLinux, SizeUpdaterLinux and
// SHA256UpdaterLinux for each one known, the piece list's three where known), to add to what
// write() gives.
QStringList linuxUpdaterLines(const ComponentUpdate &updater);

// The manifest's tree: std::nullopt unless every tree key is present and well formed.
std::optional<TreeRelease> tree(const QStringList &lines);

// The lines of the tree keys, to add to what write() gives.
QStringList treeLines(const TreeRelease &tree);

// The mirrors of the last Mirrors line ("Mirrors=https://a.example.org/varn/;https://b.example.net/"):
// folders that hold the same files under the same paths as the manifest's own folder. Each ends
// in '/'; addresses that are no http or https folder are left out, and so are repeats.
QStringList mirrors(const QStringList &lines);

// The Mirrors line for `mirrors`, to add to what write() gives; nothing for none.
QStringList mirrorLines(const QStringList &mirrors);

} // namespace Manifest
