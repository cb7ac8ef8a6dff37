/*
 * Cuts pseudo-random and uniform data into chunks and checks where the cuts fall, how large the
 * chunks get, and what happens at the end of the data or on a failed read. Bytes reach scanChunks
 * through a TrickleDevice, and scan() gathers the outcome, the bytes passed to the callback and
 * the state of their hashes into one Scan for the tests to compare. The random input comes from
 * fixed seeds, so a failure repeats with the same data.
 */
#include "core/store/Chunker.h"

#include <QCryptographicHash>
#include <QSet>
#include <QtTest>

#include <cstring>
#include <random>

using namespace Qt::StringLiterals;

// Lets the test tables carry ChunkingParameters as a column; it must stand at global scope,
// outside the anonymous namespace.
Q_DECLARE_METATYPE(ChunkingParameters)

namespace {

// Bytes handed out at most `step` at a time, as a pipe or a slow disk hands them; reading fails
// once `failAt` bytes are read.
class TrickleDevice : public QIODevice
{
public:
    // With the default `failAt` of -1 the device never fails, as the check in readData() asks for
    // a value of 0 or more.
    TrickleDevice(QByteArray data, qint64 step, qint64 failAt = -1)
        : m_data(std::move(data))
        , m_step(step)
        , m_failAt(failAt)
    {
        // Without Unbuffered, QIODevice would read ahead into a buffer of its own, and that buffer
        // rather than the caller would choose the sizes asked of readData().
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return m_data.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Checked before the copy, so the read that crosses `failAt` still succeeds. With steps of
        // 4096 and a limit of 500000, 122 full reads reach 499712, the next reaches 503808, and
        // the one after it fails.
        if (m_failAt >= 0 && m_offset >= m_failAt) {
            setErrorString(u"Input/output error"_s);
            return -1;
        }
        // At the end of the data the last term is 0, so nothing is copied and 0 is returned, which
        // keeps the end apart from the -1 of an error.
        const qint64 count = std::min({maxSize, m_step, m_data.size() - m_offset});
        std::memcpy(data, m_data.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_step;
    qint64 m_failAt;
    // Moves only in readData(); a seek() on the device does not change it, so the bytes come out
    // strictly forward.
    qint64 m_offset = 0;
};

QByteArray randomBytes(qsizetype size, quint64 seed = 1)
{
    // The standard fixes this generator's output for a given seed, so the bytes are alike on every
    // platform. A distribution would not give that, hence the top eight bits are taken directly.
    std::mt19937_64 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random() >> 56);
    return bytes;
}

// What one pass over the data gave; `file` stays empty when the scan failed.
struct Scan
{
    std::optional<ScannedFile> file;
    QByteArray seen; // every chunk's bytes, in order
    bool hashesRight = true;
};

// The default step of 1 GiB is larger than the data used here, so the device then holds nothing
// back.
Scan scan(const QByteArray &data, qint64 step = 1 << 30, const ChunkingParameters &parameters = {})
{
    TrickleDevice device(data, step);
    Scan result;
    result.file = scanChunks(device, parameters, [&](QByteArrayView bytes, const QByteArray &hash) {
        result.seen += bytes;
        // Once false it stays false, so one wrong hash among many chunks is not covered up by a
        // later right one.
        result.hashesRight &= hash == QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    });
    return result;
}

QList<qint32> sizes(const ScannedFile &file)
{
    QList<qint32> sizes;
    for (const ChunkRef &chunk : file.chunks)
        sizes.append(chunk.size);
    return sizes;
}

// Equal chunks fall together here, which suits a test of membership but not a count of chunks.
QSet<QByteArray> hashes(const ScannedFile &file)
{
    QSet<QByteArray> hashes;
    for (const ChunkRef &chunk : file.chunks)
        hashes.insert(chunk.hash);
    return hashes;
}

const ChunkingParameters defaults;

} // namespace

// A slot with a _data twin runs once for each row of that table.
class TestChunker : public QObject
{
    Q_OBJECT

private slots:
    void validParameters_data()
    {
        QTest::addColumn<ChunkingParameters>("parameters");
        QTest::addColumn<bool>("valid");
        QTest::newRow("the defaults") << ChunkingParameters{} << true;
        QTest::newRow("smallest") << ChunkingParameters{64, 64, 64} << true;
        QTest::newRow("largest") << ChunkingParameters{1 << 24, 1 << 24, 1 << 24} << true;
        // From here on each row breaks one rule and keeps the others: 6000, for instance, lies
        // between 1024 and 16384 and is refused only for not being a power of two.
        QTest::newRow("minimum too small") << ChunkingParameters{63, 64, 128} << false;
        QTest::newRow("minimum above average") << ChunkingParameters{8192, 4096, 16384} << false;
        QTest::newRow("average above maximum") << ChunkingParameters{1024, 8192, 4096} << false;
        QTest::newRow("average no power of two") << ChunkingParameters{1024, 6000, 16384} << false;
        QTest::newRow("maximum above 16 MiB") << ChunkingParameters{1024, 4096, (1 << 24) + 1} << false;
        QTest::newRow("negative") << ChunkingParameters{-64, 64, 64} << false;
    }
    void validParameters()
    {
        QFETCH(ChunkingParameters, parameters);
        QFETCH(bool, valid);
        QCOMPARE(parameters.valid(), valid);
    }

