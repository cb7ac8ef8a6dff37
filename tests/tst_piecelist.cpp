/*
 * Checks the list of SHA-256 hashes that describes a file piece by piece, as text and as a value.
 * The text has a fixed order: the line `varn-pieces 1`, the size, the piece size, then one line of
 * 64 hex digits per piece. parse() yields either a list or an error that starts with a line
 * number, write() goes the other way, and ofFile() makes a list from an open device. The tables
 * build most of their texts with listText() and hashLines(), and the hashes in them are
 * recognizable filler, not digests of data.
 */
#include "core/net/PieceList.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include <random>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

QByteArray hash(char fill)
{
    return QByteArray(32, fill);
}

// The text of a list of `size` bytes in pieces of `piece`, with these hash lines.
QByteArray listText(qint64 size, qint64 piece, const QList<QByteArray> &hashLines)
{
    // Nothing here checks that the number of hash lines suits the sizes. The refusal rows depend
    // on that: 3 MiB in pieces of 1 MiB with two hash lines is a list that ends too early.
    QByteArray text = "varn-pieces 1\nsize " + QByteArray::number(size) + "\npiece "
                      + QByteArray::number(piece) + '\n';
    for (const QByteArray &line : hashLines)
        text += line + '\n';
    return text;
}

// Hash lines of distinct hashes.
QList<QByteArray> hashLines(qsizetype count)
{
    QList<QByteArray> lines;
    for (qsizetype i = 0; i < count; ++i)
        lines.append(hash(char(i + 1)).toHex());
    return lines;
}

QByteArray randomBytes(qsizetype size)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. Each number
    // drawn supplies one byte, its top eight bits.
    std::mt19937_64 random(7);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random() >> 56);
    return bytes;
}

// A file whose reading fails once `good` bytes have been read.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 good)
        : m_left(good)
    {
        open(QIODevice::ReadOnly);
    }

protected:
    // Hands out filler until the allowance is used up and then returns -1, which QIODevice takes
    // as an error and not as the end of the data. The read that meets the limit comes back short:
    // with 36 KiB left, a request for 64 KiB gets 36 KiB, and the next one fails.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, m_left);
        if (count <= 0)
            return -1;
        std::fill_n(data, count, 'x');
        m_left -= count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Bytes that can still be read before the failure. A read takes at most this many, so it stops
    // at zero.
    qint64 m_left;
};

} // namespace

class TestPieceList : public QObject
{
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<qsizetype>("count");

