/*
 * Holds the Minisign parser and verifier against the minisign program itself. initTestCase makes
 * one key pair and one message file for the tests to share; they sign that file, then verify the
 * signature against the same bytes held in memory, so the file and m_message must stay equal. The
 * refusal tests spoil one part of a good signature or key line at a time, and the timestamp rows
 * call the field parser directly, with no signing.
 */
#include "core/trust/Minisign.h"
#include "core/trust/TrustedKeys.h"
#include "tests/support/MinisignTool.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestMinisign : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    MinisignTool::KeyPair m_key;
    QString m_messageFile;
    // Written without text mode, so its CR LF line ends reach minisign byte for byte as verify
    // sees them.
    const QByteArray m_message = "VersionBase=2.0\r\nFilePatch=http://h/patch.7z\r\n";

private slots:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // A skip here also skips the test functions and their data, which would otherwise work
        // with an empty key.
        QSKIP("the keys and signatures come from minisign, a Linux program, which a Windows test "
              "under Wine can start but not wait for");
#endif
        m_key = MinisignTool::generate(m_work.path(), u"varn"_s);
        QVERIFY(!m_key.publicKeyLine.isEmpty());
        // minisign puts this file name into its default trusted comment, which
        // acceptsWhatMinisignSigns compares word for word.
        m_messageFile = m_work.filePath(u"updatevarn.cfg"_s);
        QFile file(m_messageFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is flushed and closed as it leaves scope here, before a test signs it.
        file.write(m_message);
    }

    void acceptsWhatMinisignSigns_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("prehashed");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<qint64>("timestamp");
        // A null comment marks the rows where minisign writes its own; their timestamp column is
        // not read, since the time is checked against the clock.
        QTest::newRow("prehashed, minisign's own comment")
            << QStringList() << true << QString() << qint64(0);
        QTest::newRow("legacy")
            << QStringList{u"-l"_s} << false << QString() << qint64(0);
        QTest::newRow("comment of our own")
            << QStringList{u"-t"_s, u"timestamp:1700000000\tfile:updatevarn.cfg\thashed"_s} << true
            << u"timestamp:1700000000\tfile:updatevarn.cfg\thashed"_s << qint64(1700000000);
        // The dash is not ASCII, so the comment must come through as UTF-8. A missing timestamp
        // gives -1 and does not fail verification; refusing such a signature is left to
        // ManifestTrust.
        QTest::newRow("comment without timestamp")
            << QStringList{u"-l"_s, u"-t"_s, u"Varn 2.1 – ready"_s} << false
            << u"Varn 2.1 – ready"_s << qint64(-1);
    }
    void acceptsWhatMinisignSigns()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, prehashed);
        QFETCH(QString, comment);
        QFETCH(qint64, timestamp);
        // Taken on both sides of the signing, in whole seconds, so both bounds are inclusive: a
        // signature made within one second has before, timestamp and after all equal.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QByteArray signature = MinisignTool::sign(m_key, m_messageFile, options);
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        const std::optional<Minisign::Signature> parsed = Minisign::parseSignature(signature);
        QVERIFY(parsed);
        QCOMPARE(parsed->prehashed, prehashed);

        // CR LF line ends, as a file edited on Windows has them, change nothing.
        for (const QByteArray &file : {signature, QByteArray(signature).replace("\n", "\r\n")}) {
            const Minisign::Verification result = Minisign::verify(m_message, file, {m_key.publicKeyLine});
            QVERIFY2(result.accepted, qPrintable(result.reason));
            QVERIFY(result.reason.isEmpty());
            if (comment.isNull()) { // minisign's own: the signing time and the file's name
                QVERIFY(result.timestamp >= before && result.timestamp <= after);
                // Only a prehashed signature's default comment ends in a tab and "hashed"; a
                // legacy one stops after the file name.
                QCOMPARE(result.trustedComment,
                         u"timestamp:%1\tfile:updatevarn.cfg%2"_s.arg(result.timestamp)
                             .arg(prehashed ? u"\thashed"_s : QString()));
            } else {
                QCOMPARE(result.timestamp, timestamp);
                QCOMPARE(result.trustedComment, comment);
            }
        }
    }

    void publicKeyLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("valid");
        const QString key = m_key.publicKeyLine;
        QTest::newRow("as written") << key << true;
        QTest::newRow("white space around") << u"  "_s + key + u"\r\n"_s << true;
        QTest::newRow("empty") << QString() << false;
        // A key is 42 bytes, which is exactly 56 base64 characters without padding; this row has
        // 55 and the next 57.
        QTest::newRow("one character short") << key.chopped(1) << false;
        QTest::newRow("one character more") << key + u'A' << false;
        // The length stays at 56, so only the foreign character can cause the refusal.
        QTest::newRow("not base64") << key.first(20) + u'*' + key.sliced(21) << false;
        // A decoder that skips foreign characters, as QByteArray::fromBase64 does by default,
        // would still get the right key here. White space is allowed around the line, not within
        // it.
        QTest::newRow("space inside") << key.first(20) + u' ' + key.sliced(20) << false;
        const QByteArray bytes = QByteArray::fromBase64(key.toLatin1());
        QTest::newRow("other algorithm")
            << QString::fromLatin1(("XX" + bytes.sliced(2)).toBase64()) << false;
        // 74 bytes is the size of a decoded signature line: 2 of algorithm, 8 of key id and 64 of
        // signature.
        QTest::newRow("a signature line")
            << QString::fromLatin1(QByteArray(74, 'E').toBase64()) << false;
    }
    void publicKeyLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, valid);
        const std::optional<Minisign::PublicKey> key = Minisign::parsePublicKey(line);
        QCOMPARE(bool(key), valid);
        if (valid) {
            QCOMPARE(key->keyId.size(), 8);
            QCOMPARE(key->key.size(), 32);
        }
    }

    // minisign prints the id as a 64-bit number read from little-endian bytes, so its hex digits
    // show the 8 stored bytes in reverse order. Comparing the whole line checks that order and the
    // letter case.
    void keyIdReadsAsMinisignPrintsIt()
    {
        // "untrusted comment: minisign public key 7FC442B8C9CE6AEB"
        const QByteArray comment = MinisignTool::readAll(m_key.publicKeyFile).split('\n').first();
        const std::optional<Minisign::PublicKey> key = Minisign::parsePublicKey(m_key.publicKeyLine);
        QVERIFY(key);
        QCOMPARE(u"untrusted comment: minisign public key "_s + Minisign::keyIdText(key->keyId),
                 QString::fromLatin1(comment));
    }

    void malformedSignatureFilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("reason");
        const QByteArray good = MinisignTool::sign(m_key, m_messageFile);
        QVERIFY(!good.isEmpty());
        // 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the global
        // signature, which covers the trusted comment.
        const QList<QByteArray> lines = good.split('\n');

        QTest::newRow("empty") << QByteArray() << u"empty"_s;
        QTest::newRow("two lines") << lines.mid(0, 2).join('\n') << u"incomplete"_s;
        // The length is given because the data starts with a zero byte; without it the array would
        // end there and repeat the empty row.
        QTest::newRow("binary junk") << QByteArray("\x00\xFF\x7F\nabc\x00\n\n", 9) << u"untrusted comment"_s;
        QTest::newRow("no untrusted comment")
            << MinisignTool::withLine(good, 0, "signature from minisign secret key") << u"untrusted comment"_s;
        QTest::newRow("no trusted comment")
            << MinisignTool::withLine(good, 2, "timestamp:1700000000") << u"no trusted comment"_s;
        QTest::newRow("signature not base64")
            << MinisignTool::withLine(good, 1, lines[1].first(30) + "!" + lines[1].sliced(31))
            << u"signature line"_s;
        QTest::newRow("signature one byte short")
            << MinisignTool::withSignatureBytes(good, [](QByteArray &bytes) { bytes.chop(1); }) << u"signature line"_s;
        QTest::newRow("signature one byte long")
            << MinisignTool::withSignatureBytes(good, [](QByteArray &bytes) { bytes.append('x'); })
            << u"signature line"_s;
        // The second byte tells the algorithms apart: "Ed" is legacy and "ED" prehashed, so "EX"
        // is neither.
        QTest::newRow("unknown algorithm")
            << MinisignTool::withSignatureBytes(good, [](QByteArray &bytes) { bytes[1] = 'X'; })
            << u"unknown algorithm"_s;
        // 40 characters are still valid base64 but decode to 30 bytes instead of 64, so the length
        // has to be checked.
        QTest::newRow("global signature cut")
            << MinisignTool::withLine(good, 3, lines[3].first(40)) << u"trusted comment's signature"_s;
        // The added line ends leave an empty fourth line, which takes the parser past the
        // "incomplete" refusal of the two-line row.
        QTest::newRow("global signature missing") << lines.mid(0, 3).join('\n') + "\n\n"
                                                  << u"trusted comment's signature"_s;
    }
    void malformedSignatureFilesAreRefused()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        QString error;
        QVERIFY(!Minisign::parseSignature(file, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));

        const Minisign::Verification result = Minisign::verify(m_message, file, {m_key.publicKeyLine});
        QVERIFY(!result.accepted);
        // verify must hand on the parser's own reason, and leave the timestamp and comment unset
        // so that nothing unverified is reported.
        QCOMPARE(result.reason, error);
        QCOMPARE(result.timestamp, -1);
        QVERIFY(result.trustedComment.isEmpty());
    }

    void timestampField_data()
    {
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<qint64>("timestamp");
        QTest::newRow("minisign's") << "timestamp:1700000000\tfile:updatevarn.cfg\thashed"_ba
                                    << qint64(1700000000);
        QTest::newRow("not first") << "file:x\ttimestamp:42"_ba << qint64(42);
        QTest::newRow("none") << "file:updatevarn.cfg"_ba << qint64(-1);
        // An empty value is no number: it gives -1, not 0, which would read as a real time.
        QTest::newRow("empty") << "timestamp:\tfile:x"_ba << qint64(-1);
        QTest::newRow("negative") << "timestamp:-5"_ba << qint64(-1);
        // Read as a floating-point number this would be 1700000000; only a plain integer counts.
        QTest::newRow("not a number") << "timestamp:17e8"_ba << qint64(-1);
        // Twenty digits exceed the largest qint64, about 9.2e18, and must not wrap round to some
        // other time.
        QTest::newRow("beyond 64 bits") << "timestamp:99999999999999999999"_ba << qint64(-1);
        // Fields are split at tabs alone, so the value here is "1 file:x", which is no number.
        QTest::newRow("spaces are no separator") << "timestamp:1 file:x"_ba << qint64(-1);
    }
    void timestampField()
    {
        QFETCH(QByteArray, comment);
        QFETCH(qint64, timestamp);
        QCOMPARE(Minisign::timestampIn(comment), timestamp);
    }

    // A build with keys fails to configure when one is malformed; this catches a key that is
    // well formed yet not a minisign key.
    void builtInKeysParse()
    {
        // With no keys built in, the loop has nothing to check and the test passes.
        for (const QString &key : builtInTrustedKeys())
            QVERIFY2(Minisign::parsePublicKey(key), qPrintable(key));
    }
};

QTEST_GUILESS_MAIN(TestMinisign)
#include "tst_minisign.moc"
