/*
 * Checks a tree's paths against one another, puts its chunks in their one order, cuts them into
 * packs and writes the index as text. firstChunks() fixes that order: addedSince() filters it,
 * packRuns() cuts it, and write() names the chunks of update packs by their places in it. Those
 * places hold only for the same files in the same order, so a change to the order would change
 * what a written index means. TreePaths carries its state from one add() to the next, while the
 * other functions keep none.
 */
#include "core/store/TreeIndex.h"

#include "core/text/GamePath.h"
#include "core/text/WindowsName.h"

#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// Turns GamePath's verdict into the end of a sentence. The switch has no default, so that a
// compiler can warn when Problem gains a value; the return after it serves a value outside the
// enumeration.
std::optional<QString> gamePathProblem(const QString &path)
{
    switch (GamePath::problem(path, false, GamePath::Steps::AsWritten)) {
    case GamePath::Problem::None:
        return std::nullopt;
    case GamePath::Problem::NoName:
        return u"a path is empty"_s;
    case GamePath::Problem::NetworkPath:
        return u"%1 is a network path"_s.arg(path);
    case GamePath::Problem::AbsolutePath:
        return u"%1 is an absolute path"_s.arg(path);
    case GamePath::Problem::DrivePath:
        return u"%1 names a drive"_s.arg(path);
    case GamePath::Problem::Colon:
        return u"%1 has a colon in a name"_s.arg(path);
    case GamePath::Problem::ParentStep:
        return u"%1 climbs out of its folder"_s.arg(path);
    case GamePath::Problem::OddStep:
        return u"%1 has an empty or \".\" step"_s.arg(path);
    case GamePath::Problem::OutsideGameFolder:
        return u"%1 is not a file under varngame"_s.arg(path);
    }
    return u"%1 is not a file under varngame"_s.arg(path);
}

} // namespace

// The checks all come before the first insert, so a refused path leaves both maps as they were.
std::optional<QString> TreePaths::add(const QString &path, Kind kind)
{
    if (std::optional<QString> problem = gamePathProblem(path))
        return problem;
    // Windows would read a backslash as a separator, so the clash checks below would miss.
    if (path.contains(u'\\'))
        return u"%1 has a backslash, but names are separated by '/' alone"_s.arg(path);
    if (const QString problem = WindowsName::problem(path); !problem.isEmpty())
        return u"%1 has a name Windows cannot hold: %2"_s.arg(path, problem);
    // Both maps are looked up by this folded form, while the messages show the paths as they were
    // given.
    const QString key = path.toCaseFolded();
    if (const auto same = m_entries.constFind(key); same != m_entries.cend()) {
        // The folded forms are equal here, so paths that differ can do so in letter case alone.
        if (same->path != path)
            return u"%1 and %2 differ only in letter case"_s.arg(same->path, path);
        if (same->kind != kind)
            return u"%1 is both a file and removed"_s.arg(path);
        return u"%1 is listed twice"_s.arg(path);
    }
    // An earlier path lies under this one: after varngame/maps/a.bsp, the path varngame/maps is
    // refused.
    if (const auto under = m_folders.constFind(key); under != m_folders.cend())
        return u"%1 is a file, but %2 needs it as a folder"_s.arg(path, *under);
    QStringList folders;
    // The same clash the other way round. For varngame/maps/a.bsp the folders are varngame and
    // varngame/maps; if either is already an entry, the path is refused.
    for (qsizetype slash = key.indexOf(u'/'); slash >= 0; slash = key.indexOf(u'/', slash + 1)) {
        folders.append(key.first(slash));
        if (const auto file = m_entries.constFind(folders.last()); file != m_entries.cend())
            return u"%1 is a file, but %2 needs it as a folder"_s.arg(file->path, path);
    }
    m_entries.insert(key, {path, kind});
    for (const QString &folder : folders) {
        // One path under each folder is enough, as an example for the message, so the first stays.
        if (!m_folders.contains(folder))
            m_folders.insert(folder, path);
    }
    return std::nullopt;
}

// Chunks are told apart by hash alone. The first file that holds one, and its first place there,
// are what the result names.
QList<FirstChunk> firstChunks(const QList<TreeFile> &files)
{
    QList<FirstChunk> chunks;
    QSet<QByteArray> seen;
    for (qsizetype i = 0; i < files.size(); ++i) {
        qint64 offset = 0;
        for (const ChunkRef &chunk : files[i].chunks) {
            if (!seen.contains(chunk.hash)) {
                seen.insert(chunk.hash);
                chunks.append({chunk, i, offset});
            }
            // A repeated chunk takes room in the file too: with sizes A 10, B 20, A 10, C 5, C
            // lies at offset 40.
            offset += chunk.size;
        }
    }
    return chunks;
}

