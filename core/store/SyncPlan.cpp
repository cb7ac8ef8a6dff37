/*
 * Compares the wanted tree with the one found and decides which files to write and whether each of
 * their chunks comes from a local file, the cache or the store. planSync() first maps the local
 * chunks to their places, then walks the target's files, and only then lets choosePacks() trade
 * single chunks for packs, as that needs the full list of chunks to fetch.
 */
#include "core/store/SyncPlan.h"

namespace {

bool sameContent(const TreeFile &wanted, const TreeFile &found)
{
    // The chunk counts must be compared first: std::equal is given no end for the second list and
    // would read past a shorter one.
    return wanted.size == found.size && wanted.chunks.size() == found.chunks.size()
           && std::equal(wanted.chunks.begin(), wanted.chunks.end(), found.chunks.begin(),
                         [](const ChunkRef &a, const ChunkRef &b) {
                             return a.size == b.size && a.hash == b.hash;
                         });
}

// Takes the packs that cost no more bytes than the chunks of them the plan would fetch alone:
// the tree's packs first, which a fresh installation takes whole, then the update packs for
// what those leave. A chunk comes from one pack at most.
void choosePacks(const TreeIndex &target, SyncPlan &plan)
{
    QSet<QByteArray> fetched;
    for (const ChunkRef &chunk : std::as_const(plan.toFetch))
        fetched.insert(chunk.hash);
    QSet<QByteArray> packed;
    for (const QList<ChunkPack> *packs : {&target.packs, &target.updatePacks}) {
        for (const ChunkPack &pack : *packs) {
            PackToFetch taken{pack, {}};
            qint64 alone = 0;
            for (const ChunkRef &chunk : pack.chunks) {
                if (fetched.contains(chunk.hash) && !packed.contains(chunk.hash)) {
                    taken.wanted.insert(chunk.hash);
                    alone += chunk.storedSize;
                }
            }
            // For a pack of 100 stored bytes whose chunks take 40, 50 and 30 alone: with all three
            // wanted, 100 is less than 120, so it is taken and fetchBytes falls by 20; with only
            // the first two, 90 is less than 100 and they stay single.
            if (taken.wanted.isEmpty() || pack.storedSize > alone)
                continue;
            packed.unite(taken.wanted);
            plan.fetchBytes += pack.storedSize - alone;
            plan.packsToFetch.append(taken);
        }
    }
    plan.toFetch.removeIf([&](const ChunkRef &chunk) { return packed.contains(chunk.hash); });
}

} // namespace

SyncPlan planSync(const TreeIndex &target, const TreeIndex &local, const QSet<QByteArray> &cached,
                  SyncMode mode)
{
    SyncPlan plan;
    QHash<QString, const TreeFile *> found;
    QHash<QByteArray, LocalChunk> everyLocalChunk;
    for (const TreeFile &file : local.files) {
        found.insert(file.path, &file);
        qint64 offset = 0;
        for (const ChunkRef &chunk : file.chunks) {
            everyLocalChunk.insert(chunk.hash, {file.path, offset});
            offset += chunk.size;
        }
    }

    QSet<QString> listed;
    QSet<QByteArray> planned;
    for (const TreeFile &file : target.files) {
        listed.insert(file.path);
        const TreeFile *onDisk = found.value(file.path);
        // A file marked keep counts as here whatever it holds; it is written only when missing.
        if (onDisk && (file.keep || sameContent(file, *onDisk))) {
            plan.alreadyHere += file.size;
            continue;
        }
        (onDisk ? plan.damaged : plan.missing).append(file.path);
        plan.toWrite.append(file);
        plan.writeBytes += file.size;
        for (const ChunkRef &chunk : file.chunks) {
            const auto local = everyLocalChunk.constFind(chunk.hash);
            if (local != everyLocalChunk.cend()) {
                // The place may lie in the very file to be written, so a damaged file's intact
                // chunks are found here too.
                plan.onDisk.insert(chunk.hash, *local);
                plan.alreadyHere += chunk.size;
            } else if (cached.contains(chunk.hash)) {
                plan.alreadyHere += chunk.size;
            } else if (!planned.contains(chunk.hash)) {
                // A chunk that occurs twice is fetched and counted once, whereas one on disk or
                // cached adds to alreadyHere at each occurrence.
                planned.insert(chunk.hash);
                plan.toFetch.append(chunk);
                plan.fetchBytes += chunk.storedSize;
                plan.cacheBytes += chunk.size;
            }
        }
    }
    choosePacks(target, plan);
    for (const TreeFile &file : local.files) {
        if (!listed.contains(file.path))
            plan.extra.append(file.path);
    }
    if (mode == SyncMode::Update) {
        for (const QString &path : target.removed) {
            if (found.contains(path)) {
                plan.toRemove.append(path);
                // Taken out of extra, so that a path stands in one of the two lists; in another
                // mode it stays in extra.
                plan.extra.removeOne(path);
            }
        }
    }
    return plan;
}
