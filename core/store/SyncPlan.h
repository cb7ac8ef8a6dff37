#pragma once

#include "core/store/TreeIndex.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

// Where a chunk can be copied from without fetching it: a file of the game folder (its path
// relative to the sourcemods folder, and the chunk's offset in it).
struct LocalChunk
{
    QString path;
    qint64 offset = 0;
};

// A pack fetched in place of the chunks of it that a plan needs.
struct PackToFetch
{
    ChunkPack pack;
    QSet<QByteArray> wanted;  // the hashes of the chunks to keep from it
};

// What bringing the game folder to a tree takes: the files to write and where each of their
// chunks comes from, the chunks to fetch, the files to delete, and what a verify reports.
struct SyncPlan
{
    QStringList damaged;  // listed files whose content differs from the tree's
    QStringList missing;  // listed files that are not there
    QStringList extra;    // files under varngame that the tree does not list; never deleted

    QList<TreeFile> toWrite;               // damaged and missing files (kept ones only if missing)
    QStringList toRemove;                  // files the tree drops that are still there
    QHash<QByteArray, LocalChunk> onDisk;  // the chunks of toWrite that game files hold
    QList<ChunkRef> toFetch;               // every other chunk of toWrite not yet cached, once,
                                           // but for those of packsToFetch
    // The packs that cost no more bytes than their chunks toWrite needs: one request for each
    // in place of hundreds, a fresh installation's chunks all come in packs.
    QList<PackToFetch> packsToFetch;

    qint64 fetchBytes = 0;   // the stored sizes of toFetch and packsToFetch: what goes over the network
    qint64 cacheBytes = 0;   // their sizes once unpacked: the room the chunk cache needs
    qint64 writeBytes = 0;   // the sizes of toWrite: the room staging needs
    qint64 alreadyHere = 0;  // bytes of the tree that need no fetching

    bool intact() const { return damaged.isEmpty() && missing.isEmpty(); }
};

enum class SyncMode {
    Update,  // bring every file to the tree and delete what it drops
    Repair,  // rewrite the damaged and missing files only
};

// `local`: the game folder's files as FolderScan found them, cut like `target`. `cached`: the
// chunks already fetched into the chunk cache. Pure; the same inputs give the same plan.
SyncPlan planSync(const TreeIndex &target, const TreeIndex &local,
                  const QSet<QByteArray> &cached, SyncMode mode);
