/*
 * Exercises the stored timestamp through real files in temporary folders: reading it back, raising
 * it, and failing to write it. Qt Test runs a slot once per row of its matching _data slot, so a
 * new case is usually just a new row. Each run gets its own temporary directory, which is deleted
 * at scope end, so no state passes between rows.
 */
#include "core/Exception.h"
#include "core/trust/TrustStore.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// QVERIFY2 returns from this helper only; by default the calling test carries on after a failed
// open, though it is already marked as failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

// A file that can't be opened gives a null array, which compares equal to an empty one, so expect
// non-empty content where the file must exist.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestTrustStore : public QObject
{
    Q_OBJECT

private slots:
    void newestTimestamp_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<qint64>("timestamp");
        QTest::newRow("no file yet") << QByteArray() << qint64(0);
        QTest::newRow("as written") << "Timestamp=1700000000\r\n"_ba << qint64(1700000000);
        QTest::newRow("the last line counts") << "Timestamp=5\nTimestamp=7\n"_ba << qint64(7);
        // Empty but not null, so the file is created with zero bytes, unlike the first row.
        QTest::newRow("empty file") << ""_ba << qint64(0);
        QTest::newRow("not a number") << "Timestamp=soon\r\n"_ba << qint64(0);
        QTest::newRow("negative") << "Timestamp=-5\r\n"_ba << qint64(0);
        // The explicit length keeps the bytes after the embedded zero; without it the array would
        // end after two of the six.
        QTest::newRow("binary junk") << QByteArray("\xFF\xFE\x00\x01=\x02", 6) << qint64(0);
    }
    void newestTimestamp()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, timestamp);
        QTemporaryDir folder;
        if (!content.isNull())
            writeFile(folder.filePath(TrustStore::fileName()), content);
        QCOMPARE(TrustStore::newestTimestamp(folder.path()), timestamp);
    }

    void unreadableFileCountsAsNone()
    {
        QTemporaryDir folder;
        // A directory under the file's name makes opening fail without relying on permissions.
        QVERIFY(QDir(folder.path()).mkdir(TrustStore::fileName()));
        QCOMPARE(TrustStore::newestTimestamp(folder.path()), 0);
    }

    void remembersOnlyWhatGrows_data()
    {
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::addColumn<qint64>("remembered");
        QTest::addColumn<QByteArray>("after");
        // The second line shows whether the file was rewritten: it must vanish for a newer
        // timestamp and survive for an equal or older one.
        const QByteArray stored = "Timestamp=1700000000\r\n# kept as it is\r\n";
        QTest::newRow("first") << QByteArray() << qint64(1700000000) << "Timestamp=1700000000\r\n"_ba;
        QTest::newRow("newer") << stored << qint64(1700000001) << "Timestamp=1700000001\r\n"_ba;
        QTest::newRow("the same") << stored << qint64(1700000000) << stored;
        QTest::newRow("older") << stored << qint64(1600000000) << stored;
        QTest::newRow("corrupt file replaced") << "Timestamp=\x01\x02"_ba << qint64(5)
                                               << "Timestamp=5\r\n"_ba;
    }
    void remembersOnlyWhatGrows()
    {
        QFETCH(QByteArray, before);
        QFETCH(qint64, remembered);
        QFETCH(QByteArray, after);
        QTemporaryDir root;
        const QString folder = root.filePath(u"Varn"_s);
        QDir().mkpath(folder);
        const QString settings = QDir(folder).filePath(u"Varn.cfg"_s);
        // A neighbouring file that must come through unchanged.
        writeFile(settings, "[Settings]\r\nPath=/games\r\n");
        if (!before.isNull())
            writeFile(QDir(folder).filePath(TrustStore::fileName()), before);

        TrustStore::remember(folder, remembered);
        QCOMPARE(readFile(QDir(folder).filePath(TrustStore::fileName())), after);
        QCOMPARE(readFile(settings), "[Settings]\r\nPath=/games\r\n"_ba);
    }

    void createsTheFolder()
    {
        QTemporaryDir root;
        const QString folder = root.filePath(u"Varn"_s);
        TrustStore::remember(folder, 42);
        QCOMPARE(TrustStore::newestTimestamp(folder), 42);
    }

    void unwritableFolderThrows()
    {
        QTemporaryDir root;
        const QString notAFolder = root.filePath(u"Varn"_s);
        // A plain file at this path keeps the folder from being created; its content must survive
        // the failed call.
        writeFile(notAFolder, "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(Exception, TrustStore::remember(notAFolder, 42));
        QCOMPARE(readFile(notAFolder), "a file where the folder belongs"_ba);
    }
};

QTEST_GUILESS_MAIN(TestTrustStore)
#include "tst_truststore.moc"