QList<FirstChunk> addedSince(const QList<TreeFile> &files, const TreeIndex &previous)
{
    QSet<QByteArray> had;
    for (const TreeFile &file : previous.files) {
        for (const ChunkRef &chunk : file.chunks)
            had.insert(chunk.hash);
    }
    QList<FirstChunk> added = firstChunks(files);
    // Removing keeps the rest in order, which packRuns() and the runs written for update packs
    // build on.
    added.removeIf([&](const FirstChunk &first) { return had.contains(first.chunk.hash); });
    return added;
}

QList<QList<FirstChunk>> packRuns(const QList<FirstChunk> &chunks, qint64 mostBytes)
{
    QList<QList<FirstChunk>> runs;
    qint64 runBytes = 0;
    for (const FirstChunk &first : chunks) {
        // The limit counts unpacked sizes. With 100 at most, chunks of 60, 30 and 20 give the runs
        // 60 30 and 20. A chunk larger than the limit gets a run of its own, and no run is ever
        // empty.
        if (runs.isEmpty() || runBytes + first.chunk.size > mostBytes) {
            runs.emplaceBack();
            runBytes = 0;
        }
        runs.last().append(first);
        runBytes += first.chunk.size;
    }
    return runs;
}

namespace TreeIndexFormat {

namespace {

QByteArray hex(const QByteArray &bytes)
{
    return bytes.toHex();
}

// Encoding spaces and line breaks keeps a path one word of its line, since the reader splits lines
// at spaces.
QByteArray encodedPath(const QString &path)
{
    return path.toUtf8().toPercentEncoding("/");
}

} // namespace

QByteArray write(const TreeIndex &index)
{
    // The version and chunking go first because the reader refuses a path that comes before them.
    QByteArray text = firstLine + '\n';
    text += "version " + index.version.toUtf8() + '\n';
    text += "chunking " + QByteArray::number(index.chunking.minimum) + ' '
            + QByteArray::number(index.chunking.average) + ' '
            + QByteArray::number(index.chunking.maximum) + '\n';
    for (const TreeFile &file : index.files) {
        // A local cache does not hash whole files: "-" stands for the hash there.
        const QByteArray fileHash = file.sha256.isEmpty() ? QByteArray("-") : hex(file.sha256);
        text += "file " + QByteArray::number(file.size) + ' ' + fileHash + ' '
                + (file.keep ? "keep " : "- ") + encodedPath(file.path) + '\n';
        // A negative time means not known and gets no line.
        if (file.modified >= 0)
            text += "modified " + QByteArray::number(file.modified) + '\n';
        for (const ChunkRef &chunk : file.chunks)
            text += "chunk " + hex(chunk.hash) + ' ' + QByteArray::number(chunk.size) + ' '
                    + QByteArray::number(chunk.storedSize) + '\n';
    }
    for (const QString &path : index.removed)
        text += "removed " + encodedPath(path) + '\n';
    // Only the number of chunks is written. The reader deals the tree's chunks out to the packs in
    // turn, so the packs must hold them in the order of firstChunks().
    for (const ChunkPack &pack : index.packs)
        text += "pack " + hex(pack.hash) + ' ' + QByteArray::number(pack.storedSize) + ' '
                + QByteArray::number(pack.chunks.size()) + '\n';
    if (!index.updatePacks.isEmpty()) {
        QHash<QByteArray, qsizetype> place;
        const QList<FirstChunk> chunks = firstChunks(index.files);
        for (qsizetype i = 0; i < chunks.size(); ++i)
            place.insert(chunks[i].chunk.hash, i);
        for (const ChunkPack &pack : index.updatePacks) {
            text += "update-pack " + hex(pack.hash) + ' ' + QByteArray::number(pack.storedSize);
            for (qsizetype i = 0; i < pack.chunks.size();) {
                // Every chunk of an update pack must be one of index.files, since value() gives 0
                // for a hash it does not know.
                const qsizetype first = place.value(pack.chunks[i].hash);
                qsizetype count = 1;
                // Extends the run while the places follow on: chunks at places 0 to 11 and then 40
                // to 42 are written as "0 12 40 3".
                while (i + count < pack.chunks.size() && place.value(pack.chunks[i + count].hash) == first + count)
                    ++count;
                text += ' ' + QByteArray::number(first) + ' ' + QByteArray::number(count);
                i += count;
            }
            text += '\n';
        }
    }
    text += "end\n";
    return text;
}

} // namespace TreeIndexFormat
