/*
 * Runs ManifestTrust::judge on a table of cases and checks whether each is accepted, the reason
 * given and the timestamp reported. The signatures are real: initTestCase makes two key pairs with
 * the minisign program, and judge_data signs manifests with them while it builds its rows, so the
 * keys must exist first, an order Qt Test keeps. Many refusals start from one good signature and
 * change a single thing, which ties the expected reason to that cause.
 */
#include "core/trust/ManifestTrust.h"
#include "core/trust/Minisign.h"
#include "tests/support/MinisignTool.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestManifestTrust : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    MinisignTool::KeyPair m_team;
    // Trusted only in the row with two keys; in the others it signs as a stranger.
    MinisignTool::KeyPair m_other;

    static QByteArray manifest(const QByteArray &expires = QByteArray())
    {
        QByteArray text = "VersionBase=2.0\r\nFilePatch=http://h/patch-2.1.7z\r\n"
                          "SizePatch=1234\r\nSHA256Patch=" + QByteArray(64, 'a') + "\r\n";
        // A null argument leaves the line out; an empty but non-null one would write "Expires="
        // with no date.
        if (!expires.isNull())
            text += "Expires=" + expires + "\r\n";
        return text + "Changes=New map: varn_harbour\r\n";
    }

    // minisign's own trusted comment, with a timestamp of our choosing.
    static QStringList signedAt(qint64 timestamp)
    {
        return {u"-t"_s, u"timestamp:%1\tfile:updatevarn.cfg\thashed"_s.arg(timestamp)};
    }

    // Signs `bytes` through one file that each call truncates and writes anew, so a shorter
    // manifest keeps no tail of a longer one. An empty result means the file could not be written.
    QByteArray signature(const MinisignTool::KeyPair &key, const QByteArray &bytes,
                         const QStringList &options)
    {
        const QString file = m_work.filePath(u"updatevarn.cfg"_s);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return QByteArray();
        // minisign reads the file from another process, so buffered bytes must reach it before
        // signing.
        out.close();
        return MinisignTool::sign(key, file, options);
    }

private slots:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        QSKIP("the keys and signatures come from minisign, a Linux program, which a Windows test "
              "under Wine can start but not wait for");
