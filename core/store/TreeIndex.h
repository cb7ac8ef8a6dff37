#pragma once

#include "core/store/Chunker.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What a version of the game holds, file by file, as the chunks of a store: the tree index. It
// also serves as the local cache of what the game folder's files hold (`modified` set, no
// stored sizes).
struct TreeFile
{
    QString path;          // relative to the sourcemods folder, '/' between names: varngame/...
    qint64 size = 0;       // the sum of its chunks' sizes
    QByteArray sha256;     // 32 bytes, of the whole file; empty where not known (a local cache)
    bool keep = false;     // the player's own file: written only when missing
    qint64 modified = -1;  // local cache only: the file's modification time in ms since 1970 UTC
    QList<ChunkRef> chunks;
    bool operator==(const TreeFile &) const = default;
};

// A run of the tree's chunks stored as one zstd frame, for an installation that needs most of
// them: one request in place of hundreds, and fewer bytes, since one frame finds what the chunks
// share and a chunk's own frame cannot. The tree's chunks, each once, in the order its files
// first hold them, are cut into the packs in turn.
struct ChunkPack
{
    QByteArray hash;         // 32 bytes, SHA-256 of the stored frame
    qint64 storedSize = 0;   // the frame's size
    QList<ChunkRef> chunks;  // the chunks its frame holds, in order
    bool operator==(const ChunkPack &) const = default;
};

struct TreeIndex
{
    QString version;               // the version the tree holds (its version.txt)
    ChunkingParameters chunking;
    QList<TreeFile> files;         // sorted by path
    QStringList removed;           // files earlier versions had and this one drops
    QList<ChunkPack> packs;        // none in a store published without them, or a local cache
    // The chunks this tree added to the store since the version before it, packed for the
    // players who update from that version: one request in place of one for each chunk, and
    // fewer bytes. Each holds a part of them, in the order of `packs`, cut as those are. None
    // for a store's first tree, or one published without them.
    QList<ChunkPack> updatePacks;
    bool operator==(const TreeIndex &) const = default;
};

// A chunk of a tree where it first lies: in files[file], `offset` bytes in.
struct FirstChunk
{
    ChunkRef chunk;
    qsizetype file = 0;
    qint64 offset = 0;
};

// The tree's chunks, each once, in the order its files first hold them: the order of its packs.
QList<FirstChunk> firstChunks(const QList<TreeFile> &files);

// The chunks of firstChunks(files) that no file of `previous` holds, in that order: what the
// players of that tree fetch to update, and what a release packs for them.
QList<FirstChunk> addedSince(const QList<TreeFile> &files, const TreeIndex &previous);

// The runs of `chunks` (of firstChunks(), or a part of it in its order) that packs of at most
// `mostBytes` each hold, the chunk that would pass it beginning the next: the cuts a release makes.
QList<QList<FirstChunk>> packRuns(const QList<FirstChunk> &chunks, qint64 mostBytes);

// The paths of one tree, taken one by one as files or removed entries, each checked against the
// others: the rule a published index and a tree being published both follow.
class TreePaths
{
public:
    enum class Kind { File, Removed };

    // Why `path` cannot join the paths so far, as the end of a sentence ("varngame/A.txt and
    // varngame/a.txt differ only in letter case"); nothing when it joined them. Refused: a path
    // GamePath refuses (taken as written), a '\' (names are separated by '/' alone), a name
    // that WindowsName refuses, the same path twice, two paths that differ only in letter case
    // (one file on Windows), and a path where another needs a folder, since a removed path is a
    // file too.
    std::optional<QString> add(const QString &path, Kind kind);

private:
    struct Entry
    {
        QString path; // as given
        Kind kind;
    };
    QHash<QString, Entry> m_entries;   // by case-folded path
    QHash<QString, QString> m_folders; // case-folded folder: a path under it
};

// The text form (UTF-8 lines; the published index is this text in one zstd frame):
//   varn-tree 1
//   version 2.4
//   chunking 16384 65536 262144
//   file 1234 <sha256 hex> - varngame/maps/a.bsp       ("keep" in place of "-" for a kept file,
//                                                       "-" for the hash where it is not known;
//   modified 1765000000000                              the path percent-encoded, '/' kept)
//   chunk <sha256 hex> 1234 567                         (size, stored size) for each chunk
//   removed varngame/old.txt
//   pack <sha256 hex> 12345678 420                      (stored size, chunks) for each pack
//   update-pack <sha256 hex> 345678 0 12 40 3            (stored size, then where its chunks
//                                                        lie in the packs' order: runs of a
//                                                        first place, from 0, and a count)
//   end
// Lines of other words are skipped, so a later format can add some; a reader refuses a
// different first line.
namespace TreeIndexFormat {

inline const QByteArray firstLine = "varn-tree 1";

QByteArray write(const TreeIndex &index);

struct Parsed
{
    std::optional<TreeIndex> index;
    QString error;  // when refused: why, as the end of a sentence ("line 12: ...")
};

// Pure over bytes, so it can be fuzzed. Refuses: a malformed line, numbers out of range, chunks
// that do not add up to their file's size or exceed the maximum, packs that do not hold every
// chunk once or are larger than their chunks could make them, update packs whose runs go back,
// overlap or pass the tree's chunks, a path that TreePaths refuses
// (one GamePath refuses, taken as written; a name Windows cannot hold; the same path twice, a
// file where another path needs a folder, or two paths that differ only in letter case), a
// missing "end".
Parsed parse(QByteArrayView text);

} // namespace TreeIndexFormat
