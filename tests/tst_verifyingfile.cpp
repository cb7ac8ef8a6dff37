/*
 * Tests a file that is written like any other QIODevice, but counts its bytes, refuses to grow
 * past an expected size and can say afterwards whether size and SHA-256 match. The calls go in a
 * fixed order: open, write, close, then check(). An expected size of -1 or an empty hash switches
 * that comparison off. The tests write to it directly, resume partial files, meet a missing folder
 * and a full disk, and finally let HttpClient write a download into it.
 */
#include "core/net/HttpClient.h"
#include "core/trust/VerifyingFile.h"
#include "tests/support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include "tests/support/Mounts.h"
#endif

using namespace Qt::StringLiterals;

using Check = VerifyingFile::Check;

namespace {

// Gives the same bytes for the same index whatever the size, so a short package is the beginning
// of a longer one. i * 31 alone would repeat after 256 bytes; i / 97 shifts the pattern, so that a
// misplaced block changes the content. For i = 97 the sum is 3007 + 1 = 3008, and its low byte,
// 192, is stored.
QByteArray package(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 31 + i / 97);
    return bytes;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestVerifyingFile : public QObject
{
    Q_OBJECT

private slots:
    // The body of 100000 bytes is split into a head of 40000 and a tail of 60000. Resumed cases
    // put bytes into the file beforehand and open it for appending.
    void writesCountsAndChecks_data()
    {
        QTest::addColumn<QByteArray>("partial"); // in the file before; null: no file
        QTest::addColumn<bool>("append");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<QByteArray>("expectedSha256");
        QTest::addColumn<int>("writesTaken"); // the writes that succeed; the next one fails
        QTest::addColumn<int>("check");

        const QByteArray body = package(100000);
        const QByteArray head = body.first(40000), tail = body.sliced(40000);
        const qint64 size = body.size();
        const QByteArray hash = sha256(body);
        // Flipping one bit keeps the length, so just the hash can tell the difference.
        QByteArray oneByteChanged = tail;
        oneByteChanged[12345] = char(oneByteChanged[12345] ^ 1);

        QTest::newRow("exact") << QByteArray() << false << QList{head, tail} << size << hash << 2
                               << int(Check::Matches);
        QTest::newRow("one byte changed, same length")
            << QByteArray() << false << QList{head, oneByteChanged} << size << hash << 2
            << int(Check::WrongHash);
        // After the head there is room for 60000 bytes, and the second write brings 60001. It is
        // refused as a whole and not cut to fit, so 40000 bytes remain and the length is wrong.
        // "more" is not tried, because the loop stops at the first refusal.
        QTest::newRow("longer than the size: cut at once")
            << QByteArray() << false << QList{head, tail + "x", "more"_ba} << size << hash << 1
            << int(Check::WrongLength);
        QTest::newRow("shorter") << QByteArray() << false << QList{head} << size << hash << 1
                                 << int(Check::WrongLength);
        // The hash covers the whole file, so the 40000 bytes that were there before have to go
        // into it as well as the new ones.
        QTest::newRow("resumed, matching") << head << true << QList{tail} << size << hash << 1
                                           << int(Check::Matches);
        // Nothing is written here: opening and closing must be enough to judge a file that is
        // already complete.
        QTest::newRow("resumed, already complete") << body << true << QList<QByteArray>() << size << hash
                                                   << 0 << int(Check::Matches);
        QTest::newRow("resumed, complete but for one byte")
            << head + oneByteChanged << true << QList<QByteArray>() << size << hash << 0
            << int(Check::WrongHash);
        QTest::newRow("resumed over a wrong start")
            << QByteArray(head.size(), 'x') << true << QList{tail} << size << hash << 1
            << int(Check::WrongHash);
        // The file starts with 100001 bytes, one too many, so even the first write is refused.
        QTest::newRow("resumed, the partial file already too long")
            << body + "x" << true << QList{"y"_ba} << size << hash << 0 << int(Check::WrongLength);
        QTest::newRow("a fresh start empties the old file")
            << "stale bytes"_ba << false << QList{body} << size << hash << 1 << int(Check::Matches);
        QTest::newRow("nothing expected") << QByteArray() << false << QList{head, tail, "x"_ba}
                                          << qint64(-1) << QByteArray() << 3 << int(Check::Matches);
        QTest::newRow("only the size expected")
            << QByteArray() << false << QList{oneByteChanged} << qint64(tail.size()) << QByteArray()
            << 1 << int(Check::Matches);
        // Without an expected size the extra byte is accepted, and the mismatch shows in the hash
        // at the end.
        QTest::newRow("only the hash expected")
            << QByteArray() << false << QList{head, tail + "x"} << qint64(-1) << hash << 2
            << int(Check::WrongHash);
        // Size 0 is a real expectation, unlike -1, and goes with the hash of no bytes.
        QTest::newRow("empty file expected") << QByteArray() << false << QList<QByteArray>() << qint64(0)
                                             << sha256(QByteArray()) << 0 << int(Check::Matches);
    }
    void writesCountsAndChecks()
    {
        QFETCH(QByteArray, partial);
        QFETCH(bool, append);
        QFETCH(QList<QByteArray>, writes);
        QFETCH(qint64, expectedSize);
        QFETCH(QByteArray, expectedSha256);
        QFETCH(int, writesTaken);
        QFETCH(int, check);

        QTemporaryDir folder;
        const QString path = folder.filePath(u"patch-2.1.7z"_s);
        // The braces end the QFile's life, which flushes and closes it before the sink opens the
        // same path.
        if (!partial.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(partial);
        }

        VerifyingFile sink(path, expectedSize, expectedSha256);
        // WriteOnly alone empties an existing file, while Append keeps its bytes and continues
        // after them.
        QVERIFY2(sink.open(append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly),
                 qPrintable(sink.errorString()));
        // Mirrors what the file should hold: the kept beginning, if there is one, plus the writes
        // that were taken.
        QByteArray stored = append ? partial : QByteArray();
        for (int i = 0; i < writes.size(); ++i) {
            const qint64 result = sink.write(writes[i]);
            if (i < writesTaken) {
                QCOMPARE(result, writes[i].size());
                stored += writes[i];
            } else {
                QCOMPARE(result, -1);
                QVERIFY2(sink.errorString().contains(u"more than the expected %1 bytes"_s.arg(expectedSize)),
                         qPrintable(sink.errorString()));
                break;
            }
        }
        // For a resumed file the count includes the bytes that were there before.
        QCOMPARE(sink.written(), stored.size());
        // Closing comes before reading back, so that no byte is still waiting in a buffer.
        sink.close();
        QCOMPARE(readFile(path), stored);
        QCOMPARE(int(sink.check()), check);
    }

    void refusesToRead()
    {
        QTemporaryDir folder;
        VerifyingFile sink(folder.filePath(u"x"_s), -1, QByteArray());
        // A mode that includes reading is turned down when opening, with a reason in
        // errorString().
        QVERIFY(!sink.open(QIODevice::ReadWrite));
        QVERIFY(!sink.errorString().isEmpty());
    }

    void folderThatCannotTakeTheFile()
    {
        QTemporaryDir folder;
        // The missing folder is not created. The failure shows at open(), before any data is
        // fetched, and the device stays closed.
        VerifyingFile sink(folder.filePath(u"missing/patch.7z"_s), 10, QByteArray());
        QVERIFY(!sink.open(QIODevice::WriteOnly));
        QVERIFY2(sink.errorString().startsWith(u"Cannot create file \""_s), qPrintable(sink.errorString()));
        QVERIFY(!sink.isOpen());
    }

    // A disk that fills cuts the write that meets its end short, with no error of its own: the
    // sentence still names the system's reason.
    void aDiskThatFillsIsNamed()
    {
#ifdef Q_OS_LINUX
        QTemporaryDir folder;
        // Locals are destroyed in reverse order, so the sink goes before the disk object, and the
        // disk object before the folder it was given.
        const SmallDisk disk(folder.path(), 65536);
        if (!disk.mounted())
            QSKIP("mounting a small tmpfs needs root");
        const QString part = folder.filePath(u"patch.7z.part"_s);
        VerifyingFile sink(part, -1, QByteArray());
        QVERIFY(sink.open(QIODevice::WriteOnly));
        // 100000 bytes do not fit on a disk of 65536. The part that did fit must not be returned
        // as a success, so the result is -1.
        QCOMPARE(sink.write(package(100000)), -1);
        QCOMPARE(sink.errorString(), u"Cannot write file \"%1\". No space left on device"_s.arg(part));
#else
        QSKIP("a small tmpfs is Linux's");
#endif
    }

    // The way downloads reach it: HttpClient::Get writing into it as the body arrives.
    void takesAnHttpDownload_data()
    {
        QTest::addColumn<int>("served");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<int>("check");
        QTest::newRow("as expected") << 300000 << false << int(Check::Matches);
        QTest::newRow("larger than expected: the transfer ends") << 2000000 << true << int(Check::WrongLength);
    }
    void takesAnHttpDownload()
    {
        QFETCH(int, served);
        QFETCH(bool, cut);
        QFETCH(int, check);
        const QByteArray expected = package(300000);
        QByteArray body = package(served);
        TestHttpServer server;
        server.serve(u"/patch.7z"_s, body);

        QTemporaryDir folder;
        const QString path = folder.filePath(u"patch.7z"_s);
        VerifyingFile sink(path, expected.size(), sha256(expected));
        QVERIFY(sink.open(QIODevice::WriteOnly));
        HttpClient client;
        QString error;
        // When the sink refuses a write, Get() ends with a FetchFailure that carries the sink's
        // own sentence. The test keeps the text, so that it can close and check the file in both
        // cases.
        try {
            client.Get(server.url(u"/patch.7z"_s), sink);
        } catch (const FetchFailure &e) {
            error = e.message();
        }
        sink.close();
        QCOMPARE(!error.isEmpty(), cut);
        if (cut)
            QCOMPARE(error, u"The server sent more than the expected 300000 bytes."_s);
        // How much was stored before the refusal depends on the pieces in which the body arrived,
        // so just the upper limit of 300000 bytes is certain.
        QVERIFY(readFile(path).size() <= expected.size());
        QCOMPARE(int(sink.check()), check);
    }
};

// Networking needs an application object with an event loop, but no GUI.
QTEST_GUILESS_MAIN(TestVerifyingFile)
#include "tst_verifyingfile.moc"
