#include "core/store/Zstd.h"

#include <QtEndian>
#include <QtTest>

#include <algorithm>

#include <optional>
#include <random>

using namespace Qt::StringLiterals;

namespace {

constexpr int blockSize = 128 * 1024;

// A frame made by hand as a hostile server could send it: RLE blocks of 128 KiB of 'z', which
// inflate a few bytes into as much as they like, with the content size the header declares (or
// none).
QByteArray rleFrame(int blocks, std::optional<quint64> declared, int windowLog = 17)
{
    QByteArray frame = QByteArray::fromHex("28b52ffd");
    frame += char(declared ? 0xC0 : 0x00); // an 8-byte content size, or none; no checksum
    frame += char((windowLog - 10) << 3);  // a window of 2^windowLog bytes
    if (declared) {
        char size[8];
        qToLittleEndian(*declared, size);
        frame += QByteArray(size, 8);
    }
    for (int i = 0; i < blocks; ++i) {
        const quint32 header = (i + 1 == blocks ? 1 : 0) | 1 << 1 | quint32(blockSize) << 3;
        char bytes[4];
        qToLittleEndian(header, bytes);
        frame += QByteArray(bytes, 3) + 'z';
    }
    return frame;
}

QByteArray randomBytes(qsizetype size)
{
    std::mt19937_64 random(7);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random());
    return bytes;
}

} // namespace

class TestZstd : public QObject
{
    Q_OBJECT

private slots:
    void decompress_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("expected"); // null: refused

        const QByteArray text = "The lighthouse of varn_harbour, the lighthouse of varn_harbour.";
        const QByteArray frame = Zstd::compress(text);
        const QByteArray large = QByteArray("0123456789abcdef").repeated(65536);
        const QByteArray random = randomBytes(256 * 1024);
        QTest::newRow("text") << frame << qint64(text.size()) << text;
        QTest::newRow("nothing") << Zstd::compress({}) << qint64(0) << ""_ba;
        QTest::newRow("1 MiB") << Zstd::compress(large) << qint64(large.size()) << large;
        QTest::newRow("incompressible") << Zstd::compress(random) << qint64(random.size()) << random;
        QTest::newRow("undeclared size, exact") << rleFrame(2, std::nullopt) << qint64(2 * blockSize)
                                                << QByteArray(2 * blockSize, 'z');
        QTest::newRow("declared size, exact") << rleFrame(1, blockSize) << qint64(blockSize)
                                              << QByteArray(blockSize, 'z');