    void nextCutAtTheEdges_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("atEnd");
        QTest::addColumn<qsizetype>("cut");
        const QByteArray short_ = randomBytes(1000);
        // A cut of 0 asks for more bytes; at the end the same 1000 bytes become one chunk.
        QTest::newRow("short, more to come") << short_ << false << qsizetype(0);
        QTest::newRow("short, at the end") << short_ << true << qsizetype(1000);
        QTest::newRow("nothing at the end") << QByteArray() << true << qsizetype(0);
        // In this run of equal bytes no cut is found by content, so the maximum forces one
        // although ten more bytes follow.
        QTest::newRow("no cut before the maximum")
            << QByteArray(defaults.maximum + 10, 'v') << false << qsizetype(defaults.maximum);
    }
    void nextCutAtTheEdges()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, atEnd);
        QFETCH(qsizetype, cut);
        QCOMPARE(Chunker(defaults).nextCut(data, atEnd), cut);
    }

    // Every store and every client must cut alike for all time: these cuts were taken when the
    // gear table was fixed, and a change to the table or the masks shows here.
    void cutsNeverChange()
    {
        const Scan result = scan(randomBytes(1 << 20, 2024));
        QVERIFY(result.file);
        // The fifteen sizes add up to 1048576, the whole input. They hold for seed 2024 alone, and
        // the extra parentheses keep the list's commas from splitting the macro's arguments.
        QCOMPARE(sizes(*result.file), (QList<qint32>{68011, 69666, 46284, 60512, 87840, 77789, 66904, 69621,
                                                     69063, 74545, 77652, 74325, 75325, 71488, 59551}));
    }

    void cutsAlikeWhateverTheReads_data()
    {
        QTest::addColumn<qint64>("step");
        QTest::newRow("1000 bytes") << qint64(1000);
        QTest::newRow("64 KiB and one") << qint64(65537);
        QTest::newRow("300000 bytes") << qint64(300000);
        QTest::newRow("1 MiB") << qint64(1 << 20);
    }
    void cutsAlikeWhateverTheReads()
    {
        QFETCH(qint64, step);
        // 3158073 bytes, a multiple of none of the steps, so the last read is a short one.
        const QByteArray data = randomBytes(3 * 1024 * 1024 + 12345);
        const Scan whole = scan(data);
        const Scan trickled = scan(data, step);
        QVERIFY(whole.file && trickled.file);
        QCOMPARE(trickled.file->chunks, whole.file->chunks);
        QCOMPARE(trickled.file->size, data.size());
    }

    void chunksStayInBounds_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ChunkingParameters>("parameters");
        QTest::newRow("random") << randomBytes(3 * 1024 * 1024) << defaults;
        QTest::newRow("one repeated byte") << QByteArray(1024 * 1024 + 1, 'v') << defaults;
        QTest::newRow("shorter than the minimum") << randomBytes(100) << defaults;
        QTest::newRow("exactly the maximum") << randomBytes(defaults.maximum) << defaults;
        QTest::newRow("small chunks") << randomBytes(200000) << ChunkingParameters{64, 256, 1024};
    }
    void chunksStayInBounds()
    {
        QFETCH(QByteArray, data);
        QFETCH(ChunkingParameters, parameters);
        const Scan result = scan(data, 1 << 30, parameters);
        QVERIFY(result.file);
        QCOMPARE(result.file->size, data.size());
        QCOMPARE(result.seen, data);
        QVERIFY(result.hashesRight);
        const QList<qint32> found = sizes(*result.file);
        for (qsizetype i = 0; i < found.size(); ++i) {
            QVERIFY2(found[i] <= parameters.maximum, qPrintable(QString::number(i)));
            // Only the last chunk may fall below the minimum, as it takes whatever is left: 100
            // bytes of input give one chunk of 100.
            QVERIFY2(found[i] >= parameters.minimum || i == found.size() - 1,
                     qPrintable(QString::number(i)));
        }
    }

    void sizesGatherAroundTheAverage()
    {
        const Scan result = scan(randomBytes(16 * 1024 * 1024, 3));
        QVERIFY(result.file);
        const qint64 mean = result.file->size / result.file->chunks.size();
        // The band runs from three quarters to one and a half times the average; an average of
        // 65536 would allow means between 49152 and 98304.
        QVERIFY2(mean > defaults.average * 3 / 4 && mean < defaults.average * 3 / 2,
                 qPrintable(QString::number(mean)));
    }

    void anEditMovesOnlyNearbyCuts_data()
    {
        QTest::addColumn<qsizetype>("position");
        QTest::addColumn<qsizetype>("removed");
        QTest::addColumn<QByteArray>("inserted");
        const qsizetype middle = 2 * 1024 * 1024;
        QTest::newRow("100 bytes inserted in the middle") << middle << qsizetype(0) << randomBytes(100, 9);
        QTest::newRow("100 bytes inserted at the start") << qsizetype(0) << qsizetype(0) << randomBytes(100, 9);
        QTest::newRow("a byte removed in the middle") << middle << qsizetype(1) << QByteArray();
        QTest::newRow("a byte changed in the middle") << middle << qsizetype(1) << "x"_ba;
        QTest::newRow("64 KiB replaced in the middle") << middle << qsizetype(65536) << randomBytes(65536, 9);
    }
    void anEditMovesOnlyNearbyCuts()
    {
        QFETCH(qsizetype, position);
        QFETCH(qsizetype, removed);
        QFETCH(QByteArray, inserted);
        const QByteArray before = randomBytes(4 * 1024 * 1024);
        // Replaces in a copy, so `before` stays as it was. Nothing removed makes it an insertion,
        // and nothing inserted a removal.
        const QByteArray after = QByteArray(before).replace(position, removed, inserted);
        const Scan old = scan(before);
        const Scan edited = scan(after);
        QVERIFY(old.file && edited.file);
        const QSet<QByteArray> oldHashes = hashes(*old.file);
        qsizetype fresh = 0;
        for (const ChunkRef &chunk : edited.file->chunks)
            fresh += !oldHashes.contains(chunk.hash);
        // The limit holds even for 100 bytes put in at the very start, where cuts at fixed offsets
        // would shift and make nearly every chunk new.
        QVERIFY2(fresh <= 3, qPrintable(u"%1 of %2 chunks are new"_s.arg(fresh).arg(edited.file->chunks.size())));
    }

    void emptyFileHasNoChunks()
    {
        const Scan result = scan(QByteArray());
        // An empty file is a valid result without chunks, unlike the missing result of a read
        // error.
        QVERIFY(result.file);
        QCOMPARE(result.file->size, 0);
        QVERIFY(result.file->chunks.isEmpty());
        QVERIFY(result.seen.isEmpty());
    }

    void readErrorGivesNothing()
    {
        TrickleDevice device(randomBytes(1024 * 1024), 4096, 500000);
        // The chunks cut before the error are not handed back as a shorter file.
        QVERIFY(!scanChunks(device, defaults));
    }
};

QTEST_APPLESS_MAIN(TestChunker)
#include "tst_chunker.moc"
