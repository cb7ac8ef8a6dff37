/*
 * Checks the text record of a partly finished download: parse() reads lines of the form Key=value,
 * describes() tells whether the record fits an address, size and hash, and format() writes it out
 * again. Two kinds of record occur: one place with validators, or several places with the ranges
 * that have arrived. parse() reports no error of its own here, so damaged text shows only in
 * describes() answering false. The tests share one address and one hash, and a row that changes
 * either must no longer match.
 */
#include "core/net/PartRecord.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString url = u"http://h/p.7z"_s;
const QString hash = QString(64, u'a');

// Puts the ranges into one string so that a failed comparison prints them readably. The end of a
// range is excluded: in a file of 1000 bytes, 300-1000 reaches exactly to the end.
QString rangesOf(const PartRecord &record)
{
    QStringList ranges;
    for (const auto &[first, end] : record.done)
        ranges.append(u"%1-%2"_s.arg(first).arg(end));
    return ranges.join(u' ');
}

} // namespace

class TestPartRecord : public QObject
{
    Q_OBJECT

private slots:
    // Records as the downloads from one place and from several places have always written them,
    // and damaged ones.
    void reads_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Where this is false, reads() stops after describes(), so the two columns that follow are
        // only fillers in those rows.
        QTest::addColumn<bool>("ofTheFile"); // of url, size 1000, hash
        QTest::addColumn<bool>("segmented");
        QTest::addColumn<QString>("done");
        const QByteArray head = "Url=http://h/p.7z\nSize=1000\nSha256=" + QByteArray(64, 'a') + '\n';
        // 0-100 and 100-200 touch and become 0-200; 500-700 and 650-800 overlap and become
        // 500-800. The lines stand out of order, so the reader has to sort as well as merge.
        QTest::newRow("several places: ranges merged and sorted")
            << head + "Done=500-700\nDone=0-100\nDone=100-200\nDone=650-800\n" << true << true
            << u"0-200 500-800"_s;
        // With no Done line there would be nothing to tell this record from a one-place download,
        // hence the Segmented line.
        QTest::newRow("several places, nothing arrived yet") << head + "Segmented=yes\n" << true << true
                                                             << QString();
        // The hash stands here in capitals and is asked for in small letters, so its case must not
        // matter. The differing Source address does not matter either: Url alone is compared.
        QTest::newRow("one place, validators and all")
            << "Url=http://h/p.7z\nSource=http://m/p.7z\nETag=\"v1\"\nLastModified=Tue, 15 Nov 1994 "
               "08:12:31 GMT\nSha256="
                   + QByteArray(64, 'A') + "\nSize=1000\n"
            << true << false << QString();
        // A Done line is enough to make the record segmented, without a Segmented line.
        QTest::newRow("keys of a later updater are skipped") << head + "Mirror=3\nDone=0-10\n" << true
                                                             << true << u"0-10"_s;
        QTest::newRow("another address") << QByteArray(head).replace("p.7z", "q.7z") << false << false
                                         << QString();
        QTest::newRow("another size") << QByteArray(head).replace("1000", "1001") << false << false
                                      << QString();
        // replace() changes all 16 groups of four, so this is still a well-formed hash of 64 hex
        // digits, just not the one asked for.
        QTest::newRow("another hash") << QByteArray(head).replace("aaaa", "bbbb") << false << false
                                      << QString();
        // The highest end allowed is the size, 1000. One bad range spoils the whole record, not
        // just its own line.
        QTest::newRow("beyond the end") << head + "Done=900-1001\n" << false << false << QString();
        QTest::newRow("empty range") << head + "Done=5-5\n" << false << false << QString();
        QTest::newRow("no number") << head + "Done=x-5\n" << false << false << QString();
        QTest::newRow("no dash") << head + "Done=5\n" << false << false << QString();
        QTest::newRow("negative") << head + "Done=-5-10\n" << false << false << QString();
        QTest::newRow("empty") << QByteArray() << false << false << QString();
        QTest::newRow("binary garbage") << QByteArray("\0\xff=\n=\0Done=\x80", 14) << false << false
                                        << QString();
    }
    void reads()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ofTheFile);
        QFETCH(bool, segmented);
        QFETCH(QString, done);
        const PartRecord record = PartRecord::parse(text);
        QCOMPARE(record.describes(url, 1000, hash), ofTheFile);
        if (!ofTheFile)
            return;
        QCOMPARE(record.segmented, segmented);
        QCOMPARE(rangesOf(record), done);
    }

    // What is written reads back as it was, and in the order older updaters wrote it.
    void writesWhatItReads_data()
    {
        QTest::addColumn<bool>("segmented");
        QTest::newRow("one place") << false;
        QTest::newRow("several places") << true;
    }
    void writesWhatItReads()
    {
        QFETCH(bool, segmented);
        PartRecord record;
        record.url = url;
        record.size = 1000;
        record.sha256 = hash;
        // Each kind gets only the fields that belong to it: ranges for several places, source and
        // ETag for one.
        if (segmented) {
            record.segmented = true;
            record.done = {{0, 100}, {300, 1000}};
        } else {
            record.source = u"http://m/p.7z"_s;
            record.etag = u"\"v1\""_s;
        }
        const QByteArray text = record.format();
        const PartRecord read = PartRecord::parse(text);
        // Comparing the texts alone would miss a field that format() leaves out, so the record's
        // contents are checked as well.
        QCOMPARE(read.format(), text);
        QVERIFY(read.describes(url, 1000, hash));
        QCOMPARE(read.segmented, segmented);
        QCOMPARE(rangesOf(read), segmented ? u"0-100 300-1000"_s : QString());
        QCOMPARE(read.validator(), segmented ? QString() : u"\"v1\""_s);
        // Fixes the order of the keys and shows that an empty LastModified gets no line.
        if (!segmented)
            QCOMPARE(text, "Url=http://h/p.7z\nSource=http://m/p.7z\nETag=\"v1\"\nSha256=" + QByteArray(64, 'a')
                               + "\nSize=1000\n");
    }

    // A weak ETag cannot make a range conditional: Last-Modified does then.
    void validator_data()
    {
        QTest::addColumn<QString>("etag");
        QTest::addColumn<QString>("lastModified");
        QTest::addColumn<QString>("validator");
        // Both validators are there, and the strong ETag wins over the date.
        QTest::newRow("strong ETag") << u"\"x\""_s << u"Mon"_s << u"\"x\""_s;
        // The prefix `W/` is what marks an ETag as weak.
        QTest::newRow("weak ETag") << u"W/\"x\""_s << u"Mon"_s << u"Mon"_s;
        QTest::newRow("none") << QString() << QString() << QString();
    }
    void validator()
    {
        QFETCH(QString, etag);
        QFETCH(QString, lastModified);
        QFETCH(QString, validator);
        PartRecord record;
        record.etag = etag;
        record.lastModified = lastModified;
        QCOMPARE(record.validator(), validator);
    }
};

QTEST_GUILESS_MAIN(TestPartRecord)
#include "tst_partrecord.moc"
