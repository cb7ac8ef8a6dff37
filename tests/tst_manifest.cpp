#include "core/Manifest.h"
#include "core/TextFile.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The records as one line each: "Type|File|Version".
QStringList summary(const ComponentUpdates &updates)
{
    QStringList lines;
    for (const ComponentUpdate &update : updates)
        lines.append(update.Type + u'|' + update.File + u'|' + update.Version);
    return lines;
}

const QByteArray fullManifest = "VersionBase=2.0\r\n"
                                "VersionPatch=2.1\r\n"
                                "VersionFix=2.1.3\r\n"
                                "VersionUpdater=2.0.0.57\r\n"
                                "TypeBase=Manual\r\n"
                                "TypePatch=Auto\r\n"
                                "TypeFix=Auto\r\n"
                                "TypeUpdater=Auto\r\n"
                                "FileBase=https://www.moddb.com/mods/varn\r\n"
                                "FilePatch=http://updates.example.com/patch.7z\r\n"
                                "FileFix=http://updates.example.com/fix.7z\r\n"
                                "FileUpdater=http://updates.example.com/VarnUpdater.exe\r\n"
                                "Changes=Fixed the lighthouse.\r\n"
                                "Changes=New map: varn_harbour\r\n";

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("changelog");

        const QString earlier = u"Auto|http://old/x.7z|1.0"_s;
        QTest::newRow("every key")
            << fullManifest
            << QStringList{u"Manual|https://www.moddb.com/mods/varn|2.0"_s,
                           u"Auto|http://updates.example.com/patch.7z|2.1"_s,
                           u"Auto|http://updates.example.com/fix.7z|2.1.3"_s,
                           u"Auto|http://updates.example.com/VarnUpdater.exe|2.0.0.57"_s}
            << u"Fixed the lighthouse.\r\nNew map: varn_harbour\r\n"_s;
        QTest::newRow("UTF-8 mark: the first key counts")
            << "\xEF\xBB\xBFVersionBase=3.0\r\nChanges=Caf\xC3\xA9\r\n"_ba
            << QStringList{u"Auto|http://old/x.7z|3.0"_s, earlier, earlier, earlier}
            << u"Café\r\n"_s;
        QTest::newRow("spacing and case set nothing")
            << "VersionBase =3.0\r\n VersionPatch=3.0\r\nversionfix=3.0\r\nVersionUpdater= 3.0 \r\n"_ba
            << QStringList{earlier, earlier, earlier, u"Auto|http://old/x.7z| 3.0 "_s} << QString();
        QTest::newRow("equals stays in the value")
            << "FileFix=http://h/fix.7z?mirror=2&x=y\n"_ba
            << QStringList{earlier, earlier, u"Auto|http://h/fix.7z?mirror=2&x=y|1.0"_s, earlier}
            << QString();
        QTest::newRow("the later of two lines")
            << "VersionFix=2.1\nVersionFix=2.2\n"_ba
            << QStringList{earlier, earlier, u"Auto|http://old/x.7z|2.2"_s, earlier} << QString();
        QTest::newRow("lone CR, no final line end, empty Changes")
            << "Changes=one\rChanges=\rChanges=three"_ba
            << QStringList{earlier, earlier, earlier, earlier} << u"one\r\n\r\nthree\r\n"_s;
        QTest::newRow("empty file keeps everything") << QByteArray()
                                                     << QStringList{earlier, earlier, earlier, earlier}
                                                     << QString();
        QTest::newRow("comments, sections and junk ignored")
            << "[Varn]\r\n# TypeFix=Manual\r\nno equals sign\r\n=value\r\n"_ba
            << QStringList{earlier, earlier, earlier, earlier} << QString();
    }
    void read()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, records);
        QFETCH(QString, changelog);

        // Records as an earlier check left them: a key the manifest lacks keeps its field.
        ComponentUpdates updates;
        for (ComponentUpdate &update : updates)
            update = {u"Auto"_s, u"http://old/x.7z"_s, u"1.0"_s, u"Redownload"_s, 1.5f};

        QCOMPARE(Manifest::read(TextFile::decode(manifest, QStringConverter::Latin1), updates),
                 changelog);
        QCOMPARE(summary(updates), records);
        for (const ComponentUpdate &update : updates) {
            QCOMPARE(update.ButtonCaption, u"Redownload"_s);
            QCOMPARE(update.SizeMB, 1.5f);
        }
    }

    void writtenManifestReadsBack()
    {
        ComponentUpdates published;
        published[Base] = {u"Manual"_s, u"https://www.moddb.com/mods/varn"_s, u"2.0"_s, {}, 0};
        published[Patch] = {u"Auto"_s, u"http://h/patch.7z?mirror=a=b"_s, u"2.1"_s, {}, 0};
        published[Fix] = {u"Auto"_s, u"http://h/fix.7z"_s, u"2.1.3"_s, {}, 0};
        published[Updater] = {QString(), QString(), QString(), {}, 0};
        const QStringList changelog{u"Fixed the lighthouse."_s, QString(), u"x=y"_s};
        const QStringList lines = Manifest::write(published, changelog);
        QCOMPARE(lines.first(), u"VersionBase=2.0"_s);

        ComponentUpdates read;
        for (ComponentUpdate &update : read)
            update.Version = u"stale"_s;
        QCOMPARE(Manifest::read(TextFile::decode(TextFile::encode(lines)), read),
                 u"Fixed the lighthouse.\r\n\r\nx=y\r\n"_s);
        QCOMPARE(summary(read), summary(published));
    }

    void textWithoutMarkIsReadInTheCodePage()
    {
        ComponentUpdates updates;
        const QString changelog = Manifest::read(
            TextFile::decode("Changes=Caf\xC3\xA9\r\n"_ba, QStringConverter::Latin1), updates);
        QCOMPARE(changelog, u"Caf\u00C3\u00A9\r\n"_s);
    }
};

QTEST_APPLESS_MAIN(TestManifest)
#include "tst_manifest.moc"