#endif
        m_team = MinisignTool::generate(m_work.path(), u"team"_s);
        m_other = MinisignTool::generate(m_work.path(), u"other"_s);
        QVERIFY(!m_team.publicKeyLine.isEmpty() && !m_other.publicKeyLine.isEmpty());
    }

    void judge_data()
    {
        QTest::addColumn<QByteArray>("delivered");
        QTest::addColumn<QByteArray>("signatureFile");
        QTest::addColumn<QStringList>("keys");
        // The newest signing time accepted before this check; a manifest signed earlier counts as
        // a replay.
        QTest::addColumn<qint64>("newestAccepted");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("refusal"); // a part of the reason; empty when accepted
        // The signing time on acceptance, and 0 for a refusal or when no keys are set.
        QTest::addColumn<qint64>("timestamp");

        const qint64 t = 1700000000;
        const QDate today(2024, 3, 1);
        const QStringList team{m_team.publicKeyLine};
        const QByteArray plain = manifest();
        const QByteArray good = signature(m_team, plain, signedAt(t));
        QVERIFY(!good.isEmpty());
        // The decoded key line is 2 bytes of algorithm, 8 of key id and 32 of key. A signature
        // line starts with the same 10 bytes, so withKeyId replaces the same range; its id must be
        // 8 bytes long or the length changes.
        const QByteArray teamKeyId = QByteArray::fromBase64(m_team.publicKeyLine.toLatin1()).sliced(2, 8);
        auto withKeyId = [](const QByteArray &file, const QByteArray &keyId) {
            return MinisignTool::withSignatureBytes(file, [&](QByteArray &bytes) { bytes.replace(2, 8, keyId); });
        };

        QTest::newRow("signed by the team") << plain << good << team << qint64(0) << today << QString() << t;
        // signedAt still writes "hashed" in the comment, so acceptance shows that this word does
        // not choose the algorithm.
        QTest::newRow("legacy algorithm")
            << plain << signature(m_team, plain, QStringList{u"-l"_s} + signedAt(t)) << team
            << qint64(0) << today << QString() << t;
        // Equal times pass: only a manifest strictly older than the newest accepted is refused.
        QTest::newRow("the same manifest checked again")
            << plain << good << team << t << today << QString() << t;
        QTest::newRow("a newer one") << plain << good << team << t - 1 << today << QString() << t;
        QTest::newRow("two keys, the second signs")
            << plain << signature(m_other, plain, signedAt(t))
            << QStringList{m_team.publicKeyLine, m_other.publicKeyLine} << qint64(0) << today << QString() << t;
        QTest::newRow("a trusted key that does not parse is skipped")
            << plain << good << QStringList{u"RWnonsense"_s, m_team.publicKeyLine} << qint64(0) << today
            << QString() << t;

        QByteArray changedByte = plain;
        // Turns 1234 into 1235, so the length stays the same and only the content differs.
        changedByte[changedByte.indexOf("1234") + 3] = '5';
        QTest::newRow("one byte of the manifest changed")
            << changedByte << good << team << qint64(0) << today << u"does not match"_s << qint64(0);
        QTest::newRow("a line added to the manifest")
            << plain + "FileFix=http://elsewhere/fix.7z\r\n" << good << team << qint64(0) << today
            << u"does not match"_s << qint64(0);
        QTest::newRow("signed by another key")
            << plain << signature(m_other, plain, signedAt(t)) << team << qint64(0) << today
            << u"not trusted"_s << qint64(0);
        // The id finds the team's key, so the refusal has to come from the signature check itself,
        // not from the key lookup.
        QTest::newRow("another key's signature under the team's key id")
            << plain << withKeyId(signature(m_other, plain, signedAt(t)), teamKeyId) << team << qint64(0)
            << today << u"does not match"_s << qint64(0);
        QTest::newRow("the team's signature under another key id")
            << plain << withKeyId(good, "ABCDEFGH") << team << qint64(0) << today << u"not trusted"_s
            << qint64(0);
        // Lines count from 0, so 2 is the trusted comment. Its own signature must catch the later
        // time, or an old manifest could pass as a new one.
        QTest::newRow("trusted comment changed")
            << plain
            << MinisignTool::withLine(good, 2, "trusted comment: timestamp:1800000000\tfile:updatevarn.cfg\thashed")
            << team << qint64(0) << today << u"trusted comment"_s << qint64(0);
        QTest::newRow("no signature file") << plain << QByteArray() << team << qint64(0) << today
                                           << u"no signature"_s << qint64(0);
        QTest::newRow("an error page for a signature")
            << plain << "<html><body>404 Not Found</body></html>\n"_ba << team << qint64(0) << today
            << u"untrusted comment"_s << qint64(0);
        QTest::newRow("signature cut short") << plain << good.first(good.size() / 2) << team << qint64(0)
                                             << today << u"signature"_s << qint64(0);
        QTest::newRow("an older manifest replayed")
            << plain << good << team << t + 1 << today << u"older"_s << qint64(0);
        // Refused even with newestAccepted at 0: without a time, a replay could not be told later.
        QTest::newRow("no timestamp in the trusted comment")
            << plain << signature(m_team, plain, {u"-t"_s, u"release 2.1"_s}) << team << qint64(0)
            << today << u"no timestamp"_s << qint64(0);

        // The same date as `today`: the manifest is still good on that day and expires on
        // 2024-03-02.
        const QByteArray expiring = manifest("2024-03-01");
        const QByteArray expiringSigned = signature(m_team, expiring, signedAt(t));
        QTest::newRow("on its Expires date") << expiring << expiringSigned << team << qint64(0) << today
                                             << QString() << t;
        QTest::newRow("the day after its Expires date")
            << expiring << expiringSigned << team << qint64(0) << today.addDays(1)
            << u"expired on 2024-03-01"_s << qint64(0);
        // Properly signed, so only the date is at fault: month and day need two digits, and an
        // unreadable date refuses the manifest instead of meaning no expiry.
        const QByteArray badDate = manifest("2024-3-1");
        QTest::newRow("Expires is no date")
            << badDate << signature(m_team, badDate, signedAt(t)) << team << qint64(0) << today
            << u"Expires"_s << qint64(0);

        // An empty key list turns off the signature, age and expiry checks together; each would
        // refuse this row otherwise.
        QTest::newRow("no keys: unsigned and expired is taken")
            << expiring << QByteArray() << QStringList() << t + 1 << today.addDays(1) << QString() << qint64(0);
    }
    void judge()
    {
        QFETCH(QByteArray, delivered);
        QFETCH(QByteArray, signatureFile);
        QFETCH(QStringList, keys);
        QFETCH(qint64, newestAccepted);
        QFETCH(QDate, today);
        QFETCH(QString, refusal);
        QFETCH(qint64, timestamp);

        const ManifestTrust::Verdict verdict =
            ManifestTrust::judge(delivered, signatureFile, keys, newestAccepted, today);
        QVERIFY2(verdict.accepted == refusal.isEmpty(), qPrintable(verdict.reason));
        // The two cases are split because contains() is true for an empty text, which would let an
        // accepted verdict carry a reason unnoticed.
        QVERIFY2(refusal.isEmpty() ? verdict.reason.isEmpty() : verdict.reason.contains(refusal),
                 qPrintable(verdict.reason));
        QCOMPARE(verdict.timestamp, timestamp);
    }
};

QTEST_GUILESS_MAIN(TestManifestTrust)
#include "tst_manifesttrust.moc"
