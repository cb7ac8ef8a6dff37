#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class QIODevice;

// The SHA-256 of each fixed-size piece of a file, so that a download in ranges from several
// places can check every piece as it lands and tell at once which place sent altered bytes. The
// signed manifest names the list by its size and hash, so the one signature covers every piece.
struct PieceList
{
    qint64 fileSize = 0;
    qint64 pieceSize = 0;
    QList<QByteArray> hashes; // 32 bytes each, in file order

    // How many pieces the sizes make (the last may be short); a list read or made holds as many
    // hashes.
    qsizetype count() const;
    // The bytes [first, end) of `piece`, which must be one of the count().
    std::pair<qint64, qint64> range(qsizetype piece) const;
    // The piece that holds the byte at `offset`; -1 outside the file.
    qsizetype pieceAt(qint64 offset) const;

    bool operator==(const PieceList &) const = default;
};

// The text form (UTF-8, '\n' line ends; the final one may be left out):
//   varn-pieces 1
//   size 9437184          the file's size in bytes
//   piece 1048576         the piece size: a power of two from 64 KiB to 64 MiB
//   <64 hex digits>       one line per piece, in file order
namespace PieceListFormat {

constexpr qint64 defaultPieceSize = 1 << 20;

QByteArray write(const PieceList &list);

struct Parsed
{
    std::optional<PieceList> list;
    QString error; // when refused: why, as the end of a sentence ("line 2: ...")
};

// Pure over bytes, so it can be fuzzed. Refuses another first line, a size or piece line that
// is missing, repeated or no plain decimal number, a file of no bytes or above 2^42 bytes, a
// piece size out of range, a line that is no SHA-256 (either case of hex is read), and more or
// fewer hash lines than the sizes make.
Parsed parse(QByteArrayView text);

// The list of everything `file` has left to read, in pieces of `pieceSize` bytes (positive);
// nothing when reading fails. A file of no bytes gives a list of no pieces, which the text form
// does not carry.
std::optional<PieceList> ofFile(QIODevice &file, qint64 pieceSize = defaultPieceSize);

} // namespace PieceListFormat
