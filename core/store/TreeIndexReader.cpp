/*
 * Turns the text of an index back into a TreeIndex, or into a message that names the line at
 * fault. A Reader takes the text line by line and picks a method by the first word; a file stays
 * open for its "chunk" and "modified" lines until a line of another known kind closes it and its
 * sizes are added up. Pack lines are only noted as they come, and get their chunks at the "end"
 * line, once all files are known. Any check that fails throws a Refusal, which parse() catches, so
 * a half-read index never gets out.
 */
#include "core/store/TreeIndex.h"

#include "core/store/Zstd.h"
#include "core/text/Sha256Hex.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

// The reader of TreeIndexFormat, apart from its writer: the one of them that takes input from
// outside.
namespace TreeIndexFormat {

namespace {

// Far beyond any game file, and far from overflowing a sum of sizes.
constexpr qint64 largestFileSize = qint64(1) << 50;

// Why the text is refused, at which line; thrown inside the reader only.
struct Refusal
{
    // Counted from 1. It can be earlier than the line being read, where a check had to wait for
    // later lines.
    qsizetype line;
    QString reason;
};

// A word of the text as a message shows it: not all of a line of garbage.
QString shown(QByteArrayView word)
{
    constexpr qsizetype longest = 80;
    // The cut counts bytes, so it can split a character; that matters little, as the result goes
    // into messages only.
    const QString text = QString::fromUtf8(word.first(std::min(word.size(), longest)));
    return word.size() > longest ? text + u"..."_s : text;
}

// QString::fromUtf8() would put replacement characters in place of bad bytes; the decoder reports
// them, so the caller can refuse.
std::optional<QString> utf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Plain decimal digits that fit well within 64 bits.
std::optional<qint64> number(QByteArrayView word)
{
    // Eighteen digits reach at most 10^18 - 1, and 2^63 is about 9.2 * 10^18, so neither the loop
    // below nor a sum of two such numbers overflows. A sign is refused as no digit; leading zeros
    // pass.
    if (word.isEmpty() || word.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads one text only: the line count, the paths and the flags are never reset, so parse() makes a
// new Reader each time.
class Reader
{
public:
    TreeIndex read(QByteArrayView text)
    {
        qsizetype start = 0;
        while (!m_ended) {
            const qsizetype end = text.indexOf('\n', start);
            // Each line needs its '\n', the "end" line too. m_line counts the lines already taken,
            // so the one that is not complete is the next.
            if (end < 0)
                throw Refusal{m_line + 1, u"the index ends without its \"end\" line"_s};
            ++m_line;
            readLine(text.sliced(start, end - start));
            start = end + 1;
        }
        // start is now just past the '\n' of the "end" line, so even one blank line after it is
        // refused.
        if (start != text.size())
            throw Refusal{m_line, u"more follows the \"end\" line"_s};
        return m_index;
    }

private:
    void readLine(QByteArrayView line)
    {
        if (m_line == 1) {
            if (line != firstLine)
                throw Refusal{m_line, u"\"%1\" is not \"%2\": no tree index this program reads"_s.arg(
                                          shown(line), QString::fromLatin1(firstLine))};
            return;
        }
        // Two spaces in a row give an empty word, which throws off the word counts checked later.
        // An empty line gives one empty word, so front() is there, and the line is skipped like an
        // unknown one.
        m_words = line.toByteArray().split(' ');
        const QByteArray &keyword = m_words.front();
        if (keyword == "version")
            readVersion(line.sliced(keyword.size()));
        else if (keyword == "chunking")
            readChunking();
        else if (keyword == "file")
            readFile();
        else if (keyword == "modified")
            readModified();
        else if (keyword == "chunk")
            readChunk();
        else if (keyword == "removed")
            readRemoved();
        else if (keyword == "pack")
            readPack();
        else if (keyword == "update-pack")
            readUpdatePack();
        else if (keyword == "end")
            readEnd();
        // Any other line belongs to a later format and is skipped.
    }

    // The count includes the keyword. It has to be checked before m_words is indexed, as the
    // methods below rely on it.
    void expectWords(qsizetype count) const
    {
        if (m_words.size() != count)
            throw Refusal{m_line, u"a \"%1\" line has %2 words, not %3"_s.arg(
                                      QString::fromLatin1(m_words.front()))
                                      .arg(m_words.size())
                                      .arg(count)};
    }

    void readVersion(QByteArrayView rest)
    {
        if (m_versionGiven)
            throw Refusal{m_line, u"the version is given twice"_s};
        // The rest of "version 2.4" is " 2.4", and the one space is dropped. A bare "version"
        // gives an empty string, refused below.
        const std::optional<QString> version = rest.startsWith(' ') ? utf8(rest.sliced(1)) : QString();
        if (!version || version->isEmpty())
            throw Refusal{m_line, u"the version is empty or not UTF-8"_s};
        m_index.version = *version;
        m_versionGiven = true;
    }

    void readChunking()
    {
        if (m_chunkingGiven)
            throw Refusal{m_line, u"the chunking is given twice"_s};
        expectWords(4);
        std::array<qint64, 3> values{};
        // A word that is no number becomes -1, which fits() turns down.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = number(m_words[qsizetype(i) + 1]).value_or(-1);
        const auto fits = [](qint64 value) { return value >= 0 && value <= 1 << 30; };
        // Narrowed before the range check, but used only after it: valid() is asked only once all
        // three values fit, and 2^30 is within a qint32.
        const ChunkingParameters parameters{qint32(values[0]), qint32(values[1]), qint32(values[2])};
        if (!std::all_of(values.begin(), values.end(), fits) || !parameters.valid())
            throw Refusal{m_line, u"the chunking %1 %2 %3 is not valid"_s.arg(
                                      shown(m_words[1]), shown(m_words[2]), shown(m_words[3]))};
        m_index.chunking = parameters;
        m_chunkingGiven = true;
    }

    // The percent codes are undone first and the bytes they give are then checked as UTF-8:
    // "%C3%A9" is one letter. Whether the path is allowed is left to addPath().
    QString path(QByteArrayView word) const
    {
        const std::optional<QString> path = utf8(QByteArray::fromPercentEncoding(word.toByteArray()));
        if (!path)
            throw Refusal{m_line, u"the path %1 is not UTF-8"_s.arg(shown(word))};
        return *path;
    }

    // Files and removed paths go through the same m_paths, so they are checked against each other.
    // As no file can come before the chunking, readChunk() can count on its maximum.
    void addPath(const QString &path, TreePaths::Kind kind)
    {
        if (!m_versionGiven || !m_chunkingGiven)
            throw Refusal{m_line, u"a path comes before the version and chunking lines"_s};
        if (const std::optional<QString> problem = m_paths.add(path, kind))
            throw Refusal{m_line, *problem};
    }

    void readFile()
    {
        // Closes the file before this one first, while m_fileLine and files.last() still stand for
        // it.
        endFile();
        expectWords(5);
        TreeFile file;
        const std::optional<qint64> size = number(m_words[1]);
        if (!size || *size >= largestFileSize)
            throw Refusal{m_line, u"\"%1\" is no file size"_s.arg(shown(m_words[1]))};
        file.size = *size;
        // A local cache does not hash whole files: their chunks say what they hold.
        file.sha256 = m_words[2] == "-" ? QByteArray() : hash(m_words[2]);
        if (m_words[3] != "-" && m_words[3] != "keep")
            throw Refusal{m_line, u"\"%1\" is neither \"-\" nor \"keep\""_s.arg(shown(m_words[3]))};
        file.keep = m_words[3] == "keep";
        file.path = path(m_words[4]);
        addPath(file.path, TreePaths::Kind::File);
        m_index.files.append(file);
        // Opens the file for the lines that follow. Lines count from 1, so 0 is free to mean that
        // none is open.
        m_fileLine = m_line;
    }

    // The reference points into m_index.files, so it must not be kept past the next append there.
    TreeFile &currentFile(const char *what)
    {
        if (m_fileLine == 0)
            throw Refusal{m_line, u"a \"%1\" line outside a file"_s.arg(QString::fromLatin1(what))};
        return m_index.files.last();
    }

    void readModified()
    {
        TreeFile &file = currentFile("modified");
        expectWords(2);
        // The field starts at -1 and number() gives nothing negative, so 0 or more means an
        // earlier line has set it.
        if (file.modified >= 0)
            throw Refusal{m_line, u"the modification time of %1 is given twice"_s.arg(file.path)};
        const std::optional<qint64> time = number(m_words[1]);
        if (!time)
            throw Refusal{m_line, u"\"%1\" is no time in milliseconds"_s.arg(shown(m_words[1]))};
        file.modified = *time;
    }

    void readChunk()
    {
        TreeFile &file = currentFile("chunk");
        expectWords(4);
        ChunkRef chunk;
        chunk.hash = hash(m_words[1]);
        const std::optional<qint64> size = number(m_words[2]);
        const qint32 maximum = m_index.chunking.maximum;
        // The upper bound also makes the cast to qint32 below lossless, since the maximum is one
        // itself.
        if (!size || *size < 1 || *size > maximum)
            throw Refusal{m_line, u"the chunk size %1 is not between 1 and %2"_s.arg(shown(m_words[2]))
                                      .arg(maximum)};
        chunk.size = qint32(*size);
        const std::optional<qint64> stored = number(m_words[3]);
        const qint64 largestStored = Zstd::maximumFrameSize(maximum);
        // 0 is let through, as a local cache knows no stored sizes.
        if (!stored || *stored > largestStored)
            throw Refusal{m_line, u"the stored size %1 is not between 0 and %2"_s.arg(shown(m_words[3]))
                                      .arg(largestStored)};
        chunk.storedSize = qint32(*stored);
        file.chunks.append(chunk);
    }

    void readRemoved()
    {
        // Also ends the file for good: a "chunk" line after a removed path is refused.
        endFile();
        expectWords(2);
        const QString removed = path(m_words[1]);
        addPath(removed, TreePaths::Kind::Removed);
        m_index.removed.append(removed);
    }

    // A pack's hash and stored size, the words after its line's keyword.
    ChunkPack packNamed() const
    {
        // The caller must have checked that the line has these words.
        ChunkPack pack;
        pack.hash = hash(m_words[1]);
        const std::optional<qint64> stored = number(m_words[2]);
        if (!stored || *stored < 1)
            throw Refusal{m_line, u"\"%1\" is no pack size"_s.arg(shown(m_words[2]))};
        pack.storedSize = *stored;
        return pack;
    }

    void readPack()
    {
        endFile();
        expectWords(4);
        const ChunkPack pack = packNamed();
        const std::optional<qint64> count = number(m_words[3]);
        if (!count || *count < 1)
            throw Refusal{m_line, u"\"%1\" is no count of chunks"_s.arg(shown(m_words[3]))};
        // The three lists grow together, so that one index serves them all in fillPacks(). The
        // chunks have to wait, because more files may follow this line.
        m_index.packs.append(pack);
        m_packCounts.append(*count);
        m_packLines.append(m_line);
    }

    void readUpdatePack()
    {
        endFile();
        // The keyword, hash and size make three words and each run two more, so a good line has an
        // odd number, 5 or more: "0 12 40 3" after the size makes 7.
        if (m_words.size() < 5 || m_words.size() % 2 == 0)
            throw Refusal{m_line, u"an \"update-pack\" line has %1 words, not a hash, a size and runs "
                                  u"of two"_s.arg(m_words.size())};
        const ChunkPack pack = packNamed();
        QList<std::pair<qint64, qint64>> runs;
        for (qsizetype i = 3; i < m_words.size(); i += 2) {
            const std::optional<qint64> first = number(m_words[i]);
            const std::optional<qint64> count = number(m_words[i + 1]);
            if (!first || !count || *count < 1)
                throw Refusal{m_line, u"\"%1 %2\" is no run of chunks"_s.arg(shown(m_words[i]), shown(m_words[i + 1]))};
            // After the run 0 12 the next may begin at 12 or later; 11 would take a chunk twice.
            // This keeps an update pack's chunks in the tree's order.
            if (!runs.isEmpty() && *first < runs.last().first + runs.last().second)
                throw Refusal{m_line, u"the run from chunk %1 goes back or overlaps the one before"_s.arg(*first)};
            runs.append({*first, *count});
        }
        m_index.updatePacks.append(pack);
        m_updatePackRuns.append(runs);
        m_updatePackLines.append(m_line);
    }

    void readEnd()
    {
        expectWords(1);
        // The last file has no line after it but this one, so its sizes are checked here, before
        // its chunks are used.
        endFile();
        // addPath() asks for both lines too, but an index without any path never gets there.
        if (!m_versionGiven || !m_chunkingGiven)
            throw Refusal{m_line, u"the index ends without its version or chunking"_s};
        const QList<FirstChunk> chunks = firstChunks(m_index.files);
        fillPacks(chunks);
        fillUpdatePacks(chunks);
        m_ended = true;
    }

    // Takes the line as an argument because the check runs at the "end" line, while the message
    // should point at the pack's own.
    void checkStoredSize(const ChunkPack &pack, qsizetype line) const
    {
        qint64 size = 0;
        for (const ChunkRef &chunk : pack.chunks)
            size += chunk.size;
        if (pack.storedSize > Zstd::maximumFrameSize(size))
            throw Refusal{line, u"the pack of %1 bytes is stored in %2, more than it can take"_s.arg(size).arg(
                                    pack.storedSize)};
    }

    // Each pack takes the next of the tree's chunks, in the order the files first hold them.
    void fillPacks(const QList<FirstChunk> &chunks)
    {
        if (m_index.packs.isEmpty())
            return;
        // Added up only while within the chunks' number: counts of 18 digits each, added on,
        // wrap round past 2^63, to the right sum as well.
        qint64 listed = 0;
        for (const qint64 count : std::as_const(m_packCounts)) {
            listed += count;
            if (listed > chunks.size())
                break;
        }
        // A sum broken off early is above the number of chunks, so it is refused here too: for 10
        // chunks and counts of 6, 6 and 5 the loop stops at 12. Equal numbers mean that each chunk
        // falls to exactly one pack.
        if (listed != chunks.size())
            throw Refusal{m_packLines.first(), u"the packs hold %1 chunks, but the files %2"_s.arg(listed).arg(chunks.size())};
        qsizetype next = 0;
        for (qsizetype i = 0; i < m_index.packs.size(); ++i) {
            ChunkPack &pack = m_index.packs[i];
            // With counts of 4 and 6 for 10 chunks, the first pack takes places 0 to 3 and the
            // second 4 to 9. The sum checked above keeps next within the list.
            for (const FirstChunk &first : chunks.mid(next, m_packCounts[i]))
                pack.chunks.append(first.chunk);
            next += m_packCounts[i];
            checkStoredSize(pack, m_packLines[i]);
        }
    }

    // An update pack takes its runs of the tree's chunks, in the same order.
    void fillUpdatePacks(const QList<FirstChunk> &chunks)
    {
        for (qsizetype i = 0; i < m_index.updatePacks.size(); ++i) {
            ChunkPack &pack = m_index.updatePacks[i];
            for (const auto &[first, count] : std::as_const(m_updatePackRuns[i])) {
                // The run 40 3 takes places 40 to 42, so the tree needs at least 43 chunks. Unlike
                // packs, update packs need not cover the whole tree.
                if (first + count > chunks.size())
                    throw Refusal{m_updatePackLines[i], u"the run of %1 chunks from chunk %2 passes the tree's %3"_s
                                                            .arg(count)
                                                            .arg(first)
                                                            .arg(chunks.size())};
                for (const FirstChunk &taken : chunks.mid(first, count))
                    pack.chunks.append(taken.chunk);
            }
            checkStoredSize(pack, m_updatePackLines[i]);
        }
    }

    QByteArray hash(QByteArrayView word) const
    {
        const std::optional<QByteArray> hash = Sha256Hex::parse(word);
        if (!hash)
            throw Refusal{m_line, u"\"%1\" is not a SHA-256 of 64 hex digits"_s.arg(shown(word))};
        return *hash;
    }

    // A file's lines end where the next file, a removed path or the end begins.
    void endFile()
    {
        // No file is open, either before the first or because it is closed already, so any line
        // may call this without asking.
        if (m_fileLine == 0)
            return;
        const TreeFile &file = m_index.files.last();
        qint64 sum = 0;
        for (const ChunkRef &chunk : file.chunks)
            sum += chunk.size;
        // An empty file has no chunk lines and passes with 0 on both sides. The refusal names the
        // file's own line, not the one that closed it.
        if (sum != file.size)
            throw Refusal{m_fileLine, u"the chunks of %1 add up to %2 bytes, not %3"_s.arg(file.path)
                                          .arg(sum)
                                          .arg(file.size)};
        // From here on "chunk" and "modified" lines are refused until the next file.
        m_fileLine = 0;
    }

    TreeIndex m_index;
    TreePaths m_paths;
    // The words of the line being read, keyword first; each line after the first replaces them.
    QList<QByteArray> m_words;
    qsizetype m_line = 0;
    qsizetype m_fileLine = 0; // of the file whose lines are being read, 0 between files
    QList<qint64> m_packCounts;    // the chunks of each pack, as its line gives them
    QList<qsizetype> m_packLines;  // where each pack's line is
    QList<QList<std::pair<qint64, qint64>>> m_updatePackRuns; // each update pack's (first, count)
    QList<qsizetype> m_updatePackLines;
    bool m_versionGiven = false;
    bool m_chunkingGiven = false;
    bool m_ended = false;
};

} // namespace

Parsed parse(QByteArrayView text)
{
    try {
        // A Refusal is the only exception caught here; any other, such as one for lack of memory,
        // passes on to the caller.
        return {Reader().read(text), {}};
    } catch (const Refusal &refusal) {
        return {std::nullopt, u"line %1: %2"_s.arg(refusal.line).arg(refusal.reason)};
    }
}

} // namespace TreeIndexFormat
