/*
 * Computes where a file's pieces lie, and reads, writes and creates the list of their hashes. The
 * arithmetic rests on the two sizes alone, so both must be set before count() or range() is asked.
 * parse() hands the text to a Reader that goes through it once, line by line, and throws a Refusal
 * at the first line it cannot accept; parse() turns that into an error text. ofFile() builds the
 * same structure from a file's bytes, and write() gives its text form.
 */
#include "core/net/PieceList.h"

#include "core/text/Sha256Hex.h"
#include "core/text/TextFile.h"
#include "core/trust/Sha256.h"

#include <QIODevice>

#include <algorithm>
#include <bit>

using namespace Qt::StringLiterals;

qsizetype PieceList::count() const
{
    // Rounded up: 250 bytes in pieces of 100 give (250 + 99) / 100 = 3, the last holding 50. A
    // piece size of 0, as in an empty list, must not reach the division.
    return pieceSize > 0 ? qsizetype((fileSize + pieceSize - 1) / pieceSize) : 0;
}

std::pair<qint64, qint64> PieceList::range(qsizetype piece) const
{
    Q_ASSERT(piece >= 0 && piece < count());
    const qint64 first = piece * pieceSize;
    return {first, std::min(first + pieceSize, fileSize)};
}

qsizetype PieceList::pieceAt(qint64 offset) const
{
    // A default list has a fileSize of 0, so any offset ends here before the division by its
    // pieceSize of 0.
    if (offset < 0 || offset >= fileSize)
        return -1;
    return qsizetype(offset / pieceSize);
}

namespace PieceListFormat {

namespace {

const QByteArray firstLine = "varn-pieces 1";
// 4 TiB, far beyond any package; it keeps the count of hash lines within 2^26.
constexpr qint64 largestFileSize = qint64(1) << 42;
constexpr qint64 smallestPieceSize = qint64(64) << 10;
constexpr qint64 largestPieceSize = qint64(64) << 20;

// Why the text is refused, at which line; thrown inside the reader only.
struct Refusal
{
    qsizetype line;
    QString reason;
};

// m_rest is a view that shrinks as lines are taken, so the caller's bytes must outlive the reader,
// and read() works once.
class Reader
{
public:
    explicit Reader(QByteArrayView text)
        : m_rest(text)
    {
    }

    PieceList read()
    {
        if (nextLine() != firstLine)
            throw Refusal{m_line, u"the first line is not \"%1\": no piece list this program reads"_s.arg(
                                      QString::fromLatin1(firstLine))};
        PieceList list;
        list.fileSize = number("size");
        if (list.fileSize == 0)
            throw Refusal{m_line, u"a file of no bytes has no pieces"_s};
        if (list.fileSize > largestFileSize)
            throw Refusal{m_line, u"the size %1 is above 2^42 bytes"_s.arg(list.fileSize)};
        list.pieceSize = number("piece");
        // has_single_bit() takes unsigned values only and is false for 0, so a piece size of 0 is
        // refused here and the count below is at least 1.
        if (!std::has_single_bit(quint64(list.pieceSize)) || list.pieceSize < smallestPieceSize
            || list.pieceSize > largestPieceSize)
            throw Refusal{m_line, u"the piece size %1 is not a power of two from %2 to %3"_s.arg(list.pieceSize)
                                      .arg(smallestPieceSize)
                                      .arg(largestPieceSize)};
        const qsizetype count = list.count();
        while (!m_rest.isEmpty()) {
            const QByteArrayView line = nextLine();
            // Checked before appending, so the list cannot outgrow the count the sizes give,
            // however long the text is. An empty line counts as a line too.
            if (list.hashes.size() == count)
                throw Refusal{m_line, u"more lines follow the %1 piece hashes"_s.arg(count)};
            list.hashes.append(hash(line));
        }
        if (list.hashes.size() != count)
            throw Refusal{m_line, u"the list ends after %1 of its %2 piece hashes"_s.arg(list.hashes.size())
                                      .arg(count)};
        return list;
    }

private:
    // A final '\n' ends the last line and starts none.
    QByteArrayView nextLine()
    {
        ++m_line;
        const qsizetype end = m_rest.indexOf('\n');
        const QByteArrayView line = end < 0 ? m_rest : m_rest.first(end);
        m_rest = end < 0 ? QByteArrayView() : m_rest.sliced(end + 1);
        return line;
    }

    // The number of a line "<keyword> <decimal digits>".
    qint64 number(const char *keyword)
    {
        const QString name = QString::fromLatin1(keyword);
        // One more than m_line, because the missing line has not been taken: it would have been
        // the next one.
        if (m_rest.isEmpty())
            throw Refusal{m_line + 1, u"the list ends before its \"%1\" line"_s.arg(name)};
        const QByteArrayView line = nextLine();
        const QByteArray prefix = QByteArray(keyword) + ' ';
        if (!line.startsWith(prefix))
            throw Refusal{m_line, u"\"%1 <bytes>\" belongs here"_s.arg(name)};
        const std::optional<qint64> value =
            TextFile::decimalValue(QString::fromLatin1(line.sliced(prefix.size())));
        if (!value)
            throw Refusal{m_line, u"the %1 is no number of bytes in decimal digits"_s.arg(name)};
        return *value;
    }

    QByteArray hash(QByteArrayView line) const
    {
        if (const std::optional<QByteArray> bytes = Sha256Hex::parse(line))
            return *bytes;
        throw Refusal{m_line, u"the line is not a SHA-256 of 64 hex digits"_s};
    }

    QByteArrayView m_rest;
    qsizetype m_line = 0;
};

} // namespace

QByteArray write(const PieceList &list)
{
    QByteArray text = firstLine + "\nsize " + QByteArray::number(list.fileSize) + "\npiece "
                      + QByteArray::number(list.pieceSize) + '\n';
    for (const QByteArray &hash : list.hashes)
        text += hash.toHex() + '\n';
    return text;
}

Parsed parse(QByteArrayView text)
{
    try {
        return {Reader(text).read(), {}};
    } catch (const Refusal &refusal) {
        return {std::nullopt, u"line %1: %2"_s.arg(refusal.line).arg(refusal.reason)};
    }
}

std::optional<PieceList> ofFile(QIODevice &file, qint64 pieceSize)
{
    Q_ASSERT(pieceSize > 0);
    PieceList list;
    list.pieceSize = pieceSize;
    QByteArray piece(pieceSize, Qt::Uninitialized);
    Sha256 hash;
    for (;;) {
        // A device may give less than asked before its end.
        qint64 filled = 0;
        while (filled < pieceSize) {
            const qint64 read = file.read(piece.data() + filled, pieceSize - filled);
            // Reading 0 bytes before the end counts as a failure; otherwise a stalled device would
            // pass for a shorter file.
            if (read < 0 || (read == 0 && !file.atEnd()))
                return std::nullopt;
            if (read == 0)
                break;
            filled += read;
        }
        // Reached when the file ends on a piece border: 2 MiB in pieces of 1 MiB gives two hashes,
        // then a round that reads nothing. A short last piece ends at the check below instead.
        if (filled == 0)
            return list;
        hash.reset();
        hash.addData(QByteArrayView(piece.constData(), filled));
        list.hashes.append(hash.result());
        // Summed from what was read, as `file` need not stand at its start.
        list.fileSize += filled;
        if (filled < pieceSize)
            return list;
    }
}

} // namespace PieceListFormat