        QTest::newRow("one short piece") << listText(1, 64 * KiB, hashLines(1)) << qint64(1) << 64 * KiB
                                         << qsizetype(1);
        QTest::newRow("an exact multiple") << listText(2 * MiB, MiB, hashLines(2)) << 2 * MiB << MiB
                                           << qsizetype(2);
        // The count rounds up: two full pieces and one byte make three hash lines.
        QTest::newRow("a short last piece") << listText(2 * MiB + 1, MiB, hashLines(3)) << 2 * MiB + 1 << MiB
                                            << qsizetype(3);
        QTest::newRow("no final line end") << listText(2 * MiB, MiB, hashLines(2)).chopped(1) << 2 * MiB
                                           << MiB << qsizetype(2);
        QTest::newRow("the largest pieces") << listText(64 * MiB + 1, 64 * MiB, hashLines(2)) << 64 * MiB + 1
                                            << 64 * MiB << qsizetype(2);
        // Both limits at once: 2^42 bytes in pieces of 2^26 bytes need 2^16 hashes, which is
        // 65536. One byte more is refused in refuses_data().
        QTest::newRow("the largest file")
            << listText(qint64(1) << 42, 64 * MiB, hashLines(65536)) << (qint64(1) << 42) << 64 * MiB
            << qsizetype(65536);
        QTest::newRow("upper-case hex")
            << listText(2 * MiB, MiB, {hashLines(2)[0].toUpper(), hashLines(2)[1].toUpper()}) << 2 * MiB
            << MiB << qsizetype(2);
    }
    void reads()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, size);
        QFETCH(qint64, piece);
        QFETCH(qsizetype, count);
        const PieceListFormat::Parsed parsed = PieceListFormat::parse(text);
        // Must come before the list is used: on failure QVERIFY2 leaves the function, so an empty
        // optional is not dereferenced, and the reader's own error is printed.
        QVERIFY2(parsed.list, qPrintable(parsed.error));
        QCOMPARE(parsed.list->fileSize, size);
        QCOMPARE(parsed.list->pieceSize, piece);
        QCOMPARE(parsed.list->hashes.size(), count);
        // count() follows from the two sizes, as rangesAndPieces() shows with a list that has no
        // hashes, so it has to be compared with the number of hashes read.
        QCOMPARE(parsed.list->count(), count);
        for (qsizetype i = 0; i < count; ++i)
            QCOMPARE(parsed.list->hashes[i], hash(char(i + 1)));
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Only the beginning of the error, since refuses() compares with startsWith(). A row may
        // therefore leave out the end of a long message.
        QTest::addColumn<QString>("reason");
        const QByteArray good = hash('\x01').toHex();
        const QByteArray head = "varn-pieces 1\nsize 10\npiece 1048576\n";

        QTest::newRow("nothing") << QByteArray() << u"line 1: the first line is not \"varn-pieces 1\""_s;
        QTest::newRow("another version") << "varn-pieces 2\nsize 10\npiece 1048576\n"_ba + good
                                         << u"line 1: the first line is not \"varn-pieces 1\""_s;
        QTest::newRow("a tree index") << "varn-tree 1\nversion 2\n"_ba
                                      << u"line 1: the first line is not \"varn-pieces 1\""_s;
        // Lines are split at LF alone, so the CR stays at the end of the first line and makes it a
        // different line.
        QTest::newRow("CR LF line ends") << "varn-pieces 1\r\nsize 10\r\npiece 1048576\r\n"_ba + good
                                         << u"line 1: the first line is not"_s;
        QTest::newRow("ends after the first line") << "varn-pieces 1\n"_ba
                                                   << u"line 2: the list ends before its \"size\" line"_s;
        // The number is that of the line that should have come: two lines are there, so the third
        // is missing. When hash lines are missing it is the last line present that is named, see
        // "no hash lines" below.
        QTest::newRow("ends before the piece size") << "varn-pieces 1\nsize 10"_ba
                                                    << u"line 3: the list ends before its \"piece\" line"_s;
        QTest::newRow("no size") << "varn-pieces 1\npiece 1048576\n"_ba + good
                                 << u"line 2: \"size <bytes>\" belongs here"_s;
        QTest::newRow("size twice") << "varn-pieces 1\nsize 10\nsize 10\npiece 1048576\n"_ba + good
                                    << u"line 3: \"piece <bytes>\" belongs here"_s;
        QTest::newRow("piece size first") << "varn-pieces 1\npiece 1048576\nsize 10\n"_ba + good
                                          << u"line 2: \"size <bytes>\" belongs here"_s;
        // After the piece size only hashes may follow, so a repeated header line is judged as a
        // hash.
        QTest::newRow("piece size twice") << head + "piece 1048576\n" + good
                                          << u"line 4: the line is not a SHA-256"_s;
        // Digits alone count. A usual conversion such as toLongLong() would accept a sign or
        // blanks around the number, and the last value does not fit into 64 bits.
        for (const char *size : {"", "-1", "+5", " 5", "5 ", "1e6", "0x10", "ten", "99999999999999999999"})
            QTest::addRow("size \"%s\"", size) << "varn-pieces 1\nsize "_ba + size + "\npiece 1048576\n" + good
                                               << u"line 2: the size is no number of bytes in decimal digits"_s;
        QTest::newRow("piece size garbled") << "varn-pieces 1\nsize 10\npiece 1M\n"_ba + good
                                            << u"line 3: the piece is no number of bytes in decimal digits"_s;
        QTest::newRow("no space after the word") << "varn-pieces 1\nsize10\npiece 1048576\n"_ba + good
                                                 << u"line 2: \"size <bytes>\" belongs here"_s;
        // Only the text is refused: for an empty file ofFile() still gives a list, one without
        // hashes.
        QTest::newRow("a file of no bytes") << "varn-pieces 1\nsize 0\npiece 1048576\n"_ba
                                            << u"line 2: a file of no bytes has no pieces"_s;
        // 2^42 is 4398046511104, so this is one byte too many. The size is judged at its own line,
        // before the missing hashes could matter.
        QTest::newRow("above 2^42 bytes") << listText((qint64(1) << 42) + 1, 64 * MiB, {})
                                          << u"line 2: the size 4398046511105 is above 2^42 bytes"_s;
        // Each value breaks the rule in its own way: 32 KiB and 128 MiB are powers of two outside
        // the range, while 64 KiB + 1, 1000000 and 3 MiB lie inside it but are no powers of two.
        for (qint64 piece : {qint64(0), 32 * KiB, 64 * KiB + 1, qint64(1000000), 3 * MiB, 128 * MiB})
            QTest::addRow("piece size %lld", piece)
                << listText(10, piece, {good})
                << u"line 3: the piece size %1 is not a power of two from 65536 to 67108864"_s.arg(piece);
        QTest::newRow("no hash lines") << head << u"line 3: the list ends after 0 of its 1 piece hashes"_s;
        // Three header lines and two hashes make five lines, and the error names the last of them.
        QTest::newRow("too few hash lines") << listText(3 * MiB, MiB, hashLines(2))
                                            << u"line 5: the list ends after 2 of its 3 piece hashes"_s;
        QTest::newRow("too many hash lines") << listText(2 * MiB, MiB, hashLines(3))
                                             << u"line 6: more lines follow the 2 piece hashes"_s;
        QTest::newRow("an empty line after the last") << head + good + "\n\n"
                                                      << u"line 5: more lines follow the 1 piece hashes"_s;
        QTest::newRow("an empty hash line") << listText(2 * MiB, MiB, {QByteArray(), good})
                                            << u"line 4: the line is not a SHA-256 of 64 hex digits"_s;
        // Several of these keep the length of 64 bytes, so counting alone would not catch them.
        // Nor would a bare QByteArray::fromHex(), which skips characters that are no hex digits.
        const std::pair<const char *, QByteArray> badHashes[] = {
            {"63 digits", good.chopped(1)},
            {"65 digits", good + '0'},
            {"a letter past f", good.chopped(1) + 'g'},
            {"a trailing blank", good.chopped(1) + ' '},
            {"a leading blank", ' ' + good.chopped(1)},
            {"a CR", good + '\r'},
            {"a letter not ASCII", good.chopped(2) + "\xc3\xa9"},
        };
        for (const auto &[name, bad] : badHashes)
            QTest::addRow("hash line of %s", name)
                << listText(2 * MiB, MiB, {good, bad}) << u"line 5: the line is not a SHA-256 of 64 hex digits"_s;
    }
    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        const PieceListFormat::Parsed parsed = PieceListFormat::parse(text);
        QVERIFY(!parsed.list);
        QVERIFY2(parsed.error.startsWith(reason), qPrintable(parsed.error));
    }

    void readsWhatItWrote()
    {
        // Bytes such as 0xfe are negative where char is signed, and they must still be written as
        // two hex digits.
        const PieceList list{2 * MiB + 5, MiB, {hash('\x01'), hash('\xfe'), hash('\x7f')}};
        const QByteArray text = PieceListFormat::write(list);
        QCOMPARE(text, listText(2 * MiB + 5, MiB, {hash('\x01').toHex(), hash('\xfe').toHex(),
                                                   hash('\x7f').toHex()}));
        // The left side is an optional, so a text that parse() refuses shows up as a mismatch.
        QCOMPARE(PieceListFormat::parse(text).list, list);
    }

    void rangesAndPieces_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qsizetype>("count");
        // First byte of the last piece; lastEnd is the byte after its last one.
        QTest::addColumn<qint64>("lastFirst");
        QTest::addColumn<qint64>("lastEnd");
        QTest::newRow("one byte") << qint64(1) << qsizetype(1) << qint64(0) << qint64(1);
        QTest::newRow("one whole piece") << MiB << qsizetype(1) << qint64(0) << MiB;
        QTest::newRow("an exact multiple") << 3 * MiB << qsizetype(3) << 2 * MiB << 3 * MiB;
        QTest::newRow("one byte over") << 3 * MiB + 1 << qsizetype(4) << 3 * MiB << 3 * MiB + 1;
        QTest::newRow("one byte short") << 3 * MiB - 1 << qsizetype(3) << 2 * MiB << 3 * MiB - 1;
    }
    void rangesAndPieces()
    {
        QFETCH(qint64, size);
        QFETCH(qsizetype, count);
        QFETCH(qint64, lastFirst);
        QFETCH(qint64, lastEnd);
        // The hashes stay empty: count(), range() and pieceAt() need only the two sizes.
        PieceList list;
        list.fileSize = size;
        list.pieceSize = MiB;
        QCOMPARE(list.count(), count);
        QCOMPARE(list.range(0).first, qint64(0));
        QCOMPARE(list.range(count - 1), std::make_pair(lastFirst, lastEnd));
        // The piece before the last must end where the last begins, with no gap and no overlap.
        if (count > 1)
            QCOMPARE(list.range(count - 2).second, lastFirst);
        QCOMPARE(list.pieceAt(0), qsizetype(0));
        // This holds for a single piece too: lastFirst is then 0, and pieceAt(-1) gives -1, which
        // is count - 2.
        QCOMPARE(list.pieceAt(lastFirst - 1), count - 2);
        QCOMPARE(list.pieceAt(lastFirst), count - 1);
        QCOMPARE(list.pieceAt(size - 1), count - 1);
        // Offsets run from 0 to size - 1. The size itself is already outside, even when the last
        // piece is a short one.
        QCOMPARE(list.pieceAt(size), qsizetype(-1));
        QCOMPARE(list.pieceAt(-1), qsizetype(-1));
    }

    void hashesAFile_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("piece");
        // 131172 bytes make two pieces of 65536 and one of 100.
        QTest::newRow("a short last piece") << 2 * 64 * KiB + 100 << 64 * KiB;
        QTest::newRow("an exact multiple") << 3 * 64 * KiB << 64 * KiB;
        QTest::newRow("less than a piece") << qint64(1000) << 64 * KiB;
        QTest::newRow("megabyte pieces") << 2 * MiB + 3 << PieceListFormat::defaultPieceSize;
    }
    void hashesAFile()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, piece);
        // QBuffer works on this array without copying it, so the array is declared first and
        // outlives the buffer.
        QByteArray bytes = randomBytes(size);
        QBuffer file(&bytes);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::optional<PieceList> list = PieceListFormat::ofFile(file, piece);
        QVERIFY(list);
        QCOMPARE(list->fileSize, size);
        QCOMPARE(list->pieceSize, piece);
        QList<QByteArray> expected;
        // Works out the hashes a second way, from the bytes in memory. mid() stops at the end of
        // the data, so a short last piece is hashed at its real length, without padding.
        for (qint64 first = 0; first < size; first += piece)
            expected.append(QCryptographicHash::hash(bytes.mid(first, piece), QCryptographicHash::Sha256));
        QCOMPARE(list->hashes, expected);
        QCOMPARE(PieceListFormat::parse(PieceListFormat::write(*list)).list, list);
    }

    void anEmptyFileHasNoPieces()
    {
        QBuffer file;
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::optional<PieceList> list = PieceListFormat::ofFile(file);
        // An empty file gives a list without pieces, which differs from no list at all, the answer
        // to a failed read.
        QVERIFY(list);
        QCOMPARE(list->fileSize, qint64(0));
        QCOMPARE(list->count(), qsizetype(0));
        QVERIFY(list->hashes.isEmpty());
    }

    void aFileThatCannotBeReadGivesNothing()
    {
        // The first piece of 64 KiB can be read whole, and the failure comes 36 KiB into the
        // second. Taking it for the end of the file would produce a plausible list with a short
        // last piece.
        FailingDevice file(100 * KiB);
        QVERIFY(!PieceListFormat::ofFile(file, 64 * KiB));
    }

    // Cheap fuzzing: no cut or damaged byte crashes the reader or lets through a list that reads
    // back differently.
    void survivesCutsAndDamage()
    {
        const QByteArray text = listText(MiB + 1, MiB, hashLines(2));
        // Stops short of the cut that removes only the final LF, because that text is still a
        // valid list. The longest cut tried also loses the last hex digit.
        for (qsizetype size = 0; size < text.size() - 1; ++size)
            QVERIFY2(!PieceListFormat::parse(text.first(size)).list, qPrintable(QString::number(size)));
        for (qsizetype at = 0; at < text.size(); ++at) {
            for (char byte : {'\0', '\n', ' ', '0', 'f', 'F', 'x', '\xff'}) {
                QByteArray damaged = text;
                damaged[at] = byte;
                const PieceListFormat::Parsed parsed = PieceListFormat::parse(damaged);
                // Some damage leaves a valid list, for example one hex digit replaced by another,
                // so the outcome itself is not fixed. What must hold is that there is either a
                // list or an error, and that an accepted list survives being written and read
                // again.
                QCOMPARE(parsed.list.has_value(), parsed.error.isEmpty());
                if (parsed.list)
                    QCOMPARE(PieceListFormat::parse(PieceListFormat::write(*parsed.list)).list, parsed.list);
            }
        }
    }
};

QTEST_APPLESS_MAIN(TestPieceList)
#include "tst_piecelist.moc"
