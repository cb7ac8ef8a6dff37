/*
 * Checks the text form of a tree index from both sides: an index built by hand and its text
 * written by hand form a fixed pair, and the writer and the reader are each held against it. A
 * table of bad texts, often a short valid opening plus a few lines, then gives the message the
 * reader must refuse each with. The last two tests pass a list of files through the folder scan's
 * cache on disk, and cut or damage the valid text byte by byte. The shared texts are constants, so
 * the tests can run in any order.
 */
#include "core/store/FolderScan.h"
#include "core/store/TreeIndex.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Gives 32 raw bytes, the length of a SHA-256, all equal to `fill`. The index holds hashes in this
// form; the text needs toHex(), which makes 64 digits of them.
QByteArray hash(char fill)
{
    return QByteArray(32, fill);
}

// An index with what the format must carry: a kept file, a file cut in two, an empty file, a
// path that needs encoding, a local modification time, removed paths, packs, and update packs
// whose chunks lie apart and side by side.
TreeIndex representative()
{
    // The order of files and chunks matters below: the packs refer to chunks by their place in
    // `files`, and representativeText must be changed together with anything changed here.
    TreeIndex index;
    index.version = u"2.4 beta"_s;
    index.chunking = {16384, 65536, 262144};
    // A modification time of -1 leaves the file without a "modified" line in the text. Chunk sizes
    // must add up to the file's size, here 262144 + 37856 = 300000, while a stored size may exceed
    // the chunk's own (12 bytes in 21) or be 0.
    index.files = {
        {u"varngame/cfg/autoexec.cfg"_s, 12, hash('\x01'), true, -1, {{hash('\x02'), 12, 21}}},
        {u"varngame/empty.txt"_s, 0, hash('\x03'), false, -1, {}},
        {u"varngame/maps/varn harbour \u00e9.bsp"_s, 300000, hash('\x04'), false, 1765000000000,
         {{hash('\x05'), 262144, 100000}, {hash('\x06'), 37856, 0}}},
    };
    // The first path holds a bare percent sign, which has to be written as %25, or the reader
    // would take it for the start of an encoded byte.
    index.removed = {u"varngame/maps/old%.bsp"_s, u"varngame/readme.txt"_s};
    // Packs must take the chunks in the order the files hold them, because a pack line gives only
    // a count. The counts 2 and 1 thus stand for chunks 0 and 1, then chunk 2.
    index.packs = {{hash('\x07'), 90000, {index.files[0].chunks[0], index.files[2].chunks[0]}},
                   {hash('\x08'), 20000, {index.files[2].chunks[1]}}};
    // Counted in the packs' order, the first update pack holds chunks 0 and 2, which lie apart and
    // need two runs, "0 1 2 1". The second holds chunks 1 and 2, side by side, which join into the
    // single run "1 2".
    index.updatePacks = {{hash('\x09'), 30000, {index.files[0].chunks[0], index.files[2].chunks[1]}},
                         {hash('\x0a'), 40000, {index.files[2].chunks[0], index.files[2].chunks[1]}}};
    return index;
}

const QByteArray representativeText =
    "varn-tree 1\n"
    "version 2.4 beta\n"
    "chunking 16384 65536 262144\n"
    "file 12 " + hash('\x01').toHex() + " keep varngame/cfg/autoexec.cfg\n"
    "chunk " + hash('\x02').toHex() + " 12 21\n"
    "file 0 " + hash('\x03').toHex() + " - varngame/empty.txt\n"
    "file 300000 " + hash('\x04').toHex() + " - varngame/maps/varn%20harbour%20%C3%A9.bsp\n"
    "modified 1765000000000\n"
    "chunk " + hash('\x05').toHex() + " 262144 100000\n"
    "chunk " + hash('\x06').toHex() + " 37856 0\n"
    "removed varngame/maps/old%25.bsp\n"
    "removed varngame/readme.txt\n"
    "pack " + hash('\x07').toHex() + " 90000 2\n"
    "pack " + hash('\x08').toHex() + " 20000 1\n"
    "update-pack " + hash('\x09').toHex() + " 30000 0 1 2 1\n"
    "update-pack " + hash('\x0a').toHex() + " 40000 1 2\n"
    "end\n";

