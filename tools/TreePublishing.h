#pragma once

#include "core/store/TreeIndex.h"
#include "core/text/Manifest.h"

#include <QString>
#include <QStringList>

// The newest version's files published as a chunk store that grows from release to release:
// each file cut into content-defined chunks, each chunk a zstd frame named by its SHA-256, and a
// tree index listing every file's chunks and the files gone since earlier releases. Packs hold
// the same chunks again, a few zstd frames that one request each fetches: the whole tree's for a
// fresh installation, and those new since the version before for an update from it.
namespace TreePublishing {

// The tree's files, checked as a published index will be checked, so that a tree that players
// could not install is refused before anything is written; those `keep` patterns match marked
// kept. A pattern that matches nothing is refused: a typo would silently leave the players' own
// file to be overwritten.
struct Plan
{
    QString folder;
    QString version;
    QList<TreeFile> files;
    TreePaths paths; // the files' paths, which the gone files must not clash with
};
Plan plan(const QString &folder, const QString &version, const QStringList &keep);

struct Published
{
    TreeRelease release;
    QByteArray index;       // compressed, for the store once the release is complete
    QString indexFile;      // in the store
    int files = 0;
    int chunks = 0;
    int newChunks = 0;
    int packs = 0;
    qint64 packBytes = 0;
    QString updateFrom;     // the version update packs serve, if any
    int updatePacks = 0;
    int updateChunks = 0;
    qint64 updatePackBytes = 0;
};

// Stores the tree's chunks and packs in `store` and makes its index, which names as removed the
// files of `packageFolders` and of the store's earlier trees that the tree lacks. `quick`: zstd's
// default level in place of the level players are served.
Published stage(Plan plan, const QStringList &packageFolders, const QString &store, const QString &baseUrl,
                bool quick);

} // namespace TreePublishing
