#pragma once

#include "core/net/FetchDefaults.h"
#include "core/text/Manifest.h"

#include <QString>

// The files a release offers for download beside its manifest: 7-Zip packages and updaters, each
// described in the manifest by its size and SHA-256, and the piece list of each large one.
namespace ReleasePackages {

// A file over this size is fetched in ranges from several places at once, where its piece list
// lets the updater check each piece as it lands.
constexpr qint64 piecesAbove = FetchDefaults::piecedAbove;
inline const QString piecesSuffix = QStringLiteral(".pieces");

// Packs `folder` into `archive`. `quick`: 7-Zip's fastest level, for a test release made in
// seconds, at the cost of larger packages.
void pack(const QString &sevenZip, const QString &folder, const QString &archive, bool quick);

// Fills in the published `file`'s size and SHA-256, as the updater checks its download, and
// writes its piece list beside it when it is large (FILE.pieces), naming the list in `update`.
// Returns whether it wrote one.
bool describe(ComponentUpdate &update, const QString &file);

// Signs the manifest with minisign, which runs on this terminal so that it can ask the secret
// key's password.
void sign(const QString &minisign, const QString &secretKey, const QString &manifest);

} // namespace ReleasePackages