const QByteArray head = "varn-tree 1\nversion 2.4\nchunking 16384 65536 262144\n";
// Already in the text's form, 64 hex digits, unlike what hash() returns.
const QByteArray anyHash(64, 'a');

// A file line of `size` bytes at `path`.
QByteArray file(const QByteArray &path, int size = 0)
{
    // The mark is "-", so the file is not a kept one. Rows that need another mark, a sign or a
    // size beyond an int spell the line out themselves.
    return "file " + QByteArray::number(size) + ' ' + anyHash + " - " + path + '\n';
}

// Sizes are passed as text so that a row can give any number, whether or not it fits an integer
// type. The hash is the same each time, which makes chunks from here one and the same chunk when
// the packs are counted.
QByteArray chunk(const QByteArray &size, const QByteArray &stored = "10")
{
    return "chunk " + anyHash + ' ' + size + ' ' + stored + '\n';
}

} // namespace

// Qt Test runs each private slot as a test, except that refuses_data() only fills the table and
// refuses() then runs once for each of its rows.
class TestTreeIndex : public QObject
{
    Q_OBJECT

private slots:
    void writesTheDocumentedForm()
    {
        QCOMPARE(TreeIndexFormat::write(representative()), representativeText);
    }

    void readsWhatItWrote()
    {
        const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(representativeText);
        // Has to come before the index is dereferenced: a failed QVERIFY2 leaves the function, and
        // it prints the reader's own reason.
        QVERIFY2(parsed.index, qPrintable(parsed.error));
        QCOMPARE(*parsed.index, representative());
    }

