/*
 * Checks, on strings alone, how a package's address becomes the name of a local file and how the
 * 7-Zip call that unpacks it is put together. A function ending in `_data` fills a table, and Qt
 * Test runs the function of the same name once per row, where QFETCH reads the columns by name.
 * The extension table and the path table belong together: path() has to refuse some of the
 * extensions that extension() hands out.
 */
#include "core/net/PackageFile.h"
#include "core/archive/SevenZip.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestPackageFile : public QObject
{
    Q_OBJECT

private slots:
    void extension_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("extension");
        QTest::newRow("archive") << u"http://updates.example.com/varn/patch.7z"_s << u".7z"_s;
        QTest::newRow("executable") << u"http://updates.example.com/VarnUpdater.exe"_s << u".exe"_s;
        QTest::newRow("last dot only") << u"http://h/varn.patch.tar.gz"_s << u".gz"_s;
        QTest::newRow("no dot at all") << u"patch"_s << QString();
        QTest::newRow("dot before a colon does not count") << u"http://h.example/x:7"_s << QString();
        // A slash after the dot does not end the extension, so an address without a file extension
        // yields part of its host. path() must refuse this, as its row "extension from the host"
        // expects.
        QTest::newRow("slash is no separator: from the host")
            << u"http://updates.example.com/patch"_s << u".com/patch"_s;
        QTest::newRow("query stays in") << u"http://h/fix.7z?mirror=2"_s << u".7z?mirror=2"_s;
        QTest::newRow("backslash separates") << u"C:\\pkg.d\\patch"_s << QString();
    }
    void extension()
    {
        QFETCH(QString, file);
        QFETCH(QString, extension);
        QCOMPARE(PackageFile::extension(file), extension);
    }

    // An accepted path is the folder, `VarnUpdate-`, the version and the extension, so both
    // version and file can bring in characters that must not reach the disk.
    void path_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path"); // empty: refused
        QTest::newRow("plain") << u"2.0.1"_s << u"http://h/patch.7z"_s << u"/app/Varn/VarnUpdate-2.0.1.7z"_s;
        QTest::newRow("no extension") << u"2.0"_s << u"patch"_s << u"/app/Varn/VarnUpdate-2.0"_s;
        QTest::newRow("version with a slash") << u"../../x"_s << u"http://h/p.7z"_s << QString();
        QTest::newRow("version with a backslash") << u"..\\x"_s << u"http://h/p.7z"_s << QString();
        QTest::newRow("extension from the host") << u"2.0"_s << u"http://h.example.com/p"_s << QString();
        QTest::newRow("query") << u"2.0"_s << u"http://h/p.7z?x=1"_s << QString();
        QTest::newRow("colon") << u"C:2"_s << u"p.7z"_s << QString();
        QTest::newRow("control character") << u"2.0\n"_s << u"p.7z"_s << QString();
        // Windows drops dots and blanks at the end of a file name, so such a file would not carry
        // the name that was asked for.
        QTest::newRow("trailing dot") << u"2.0"_s << u"p."_s << QString();
        QTest::newRow("trailing blank") << u"2.0 "_s << u"p"_s << QString();
        QTest::newRow("dots inside a name are fine") << u"2..0"_s << u"p.7z"_s << u"/app/Varn/VarnUpdate-2..0.7z"_s;
    }
    void path()
    {
        QFETCH(QString, version);
        QFETCH(QString, file);
        QFETCH(QString, path);
        const std::optional<QString> result = PackageFile::path(u"/app/Varn/"_s, version, file);
        QCOMPARE(result.value_or(QString()), path);
    }

    void sevenZipCommand()
    {
        // The folder is passed without a final backslash and gains one inside its quotes.
        const ProcessCommand command =
            SevenZip::extract(u"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdate-2.1.7z"_s,
                              u"C:\\Program Files (x86)\\Steam\\steamapps\\sourcemods"_s);
        QCOMPARE(command.windowsParameters,
                 u"x -y -o\"C:\\Program Files (x86)\\Steam\\steamapps\\sourcemods\\\" "
                 u"\"C:\\Users\\me\\AppData\\Roaming\\Varn\\VarnUpdate-2.1.7z\""_s);
        // Here the arguments are a list, so the blank in the file name needs no quotes. `-o` and
        // its folder share one entry because 7-Zip takes no blank between them.
        const ProcessCommand posix = SevenZip::extract(u"/home/me/Varn/VarnUpdate 2.1.7z"_s,
                                                       u"/home/me/Steam/steamapps/sourcemods"_s);
        QCOMPARE(posix.arguments, (QStringList{u"x"_s, u"-y"_s,
                                               u"-o/home/me/Steam/steamapps/sourcemods/"_s,
                                               u"/home/me/Varn/VarnUpdate 2.1.7z"_s}));
    }

    void sevenZipInItsFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("program");
        QTest::newRow("with backslash") << u"C:\\Program Files\\7-Zip\\"_s << u"C:\\Program Files\\7-Zip\\7z.exe"_s;
        QTest::newRow("without") << u"C:\\Program Files\\7-Zip"_s << u"C:\\Program Files\\7-Zip\\7z.exe"_s;
        // The shortest folder that is not empty still gets its separator.
        QTest::newRow("one character") << u"D"_s << u"D\\7z.exe"_s;
    }
    void sevenZipInItsFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, program);
        QCOMPARE(SevenZip::programInFolder(folder), program);
    }
};

QTEST_APPLESS_MAIN(TestPackageFile)
#include "tst_packagefile.moc"
