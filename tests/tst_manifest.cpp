#include "core/text/Manifest.h"
#include "core/text/TextFile.h"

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

// What each record says of its file: "size|sha256 in hex|malformed".
QStringList checks(const ComponentUpdates &updates)
{
    QStringList lines;
    for (const ComponentUpdate &update : updates)
        lines.append(QString::number(update.Size) + u'|' + QString::fromLatin1(update.SHA256.toHex())
                     + (update.ChecksMalformed ? u"|malformed"_s : u"|"_s));
    return lines;
}

// What each record says of its piece list: "address|size|sha256 in hex|known".
QStringList pieceLists(const ComponentUpdates &updates)
{
    QStringList lines;
    for (const ComponentUpdate &update : updates)
        lines.append(update.Pieces.address + u'|' + QString::number(update.Pieces.size) + u'|'
                     + QString::fromLatin1(update.Pieces.sha256.toHex())
                     + (update.Pieces.known() ? u"|known"_s : u"|"_s));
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

    // Each build offers only its own system's updater; the other keys of a manifest read alike.
    void eachBuildReadsItsOwnUpdater_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<int>("keys");
        QTest::addColumn<QString>("updater");
        QTest::addColumn<QString>("checks");

        const QByteArray hash(64, 'a');
        const QByteArray linuxKeys = "VersionUpdaterLinux=2.1\r\n"
                                     "FileUpdaterLinux=http://updates.example.com/VarnUpdater-2.1-linux-x86_64\r\n"
                                     "SizeUpdaterLinux=9000\r\n"
                                     "SHA256UpdaterLinux=" + hash + "\r\n";
        const QByteArray windowsChecks = "SizeUpdater=7000\r\nSHA256Updater=" + QByteArray(64, 'b') + "\r\n";
        const int windows = int(Manifest::UpdaterKeys::Windows);
        const int onLinux = int(Manifest::UpdaterKeys::Linux);
        const QString windowsUpdater = u"Auto|http://updates.example.com/VarnUpdater.exe|2.0.0.57"_s;
        const QString linuxUpdater = u"|http://updates.example.com/VarnUpdater-2.1-linux-x86_64|2.1"_s;

        QTest::newRow("Windows build") << fullManifest + windowsChecks + linuxKeys << windows
                                       << windowsUpdater << u"7000|"_s + QString(64, u'b') + u'|';
        QTest::newRow("Linux build") << fullManifest + windowsChecks + linuxKeys << onLinux << linuxUpdater
                                     << u"9000|"_s + QString::fromLatin1(hash) + u'|';
        QTest::newRow("Linux keys first") << linuxKeys + fullManifest + windowsChecks << onLinux << linuxUpdater
                                          << u"9000|"_s + QString::fromLatin1(hash) + u'|';
        QTest::newRow("Linux build, no Linux updater") << fullManifest + windowsChecks << onLinux << u"||"_s
                                                       << u"-1||"_s;
        QTest::newRow("Linux build, its hash malformed")
            << fullManifest + linuxKeys + "SHA256UpdaterLinux=xyz\r\n" << onLinux << linuxUpdater
            << u"9000||malformed"_s;
        QTest::newRow("Windows build, a malformed Linux hash is not its own")
            << fullManifest + windowsChecks + linuxKeys + "SHA256UpdaterLinux=xyz\r\n" << windows
            << windowsUpdater << u"7000|"_s + QString(64, u'b') + u'|';
    }
    void eachBuildReadsItsOwnUpdater()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(int, keys);
        QFETCH(QString, updater);
        QFETCH(QString, checks);
        ComponentUpdates updates;
        QCOMPARE(Manifest::read(TextFile::decode(manifest), updates, Manifest::UpdaterKeys(keys)),
                 u"Fixed the lighthouse.\r\nNew map: varn_harbour\r\n"_s);
        QCOMPARE(summary(updates).mid(0, 3),
                 (QStringList{u"Manual|https://www.moddb.com/mods/varn|2.0"_s,
                              u"Auto|http://updates.example.com/patch.7z|2.1"_s,
                              u"Auto|http://updates.example.com/fix.7z|2.1.3"_s}));
        QCOMPARE(summary(updates)[Updater], updater);
        QCOMPARE(::checks(updates)[Updater], checks);
    }

    void linuxUpdaterLinesReadBack()
    {
        ComponentUpdates published;
        published[Updater] = {u"Auto"_s, u"http://h/VarnUpdater-2.0.0.57.exe"_s, u"2.0.0.57"_s, {}, 0};
        ComponentUpdate linuxUpdater{QString(), u"http://h/VarnUpdater-2.1-linux-x86_64"_s, u"2.1"_s, {}, 0};
        linuxUpdater.Size = 12000000;
        linuxUpdater.SHA256 = QByteArray(32, '\x5a');
        linuxUpdater.Pieces = {u"http://h/VarnUpdater-2.1-linux-x86_64.pieces"_s, 96,
                               QByteArray(32, '\x11')};
        const QStringList lines = Manifest::linuxUpdaterLines(linuxUpdater);
        QCOMPARE(lines.mid(0, 4), (QStringList{u"VersionUpdaterLinux=2.1"_s,
                                               u"FileUpdaterLinux=http://h/VarnUpdater-2.1-linux-x86_64"_s,
                                               u"SizeUpdaterLinux=12000000"_s,
                                               u"SHA256UpdaterLinux="_s + QString(64, u'5').replace(u"55"_s, u"5a"_s)}));
        const QStringList manifest = Manifest::write(published, {}) + lines;

        ComponentUpdates windows;
        Manifest::read(manifest, windows, Manifest::UpdaterKeys::Windows);
        QCOMPARE(summary(windows), summary(published));
        ComponentUpdates onLinux;
        Manifest::read(manifest, onLinux, Manifest::UpdaterKeys::Linux);
        ComponentUpdates expected;
        expected[Updater] = linuxUpdater;
        QCOMPARE(summary(onLinux)[Updater], summary(expected)[Updater]);
        QCOMPARE(::checks(onLinux)[Updater], ::checks(expected)[Updater]);
        QCOMPARE(pieceLists(onLinux)[Updater], pieceLists(expected)[Updater]);
    }

    void readsChecks_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("expected");
        const QByteArray hash(64, 'a');
        const QString hashText = QString::fromLatin1(hash);
        const QString none = u"-1||"_s;

        QTest::newRow("none given") << fullManifest << QStringList{none, none, none, none};
        QTest::newRow("every component")
            << "SizeBase=0\nSizePatch=1234\nSizeFix=9000000000\nSizeUpdater=7\n"
               "SHA256Base=" + hash + "\nSHA256Updater=" + QByteArray(64, 'F') + "\n"_ba
            << QStringList{u"0|"_s + hashText + u'|', u"1234||"_s, u"9000000000||"_s,
                           u"7|"_s + QString(64, u'f') + u'|'};
        QTest::newRow("the later of two lines") << "SizePatch=1\nSizePatch=2\n"_ba
                                                << QStringList{none, u"2||"_s, none, none};
        for (const char *size : {"-1", "+5", "12 345", " 5", "1e6", "0x10", "", "99999999999999999999"})
            QTest::addRow("size %s", size) << "SizeFix="_ba + size + "\nSHA256Fix=" + hash + "\n"_ba
                                           << QStringList{none, none, u"-1|"_s + hashText + u"|malformed"_s, none};
        for (const QByteArray &bad : {hash.chopped(1), hash + 'a', hash.chopped(1) + 'g', QByteArray()})
            QTest::addRow("hash of %d characters", int(bad.size()))
                << "SizePatch=10\nSHA256Patch="_ba + bad + "\n"_ba
                << QStringList{none, u"10||malformed"_s, none, none};
        QTest::newRow("a malformed line is not undone by a later good one")
            << "SizeBase=x\nSizeBase=5\n"_ba << QStringList{u"5||malformed"_s, none, none, none};
        QTest::newRow("other names ignored")
            << "SizeExtra=5\nsizebase=5\nSize=5\nSHA256=x\nSizeBase =5\n"_ba
            << QStringList{none, none, none, none};
    }
    void readsChecks()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, expected);
        // An earlier manifest's checks are not kept.
        ComponentUpdates updates;
        for (ComponentUpdate &update : updates) {
            update.Size = 99;
            update.SHA256 = QByteArray(32, 'x');
            update.ChecksMalformed = true;
        }
        Manifest::read(TextFile::decode(manifest), updates);
        QCOMPARE(checks(updates), expected);
    }

    void readsPieceLists_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("expected");
        const QByteArray hash(64, 'd');
        const QString hashText = QString::fromLatin1(hash);
        const QByteArray keys = "PiecesPatch=http://h/patch.7z.pieces\nSizePiecesPatch=576\n"
                                "SHA256PiecesPatch=" + hash + "\n";
        const QString none = u"|-1||"_s;
        const QString patch = u"http://h/patch.7z.pieces|576|"_s + hashText + u"|known"_s;

        QTest::newRow("none given") << fullManifest << QStringList{none, none, none, none};
        QTest::newRow("well formed") << fullManifest + keys << QStringList{none, patch, none, none};
        QTest::newRow("upper-case hash") << QByteArray(keys).replace(hash, hash.toUpper())
                                         << QStringList{none, patch, none, none};
        QTest::newRow("two components")
            << keys + "PiecesUpdater=https://h/VarnUpdater.exe.pieces\nSizePiecesUpdater=1\nSHA256PiecesUpdater="
                   + QByteArray(64, '0') + '\n'
            << QStringList{none, patch, none,
                           u"https://h/VarnUpdater.exe.pieces|1|"_s + QString(64, u'0') + u"|known"_s};
        QTest::newRow("the later of two lines") << "SizePiecesPatch=1\nPiecesPatch=http://old/\n"_ba + keys
                                                << QStringList{none, patch, none, none};
        QTest::newRow("no address") << QByteArray(keys).replace("PiecesPatch=http://h/patch.7z.pieces\n", "")
                                    << QStringList{none, u"|576|"_s + hashText + u'|', none, none};
        QTest::newRow("no size") << QByteArray(keys).replace("SizePiecesPatch=576\n", "")
                                 << QStringList{none, u"http://h/patch.7z.pieces|-1|"_s + hashText + u'|',
                                                none, none};
        QTest::newRow("no hash") << QByteArray(keys).replace("SHA256PiecesPatch=" + hash + '\n', "")
                                 << QStringList{none, u"http://h/patch.7z.pieces|576||"_s, none, none};
        for (const char *size : {"x", "-1", "+5", "0x10", " 576", "", "99999999999999999999"})
            QTest::addRow("size \"%s\"", size)
                << keys + "SizePiecesPatch=" + size + '\n'
                << QStringList{none, u"http://h/patch.7z.pieces|-1|"_s + hashText + u'|', none, none};
        QTest::newRow("size 0") << keys + "SizePiecesPatch=0\n"
                                << QStringList{none, u"http://h/patch.7z.pieces|0|"_s + hashText + u'|',
                                               none, none};
        for (const QByteArray &bad : {hash.chopped(1), hash + 'd', hash.chopped(1) + 'g', QByteArray()})
            QTest::addRow("hash of %d characters", int(bad.size()))
                << keys + "SHA256PiecesPatch=" + bad + '\n'
                << QStringList{none, u"http://h/patch.7z.pieces|576||"_s, none, none};
        QTest::newRow("address not on the web")
            << keys + "PiecesPatch=file:///etc/passwd\n"
            << QStringList{none, u"file:///etc/passwd|576|"_s + hashText + u'|', none, none};
        QTest::newRow("other names ignored")
            << "piecespatch=http://h/x\nPieces=http://h/x\nPiecesExtra=http://h/x\nSizePieces=5\n"
               "SHA256Pieces=" + hash + "\nPiecesPatch =http://h/x\n"_ba
            << QStringList{none, none, none, none};
    }
    void readsPieceLists()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, expected);
        // An earlier manifest's piece lists are not kept.
        ComponentUpdates updates;
        for (ComponentUpdate &update : updates)
            update.Pieces = {u"http://old/x.pieces"_s, 99, QByteArray(32, 'x')};
        Manifest::read(TextFile::decode(manifest), updates);
        QCOMPARE(pieceLists(updates), expected);
        // The whole file's size and hash still guard it: a piece list line leaves them alone.
        QCOMPARE(checks(updates), QStringList(4, u"-1||"_s));
    }

    void writtenPieceListsReadBack()
    {
        ComponentUpdates published;
        published[Base].Size = 9437184;
        published[Base].Pieces = {u"http://h/base-2.0.7z.pieces"_s, 637, QByteArray(32, '\x11')};
        published[Fix].Pieces = {u"http://h/fix-2.1.3.7z.pieces"_s, -1, QByteArray(32, '\x02')};
        published[Updater].Pieces = {u"http://h/VarnUpdater.exe.pieces"_s, 101,
                                     QByteArray::fromHex(QByteArray(64, 'C'))};
        const QStringList lines = Manifest::write(published, {u"New map"_s}, QDate(2030, 6, 30));
        QCOMPARE(lines.mid(12), (QStringList{u"SizeBase=9437184"_s,
                                             u"PiecesBase=http://h/base-2.0.7z.pieces"_s,
                                             u"SizePiecesBase=637"_s,
                                             u"SHA256PiecesBase="_s + QString(64, u'1'),
                                             u"PiecesUpdater=http://h/VarnUpdater.exe.pieces"_s,
                                             u"SizePiecesUpdater=101"_s,
                                             u"SHA256PiecesUpdater="_s + QString(64, u'c'),
                                             u"Expires=2030-06-30"_s, u"Changes=New map"_s}));

        ComponentUpdates read;
        Manifest::read(lines, read);
        QCOMPARE(read[Base].Pieces, published[Base].Pieces);
        QCOMPARE(read[Updater].Pieces, published[Updater].Pieces);
        // A piece list short of a key is not written, so not read.
        QCOMPARE(read[Fix].Pieces, PieceListRef());
        QCOMPARE(checks(read), checks(published));
    }

    void expires_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("given");
        QTest::addColumn<QDate>("date");
        QTest::newRow("none") << fullManifest << false << QDate();
        QTest::newRow("a date") << "Expires=2030-06-30\r\n"_ba << true << QDate(2030, 6, 30);
        QTest::newRow("the later of two") << "Expires=2030-06-30\nExpires=2031-01-02\n"_ba << true
                                          << QDate(2031, 1, 2);
        for (const char *bad : {"", "2030-6-30", "30.06.2030", "2030-02-30", "+203-01-01", " 2030-06-30",
                                "2030-06-30T00:00", "2030/06/30"})
            QTest::addRow("\"%s\"", bad) << "Expires="_ba + bad + "\n"_ba << true << QDate();
    }
    void expires()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, given);
        QFETCH(QDate, date);
        const std::optional<QDate> expires = Manifest::expires(TextFile::decode(manifest));
        QCOMPARE(expires.has_value(), given);
        if (given)
            QCOMPARE(*expires, date);
    }

    void writtenChecksReadBack()
    {
        ComponentUpdates published;
        published[Patch].Size = 1234;
        published[Patch].SHA256 = QByteArray::fromHex(QByteArray(64, 'B'));
        published[Updater].Size = 0;
        const QStringList lines = Manifest::write(published, {u"New map"_s}, QDate(2030, 6, 30));
        QCOMPARE(lines.mid(12), (QStringList{u"SizePatch=1234"_s, u"SizeUpdater=0"_s,
                                             u"SHA256Patch="_s + QString(64, u'b'),
                                             u"Expires=2030-06-30"_s, u"Changes=New map"_s}));

        ComponentUpdates read;
        Manifest::read(lines, read);
        QCOMPARE(checks(read), checks(published));
        QCOMPARE(Manifest::expires(lines), QDate(2030, 6, 30));
    }

    void tree_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("given");
        const QByteArray hash(64, 'c');
        const QByteArray keys = "TreeVersion=2.4\nTree=http://h/store/trees/ab.zst\nSizeTree=5120\n"
                                "SHA256Tree=" + hash + "\nStore=http://h/store/\n";
        QTest::newRow("every key") << fullManifest + keys << true;
        QTest::newRow("upper-case hash") << QByteArray(keys).replace(hash, hash.toUpper()) << true;
        QTest::newRow("the later of two lines") << "TreeVersion=1.0\nSizeTree=x\n"_ba + keys << true;
        QTest::newRow("none") << fullManifest << false;
        for (const char *key : {"TreeVersion=", "Tree=", "SizeTree=", "SHA256Tree=", "Store="}) {
            QByteArray without;
            for (const QByteArray &line : keys.split('\n'))
                without += line.startsWith(key) ? QByteArray() : line + '\n';
            QTest::addRow("no %s", key) << without << false;
            QTest::addRow("empty %s", key) << keys + key + '\n' << false;
        }
        QTest::newRow("size not decimal") << keys + "SizeTree=0x10\n" << false;
        QTest::newRow("hash of 63 digits") << keys + "SHA256Tree=" + hash.chopped(1) + '\n' << false;
        QTest::newRow("store not on the web") << keys + "Store=file:///etc/\n" << false;
        QTest::newRow("index without a host") << keys + "Tree=http:///trees/ab.zst\n" << false;
        QTest::newRow("store without its slash") << keys + "Store=http://h/store\n" << true;
    }
    void tree()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, given);
        const std::optional<TreeRelease> tree = Manifest::tree(TextFile::decode(manifest));
        QCOMPARE(tree.has_value(), given);
        if (given)
            QCOMPARE(*tree, (TreeRelease{u"2.4"_s, u"http://h/store/trees/ab.zst"_s,
                                         5120, QByteArray(32, '\xcc'), u"http://h/store/"_s}));
    }

    // Older updaters read the manifest with the tree keys as they read it without them.
    void treeLinesReadBackAndAreIgnoredByTheRecords()
    {
        const TreeRelease published{u"2.4"_s, u"http://h/store/trees/ab.zst"_s, 0,
                                    QByteArray::fromHex(QByteArray(64, 'E')), u"http://h/store/"_s};
        ComponentUpdates updates;
        updates[Fix] = {u"Auto"_s, u"http://h/fix.7z"_s, u"2.1.3"_s, {}, 0};
        updates[Fix].Size = 10;
        const QStringList plain = Manifest::write(updates, {u"New map"_s});
        const QStringList lines = plain + Manifest::treeLines(published);
        QCOMPARE(Manifest::tree(lines), published);

        ComponentUpdates withTree;
        ComponentUpdates without;
        QCOMPARE(Manifest::read(lines, withTree), Manifest::read(plain, without));
        QCOMPARE(summary(withTree), summary(without));
        QCOMPARE(checks(withTree), checks(without));
    }

    void mirrors_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("mirrors");
        const QStringList two{u"https://a.example.org/varn/"_s, u"http://cdn.example.net:8080/"_s};
        QTest::newRow("none") << fullManifest << QStringList();
        QTest::newRow("two") << "Mirrors=https://a.example.org/varn/;http://cdn.example.net:8080/\n"_ba
                             << two;
        QTest::newRow("blanks, slashes added, repeats dropped")
            << "Mirrors= https://a.example.org/varn ;;http://cdn.example.net:8080;https://a.example.org/varn/\n"_ba
            << two;
        QTest::newRow("the later of two lines")
            << "Mirrors=https://old.example.org/\nMirrors=https://a.example.org/varn/;http://cdn.example.net:8080/\n"_ba
            << two;
        QTest::newRow("no web folders left out")
            << "Mirrors=file:///etc/;ftp://a.example.org/;https:///x/;https://a.example.org/varn/;"
               "http://cdn.example.net:8080/;https://q.example.org/?x=1\n"_ba
            << two;
        QTest::newRow("empty") << "Mirrors=\n"_ba << QStringList();
    }
    void mirrors()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, mirrors);
        QCOMPARE(Manifest::mirrors(TextFile::decode(manifest)), mirrors);
    }

    // Older updaters read the manifest with its mirrors as they read it without them.
    void mirrorLinesReadBackAndAreIgnoredByTheRecords()
    {
        const QStringList published{u"https://a.example.org/varn/"_s, u"https://b.example.net/"_s};
        ComponentUpdates updates;
        updates[Patch] = {u"Auto"_s, u"http://h/patch.7z"_s, u"2.1"_s, {}, 0};
        const QStringList plain = Manifest::write(updates, {u"New map"_s});
        const QStringList lines = plain + Manifest::mirrorLines(published);
        QCOMPARE(Manifest::mirrors(lines), published);
        QCOMPARE(Manifest::mirrorLines({}), QStringList());

        ComponentUpdates withMirrors;
        ComponentUpdates without;
        QCOMPARE(Manifest::read(lines, withMirrors), Manifest::read(plain, without));
        QCOMPARE(summary(withMirrors), summary(without));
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