        QTest::newRow("holds more") << frame << qint64(text.size() - 1) << QByteArray();
        QTest::newRow("holds fewer") << frame << qint64(text.size() + 1) << QByteArray();
        QTest::newRow("a byte follows") << frame + 'x' << qint64(text.size()) << QByteArray();
        QTest::newRow("a second frame follows") << frame + frame << qint64(2 * text.size()) << QByteArray();
        QTest::newRow("cut short") << frame.chopped(1) << qint64(text.size()) << QByteArray();
        QTest::newRow("no frame") << "not zstd"_ba << qint64(0) << QByteArray();
        QTest::newRow("no bytes") << QByteArray() << qint64(0) << QByteArray();
        QTest::newRow("negative size") << frame << qint64(-1) << QByteArray();
        // A skippable frame decompresses to nothing: it must not pass for an empty chunk.
        QTest::newRow("skippable frame") << QByteArray::fromHex("505d2a1804000000abcdabcd") << qint64(0)
                                         << QByteArray();
        QTest::newRow("undeclared 1 MiB asked as 1000 bytes") << rleFrame(8, std::nullopt) << qint64(1000)
                                                              << QByteArray();
        QTest::newRow("declares 1 TiB") << rleFrame(1, quint64(1) << 40) << qint64(blockSize) << QByteArray();
        QTest::newRow("declares less than it holds") << rleFrame(2, blockSize) << qint64(blockSize)
                                                     << QByteArray();
    }
    void decompress()
    {
        QFETCH(QByteArray, frame);
        QFETCH(qint64, size);
        QFETCH(QByteArray, expected);
        const std::optional<QByteArray> data = Zstd::decompress(frame, size);
        QCOMPARE(data.has_value(), !expected.isNull());
        if (data)
            QCOMPARE(*data, expected);
    }

    void decompressPieces_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QList<qint32>>("sizes");
        QTest::addColumn<QByteArrayList>("expected"); // the pieces taken
        QTest::addColumn<bool>("whole");

        const QByteArray text = "The lighthouse of varn_harbour, the lighthouse of varn_harbour.";
        const QByteArray frame = Zstd::compressPack(text, 3);
        const QByteArrayList pieces{text.first(10), text.sliced(10, 40), text.sliced(50)};
        const QList<qint32> sizes{10, 40, qint32(text.size()) - 50};
        QTest::newRow("three pieces") << frame << sizes << pieces << true;
        QTest::newRow("one piece") << frame << QList<qint32>{qint32(text.size())} << QByteArrayList{text} << true;
        QTest::newRow("holds more") << frame << QList<qint32>{10, 40} << pieces.first(2) << false;
        QTest::newRow("holds fewer") << frame << QList<qint32>{10, 40, qint32(text.size()) - 49}
                                     << pieces.first(2) << false;
        QTest::newRow("a byte follows") << frame + 'x' << sizes << QByteArrayList() << false;
        QTest::newRow("a second frame follows") << frame + frame << sizes << QByteArrayList() << false;
        QTest::newRow("cut short") << frame.chopped(1) << sizes << QByteArrayList() << false;
        QTest::newRow("no frame") << "not zstd"_ba << sizes << QByteArrayList() << false;
        QTest::newRow("skippable frame") << QByteArray::fromHex("505d2a1804000000abcdabcd")
                                         << QList<qint32>{} << QByteArrayList() << false;
        QTest::newRow("declares 1 TiB") << rleFrame(1, quint64(1) << 40) << QList<qint32>{blockSize}
                                        << QByteArrayList() << false;
        QTest::newRow("undeclared 1 MiB asked as 1000 bytes") << rleFrame(8, std::nullopt) << QList<qint32>{1000}
                                                              << QByteArrayList{QByteArray(1000, 'z')} << false;
        // Memory is bounded by the window the reader allows, whatever the header asks.
        QTest::newRow("a window of 128 MiB") << rleFrame(1, std::nullopt, 27) << QList<qint32>{blockSize}
                                             << QByteArrayList() << false;
        QTest::newRow("a window of 64 MiB") << rleFrame(1, std::nullopt, 26) << QList<qint32>{blockSize}
                                            << QByteArrayList{QByteArray(blockSize, 'z')} << true;
    }
    void decompressPieces()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QList<qint32>, sizes);
        QFETCH(QByteArrayList, expected);
        QFETCH(bool, whole);
        QByteArrayList taken;
        const bool read = Zstd::decompressPieces(frame, sizes, [&](qsizetype index, QByteArrayView piece) {
            if (index != taken.size())
                return false;
            taken.append(piece.toByteArray());
            return true;
        });
        QCOMPARE(read, whole);
        QCOMPARE(taken, expected);
    }

    void takeStopsTheReading()
    {
        const QByteArray text = QByteArray("varn").repeated(100);
        int calls = 0;
        QVERIFY(!Zstd::decompressPieces(Zstd::compressPack(text, 3), {100, 100, 200}, [&](qsizetype, QByteArrayView) {
            ++calls;
            return false;
        }));
        QCOMPARE(calls, 1);
    }

    // A pack finds what its chunks repeat from far back: here 4 MiB of random bytes seen again
    // 20 MiB later, which a frame of the default window would store twice.
    void aPackFindsRepeatsFarApart()
    {
        const QByteArray repeated = randomBytes(4 << 20);
        QByteArray between = randomBytes(16 << 20);
        std::reverse(between.begin(), between.end());
        const QByteArray data = repeated + between + repeated;
        const QByteArray frame = Zstd::compressPack(data, 1);
        QCOMPARE_LT(frame.size(), 21 << 20);
        QCOMPARE(Zstd::decompress(frame, data.size()), data);
    }

    void declaredSize_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<qint64>("size"); // -1: none
        QTest::newRow("compressed") << Zstd::compress("four") << qint64(4);
        QTest::newRow("compressed nothing") << Zstd::compress({}) << qint64(0);
        QTest::newRow("declares 1 TiB") << rleFrame(1, quint64(1) << 40) << (qint64(1) << 40);
        QTest::newRow("declares none") << rleFrame(1, std::nullopt) << qint64(-1);
        QTest::newRow("declares more than 63 bits hold") << rleFrame(1, ~quint64(0) - 2) << qint64(-1);
        QTest::newRow("skippable frame") << QByteArray::fromHex("505d2a1804000000abcdabcd") << qint64(-1);
        QTest::newRow("no frame") << "zstd"_ba << qint64(-1);
    }
    void declaredSize()
    {
        QFETCH(QByteArray, frame);
        QFETCH(qint64, size);
        QCOMPARE(Zstd::declaredSize(frame).value_or(-1), size);
    }
};

QTEST_APPLESS_MAIN(TestZstd)
#include "tst_zstd.moc"