    void skipsLinesOfLaterFormats()
    {
        QByteArray text = representativeText;
        // An unknown line must be passed over even among the opening lines, before the chunking is
        // known.
        text.replace("chunking", "signed-by someone\nchunking");
        // "modified" already starts a line, so the inserted newline adds an empty line before the
        // unknown one. Both fall between a file and its time and chunks, so skipping them must not
        // close the file, or the lines after them would have nothing to belong to.
        text.replace("modified", "\nmode 0755\nmodified");
        // "chunky" begins with a known keyword, so this passes only if the reader compares the
        // whole first word and not a prefix.
        text.replace("end\n", "chunky bacon\nend\n");
        text.replace(hash('\x06').toHex(), hash('\x06').toHex().toUpper());
        const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(text);
        QVERIFY2(parsed.index, qPrintable(parsed.error));
        QCOMPARE(*parsed.index, representative());
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");

        // The first line is checked before anything else, so a text of another format number is
        // refused there even though its remaining line would be a proper end.
        QTest::newRow("another format") << "varn-tree 2\nend\n"_ba
                                        << u"line 1: \"varn-tree 2\" is not \"varn-tree 1\""_s;
        // With no line left to blame, the number is that of the line where "end" was still
        // expected: 1 for an empty text, 5 after the four whole lines of the next row.
        QTest::newRow("nothing") << QByteArray() << u"line 1: the index ends without its \"end\" line"_s;
        QTest::newRow("no end") << head + file("varngame/a")
                                << u"line 5: the index ends without its \"end\" line"_s;
        // Without its newline the last line does not count as "end", so a text that lost only its
        // final byte is still noticed.
        QTest::newRow("end cut short") << head + "end" << u"line 4: the index ends without"_s;
        QTest::newRow("more after the end") << head + "end\n" + file("varngame/a")
                                            << u"line 4: more follows the \"end\" line"_s;
        QTest::newRow("no version") << "varn-tree 1\nchunking 16384 65536 262144\nend\n"_ba
                                    << u"line 3: the index ends without its version or chunking"_s;
        QTest::newRow("no chunking") << "varn-tree 1\nversion 2\nend\n"_ba
                                     << u"line 3: the index ends without its version or chunking"_s;
        QTest::newRow("version twice") << head + "version 2.5\nend\n" << u"line 4: the version is given twice"_s;
        QTest::newRow("empty version") << "varn-tree 1\nversion \n"_ba << u"line 2: the version is empty"_s;
        QTest::newRow("version not UTF-8") << "varn-tree 1\nversion \xff\n"_ba << u"line 2: the version is empty or not UTF-8"_s;
        // A file needs the chunking to be known, since the largest chunk allowed comes from it.
        // Either of the two opening lines missing is enough to refuse a path.
        QTest::newRow("a file before the chunking") << "varn-tree 1\nversion 2\n"_ba + file("varngame/a")
                                                    << u"line 3: a path comes before the version and chunking"_s;
        QTest::newRow("chunking twice") << head + "chunking 16384 65536 262144\n" << u"line 4: the chunking is given twice"_s;
        QTest::newRow("chunking no power of two") << "varn-tree 1\nchunking 16384 65535 262144\n"_ba
                                                  << u"line 2: the chunking 16384 65535 262144 is not valid"_s;
        // 4294967296 is 2^32, a power of two, so only the range check can refuse it; cut to 32
        // bits it would become 0.
        QTest::newRow("chunking beyond 32 bits") << "varn-tree 1\nchunking 16384 65536 4294967296\n"_ba
                                                 << u"line 2: the chunking 16384 65536 4294967296 is not valid"_s;
        QTest::newRow("chunking of two numbers") << "varn-tree 1\nchunking 16384 65536\n"_ba
                                                 << u"line 2: a \"chunking\" line has 3 words, not 4"_s;

        QTest::newRow("chunks short of the size") << head + file("varngame/a.txt", 12) + chunk("10") + "end\n"
                                                  << u"line 4: the chunks of varngame/a.txt add up to 10 bytes, not 12"_s;
        QTest::newRow("chunks beyond the size") << head + file("varngame/a.txt", 5) + chunk("10") + file("varngame/b")
                                                << u"line 4: the chunks of varngame/a.txt add up to 10 bytes, not 5"_s;
        QTest::newRow("chunks of an empty file") << head + file("varngame/a.txt") + chunk("1") + "removed varngame/b\n"
                                                 << u"line 4: the chunks of varngame/a.txt add up to 1 bytes, not 0"_s;
        // The largest chunk is the third number of the chunking, 262144. The file's size agrees
        // with the chunk's 262145, so the sum would pass and only the limit on a chunk refuses it.
        QTest::newRow("chunk beyond the maximum") << head + file("varngame/a", 262145) + chunk("262145")
                                                  << u"line 5: the chunk size 262145 is not between 1 and 262144"_s;
        QTest::newRow("chunk of nothing") << head + file("varngame/a") + chunk("0")
                                          << u"line 5: the chunk size 0 is not between 1 and 262144"_s;
        // The upper limit is left out of the expected text, which need only be a part of the
        // message.
        QTest::newRow("stored size beyond any frame") << head + file("varngame/a", 1) + chunk("1", "999999999")
                                                      << u"line 5: the stored size 999999999 is not between 0 and"_s;
        QTest::newRow("chunk outside a file") << head + chunk("1") << u"line 4: a \"chunk\" line outside a file"_s;
        QTest::newRow("chunk after a removed path") << head + file("varngame/a", 1) + chunk("1")
                                                           + "removed varngame/b\n" + chunk("1")
                                                    << u"line 7: a \"chunk\" line outside a file"_s;
        // The keyword counts as a word, so a full chunk line has four: keyword, hash, size and
        // stored size.
        QTest::newRow("chunk with a word missing") << head + file("varngame/a", 1) + "chunk " + anyHash + " 1\n"
                                                   << u"line 5: a \"chunk\" line has 3 words, not 4"_s;

        QTest::newRow("file of 2^50 bytes") << head + "file 1125899906842624 " + anyHash + " - varngame/a\n"
                                            << u"line 4: \"1125899906842624\" is no file size"_s;
        QTest::newRow("negative size") << head + "file -1 " + anyHash + " - varngame/a\n"
                                       << u"line 4: \"-1\" is no file size"_s;
        // A plus sign is refused like a minus: a number is digits only, which leaves one way to
        // write each value.
        QTest::newRow("signed size") << head + "file +1 " + anyHash + " - varngame/a\n"
                                     << u"line 4: \"+1\" is no file size"_s;
        QTest::newRow("hash of 63 digits") << head + "file 0 " + anyHash.chopped(1) + " - varngame/a\n"
                                           << u"is not a SHA-256 of 64 hex digits"_s;
        QTest::newRow("hash not hex") << head + "file 0 " + anyHash.chopped(1) + "g - varngame/a\n"
                                      << u"is not a SHA-256 of 64 hex digits"_s;
        QTest::newRow("unknown mark") << head + "file 0 " + anyHash + " kept varngame/a\n"
                                      << u"line 4: \"kept\" is neither \"-\" nor \"keep\""_s;
        QTest::newRow("no path") << head + "file 0 " + anyHash + " -\n"
                                 << u"line 4: a \"file\" line has 4 words, not 5"_s;
        // Words are split at every single space, so two in a row make an empty word between them:
        // six words rather than five.
        QTest::newRow("two spaces") << head + "file  0 " + anyHash + " - varngame/a\n"
                                    << u"line 4: a \"file\" line has 6 words, not 5"_s;
        QTest::newRow("time twice") << head + file("varngame/a") + "modified 1\nmodified 2\n"
                                    << u"line 6: the modification time of varngame/a is given twice"_s;
        QTest::newRow("time no number") << head + file("varngame/a") + "modified yesterday\n"
                                        << u"line 5: \"yesterday\" is no time in milliseconds"_s;
        QTest::newRow("end with words") << head + "end of it\n" << u"line 4: a \"end\" line has 3 words, not 1"_s;

        QTest::newRow("outside varngame") << head + file("other/a") << u"line 4: other/a is not a file under varngame"_s;
        QTest::newRow("varngame itself") << head + file("varngame") << u"line 4: varngame is not a file under varngame"_s;
        QTest::newRow("parent step") << head + file("varngame/../a") << u"line 4: varngame/../a climbs out of its folder"_s;
        // Paths are checked after decoding. %2E%2E becomes "..", and the message shows the decoded
        // path; a check on the raw text would let this one through.
        QTest::newRow("encoded parent step") << head + file("varngame/%2E%2E/a")
                                             << u"line 4: varngame/../a climbs out of its folder"_s;
        QTest::newRow("empty step") << head + file("varngame//a") << u"line 4: varngame//a has an empty or \".\" step"_s;
        QTest::newRow("absolute") << head + file("/varngame/a") << u"line 4: /varngame/a is an absolute path"_s;
        QTest::newRow("colon") << head + file("varngame/a%3A%24DATA") << u"line 4: varngame/a:$DATA has a colon"_s;
        // A drive at the start has a message of its own, ahead of the general one for a colon, and
        // removed paths go through the same checks as files.
        QTest::newRow("drive") << head + "removed C%3A/varngame/a\n" << u"line 4: C:/varngame/a names a drive"_s;
        QTest::newRow("backslash") << head + file("varngame%5Ca") << u"line 4: varngame\\a has a backslash"_s;
        // A path that cannot be decoded is shown as it was written, with its percent sign.
        QTest::newRow("path not UTF-8") << head + file("varngame/%FF") << u"line 4: the path varngame/%FF is not UTF-8"_s;
        // The space after the keyword makes a second, empty word, so the count of words is right
        // and the path itself is refused.
        QTest::newRow("empty path") << head + "removed \n" << u"line 4: a path is empty"_s;
        // A Windows updater could not write these; each class of name WindowsName refuses.
        QTest::newRow("device name") << head + file("varngame/cfg/nul.cfg")
                                     << u"line 4: varngame/cfg/nul.cfg has a name Windows cannot hold: \"nul.cfg\" is a device name"_s;
        QTest::newRow("removed device folder") << head + "removed varngame/COM1/a\n"
                                               << u"line 4: varngame/COM1/a has a name Windows cannot hold: \"COM1\" is a device name"_s;
        QTest::newRow("trailing dot") << head + file("varngame/maps.") << u"\"maps.\" ends in a dot"_s;
        QTest::newRow("trailing blank") << head + file("varngame/a%20") << u"\"a \" ends in a blank"_s;
        QTest::newRow("question mark") << head + file("varngame/a%3F") << u"\"a?\" holds '?'"_s;
        // The character is given by its number, since printing the line break %0A stands for would
        // split the message.
        QTest::newRow("control character") << head + file("varngame/a%0Ab")
                                           << u"a name holds the control character 0x0a"_s;

        QTest::newRow("a file twice") << head + file("varngame/a") + file("varngame/a")
                                      << u"line 5: varngame/a is listed twice"_s;
        QTest::newRow("removed twice") << head + "removed varngame/a\nremoved varngame/a\n"
                                       << u"line 5: varngame/a is listed twice"_s;
        QTest::newRow("a file also removed") << head + file("varngame/a") + "removed varngame/a\n"
                                             << u"line 5: varngame/a is both a file and removed"_s;
        // Paths are compared without regard to case across files and removed paths together,
        // because a file system that ignores case would take both names for one file.
        QTest::newRow("letter case") << head + file("varngame/Maps/A.bsp") + "removed varngame/maps/a.BSP\n"
                                     << u"line 5: varngame/Maps/A.bsp and varngame/maps/a.BSP differ only in letter case"_s;
        // File and folder clash whichever comes first. In this row the second path finds a file
        // above it; in the next, the second path finds that an earlier one lies below it. Both
        // give the same message, on the line of the later path.
        QTest::newRow("a file where a folder is needed") << head + file("varngame/maps") + file("varngame/maps/a.bsp")
                                                         << u"line 5: varngame/maps is a file, but varngame/maps/a.bsp needs it as a folder"_s;
        QTest::newRow("a folder's files first") << head + file("varngame/maps/a.bsp") + file("varngame/maps")
                                                << u"line 5: varngame/maps is a file, but varngame/maps/a.bsp needs it as a folder"_s;
        // The clash is found across letter case too, and a removed path counts as a file in it.
        // Each path is shown in the case it was listed in.
        QTest::newRow("a folder in another case") << head + file("varngame/Maps/a.bsp") + "removed varngame/maps\n"
                                                  << u"line 5: varngame/maps is a file, but varngame/Maps/a.bsp needs it as a folder"_s;
        // Packs take the chunks in the order the files first hold them, each chunk once.
        const QByteArray twoFiles = head + file("varngame/a", 3) + chunk("1") + chunk("2")
                                    + file("varngame/b", 1) + "chunk " + QByteArray(64, 'b') + " 1 10\n";
        // Both numbers are text, so rows can pass zeros and counts of eighteen digits alike.
        const auto pack = [](const QByteArray &stored, const QByteArray &count) {
            return "pack " + QByteArray(64, 'c') + ' ' + stored + ' ' + count + '\n';
        };
        QTest::newRow("packs of too few chunks") << twoFiles + pack("20", "1") + "end\n"
                                                 << u"line 9: the packs hold 1 chunks, but the files 2"_s;
        // The counts add up to 1 + 2 = 3, and the message names the first pack's line, not the one
        // that went too far.
        QTest::newRow("packs of too many chunks") << twoFiles + pack("20", "1") + pack("20", "2") + "end\n"
                                                  << u"line 9: the packs hold 3 chunks, but the files 2"_s;
        // Counts that add up past 2^64 would wrap round to the chunks' number.
        QByteArray wrapping = twoFiles;
        // 18 times 999999999999999999 plus the last count, 446744073709551636, is 2^64 + 2, which
        // wraps to exactly the 2 chunks expected. The message shows the first pack's count alone,
        // so adding up must stop as soon as the total passes the files' chunks.
        for (int i = 0; i < 18; ++i)
            wrapping += pack("20", "999999999999999999");
        QTest::newRow("packs whose counts wrap round") << wrapping + pack("20", "446744073709551636") + "end\n"
                                                       << u"line 9: the packs hold 999999999999999999 chunks, but the files 2"_s;
        QTest::newRow("packs without files") << head + pack("20", "1") + "end\n"
                                             << u"line 4: the packs hold 1 chunks, but the files 0"_s;
        // The counts are right here, 1 + 1 = 2. The second pack holds only the chunk of 1 byte
        // from the second file, and its stored size is measured against that, so a pack's chunks
        // must be known before its size can be judged.
        QTest::newRow("pack beyond any frame") << twoFiles + pack("20", "1") + pack("999999", "1") + "end\n"
                                               << u"line 10: the pack of 1 bytes is stored in 999999"_s;
        QTest::newRow("pack of no chunk") << twoFiles + pack("20", "0") << u"line 9: \"0\" is no count of chunks"_s;
        QTest::newRow("pack of no bytes") << twoFiles + pack("0", "2") << u"line 9: \"0\" is no pack size"_s;
        QTest::newRow("pack with a word missing") << twoFiles + "pack " + anyHash + " 20\n"
                                                  << u"line 9: a \"pack\" line has 3 words, not 4"_s;
        // A pack line closes the file before it just as a removed path does.
        QTest::newRow("chunk after a pack") << twoFiles + pack("20", "2") + chunk("1")
                                            << u"line 10: a \"chunk\" line outside a file"_s;
        // An update pack names runs of the tree's chunks in the packs' order, from 0.
        const QByteArray updatePack = "update-pack " + QByteArray(64, 'd') + ' ';
        QTest::newRow("update pack of no run") << twoFiles + updatePack + "20\n"
                                               << u"line 9: an \"update-pack\" line has 3 words, not a hash, a size and runs of two"_s;
        // After keyword, hash and size the words must come in pairs of first chunk and length;
        // three numbers leave the last run without its length.
        QTest::newRow("update pack of half a run") << twoFiles + updatePack + "20 0 1 1\n"
                                                   << u"line 9: an \"update-pack\" line has 6 words"_s;
        QTest::newRow("update pack of an empty run") << twoFiles + updatePack + "20 0 0\n"
                                                     << u"line 9: \"0 0\" is no run of chunks"_s;
        QTest::newRow("update pack run of no number") << twoFiles + updatePack + "20 -1 1\n"
                                                      << u"line 9: \"-1 1\" is no run of chunks"_s;
        // The first run covers chunk 1, so the next may start at 2 or later. Starting at 0 goes
        // back, and in the row below the run "0 2" covers 0 and 1, which the start at 1 overlaps.
        QTest::newRow("update pack going back") << twoFiles + updatePack + "20 1 1 0 1\n"
                                                << u"line 9: the run from chunk 0 goes back or overlaps the one before"_s;
        QTest::newRow("update pack runs overlapping") << twoFiles + updatePack + "20 0 2 1 1\n"
                                                      << u"line 9: the run from chunk 1 goes back or overlaps"_s;
        // The tree's 2 chunks are numbered 0 and 1; a run of 2 from chunk 1 would need chunk 2.
        QTest::newRow("update pack past the chunks") << twoFiles + updatePack + "20 1 2\nend\n"
                                                     << u"line 9: the run of 2 chunks from chunk 1 passes the tree's 2"_s;
        // Start and length add up to 1999999999999999998, which overflows 32 bits but still fits
        // in 64, so a sum cut short could seem to lie within the tree.
        QTest::newRow("update pack far past the chunks") << twoFiles + updatePack + "20 999999999999999999 999999999999999999\nend\n"
                                                         << u"passes the tree's 2"_s;
        // The run "0 1" is the first chunk alone, 1 byte, so update packs have their stored size
        // held against their chunks just as packs do.
        QTest::newRow("update pack beyond any frame") << twoFiles + updatePack + "999999 0 1\nend\n"
                                                      << u"line 9: the pack of 1 bytes is stored in 999999"_s;
        QTest::newRow("update pack of no bytes") << twoFiles + updatePack + "0 0 1\n"
                                                 << u"line 9: \"0\" is no pack size"_s;
        QTest::newRow("chunk after an update pack") << twoFiles + updatePack + "20 0 1\n" + chunk("1")
                                                    << u"line 10: a \"chunk\" line outside a file"_s;

        // The file stands two steps above the removed path, so every folder on the way up has to
        // be looked at, not only the nearest.
        QTest::newRow("removed under a file") << head + file("varngame/a") + "removed varngame/a/b/c\n"
                                              << u"line 5: varngame/a is a file, but varngame/a/b/c needs it as a folder"_s;
    }
    void refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(text);
        // A refusal must give no index at all, not the part read before the bad line.
        QVERIFY(!parsed.index);
        // Looks for the reason within the message, because several rows give only the part that
        // matters to them.
        QVERIFY2(parsed.error.contains(reason), qPrintable(parsed.error));
    }

    // The local cache lists the player's own files too, whose names no release would use: it
    // leaves out those the reader refuses rather than be refused whole.
    void cacheKeepsWhatTheReaderTakes()
    {
        TreeIndex cache;
        cache.version = u"local"_s;
        // "notes?.txt" and "aux.cfg" are names Windows cannot hold, and "b.txt" and "B.txt" differ
        // only in case. Of that pair one may stay, and they are given out of order to show which.
        for (const QString &path : {u"varngame/notes?.txt"_s, u"varngame/b.txt"_s, u"varngame/a.txt"_s,
                                    u"varngame/B.txt"_s, u"varngame/aux.cfg"_s}) {
            TreeFile file;
            file.path = path;
            file.modified = 1765000000000;
            cache.files.append(file);
        }
        QTemporaryDir folder;
        const QString stored = folder.filePath(u"GameFiles.tree"_s);
        // Saving must succeed in spite of the names it has to leave out.
        QVERIFY(FolderScan::saveCache(stored, cache));
        QStringList paths;
        for (const TreeFile &file : FolderScan::loadCache(stored).files)
            paths.append(file.path);
        // "B.txt" stays although "b.txt" was added first: in order of character codes B (66) comes
        // before a (97) and b (98), and the first of a clashing pair is kept. The paths come back
        // in that order too.
        QCOMPARE(paths, (QStringList{u"varngame/B.txt"_s, u"varngame/a.txt"_s}));
    }

    // Cheap fuzzing: every cut of a valid index is refused (its last line is "end\n"), and no
    // damaged byte crashes the reader or lets through an index that reads back differently.
    void survivesCutsAndDamage()
    {
        // Runs from the empty text to the one that lacks only its last newline; a failure prints
        // the length of the cut.
        for (qsizetype size = 0; size < representativeText.size(); ++size) {
            const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(representativeText.first(size));
            QVERIFY2(!parsed.index && !parsed.error.isEmpty(), qPrintable(QString::number(size)));
        }
        for (qsizetype at = 0; at < representativeText.size(); ++at) {
            // Each byte aims at a rule of the text: line and word breaks, the start of an encoded
            // byte, a path step, a digit that changes a number, and bytes that are no proper text.
            for (char byte : {'\0', '\n', ' ', '%', '/', '9', '\xff'}) {
                // A fresh copy each time, so a text carries one damaged byte and not those of
                // earlier rounds.
                QByteArray damaged = representativeText;
                damaged[at] = byte;
                const TreeIndexFormat::Parsed parsed = TreeIndexFormat::parse(damaged);
                // Exactly one of the two must be there: an index without an error, or an error
                // without an index.
                QCOMPARE(parsed.index.has_value(), parsed.error.isEmpty());
                // Damage can leave a valid text, such as version "9.4 beta" for "2.4 beta". The
                // index then differs from the original, so it is held against itself, written and
                // read once more.
                if (parsed.index)
                    QCOMPARE(TreeIndexFormat::parse(TreeIndexFormat::write(*parsed.index)).index, parsed.index);
            }
        }
    }
};

// Runs the tests without an application object, as none of them needs an event loop. The moc file
// below has to be included because the class with Q_OBJECT is declared in a source file.
QTEST_APPLESS_MAIN(TestTreeIndex)
#include "tst_treeindex.moc"
