/*
 * Checks ArchiveListing, which reads the text 7-Zip prints about a package and decides from it
 * whether to accept the package, naming the entry it refuses. Some tests let real 7-Zip programs
 * list real archives; the others pass in listing texts or Entry values written by hand, which
 * covers formats the installed programs do not print. Outside Windows, initTestCase builds the
 * archives of hostileCases once, and realListing finds each again by its index in that table. On
 * Windows nothing is built, and the archives are looked up in a folder prepared beforehand.
 */
#include "core/archive/ArchiveListing.h"
#include "tests/support/ArchiveBuilder.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <optional>
#include <utility>

using namespace Qt::StringLiterals;
using ArchiveListing::Entry;
using ArchiveListing::Problem;

// Lets both types serve as columns of test data. The macro has to stand outside any namespace, so
// it comes before the anonymous one.
Q_DECLARE_METATYPE(ArchiveListing::Problem)
Q_DECLARE_METATYPE(ArchiveListing::Entry)

namespace {

// A 7z archive made by 7-Zip from a real folder: "file name" and "symlink name target" lines.
void buildSevenZipArchive(const QString &archive, const QString &entries)
{
    // Holds only the files to be packed and vanishes when the function returns; the archive is
    // written elsewhere.
    QTemporaryDir content;
    for (const QString &line : entries.split(u'\n', Qt::SkipEmptyParts)) {
        // The words are split at single spaces, so names and targets cannot hold one: "symlink
        // varngame/etc /etc" gives the link varngame/etc and the target /etc. A first word other
        // than symlink makes a regular file.
        const QStringList words = line.split(u' ');
        const QString path = content.filePath(words[1]);
        // Creates the parent folders, since neither the link nor the file could be made without
        // them.
        QDir().mkpath(QFileInfo(path).path());
        if (words[0] == u"symlink"_s) {
            // QFile::link takes the target first and the new link second. The target is stored as
            // written and need not exist.
            QVERIFY(QFile::link(words[2], path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("data");
        }
    }
    QProcess sevenZip;
    // 7zz runs inside the temporary folder so that the stored names begin with varngame. A
    // relative archive path would be resolved there too, so the caller passes an absolute one.
    sevenZip.setWorkingDirectory(content.path());
    // The switch -snl stores a symbolic link as a link; without it the archive would hold what the
    // link points to, and there would be nothing to refuse.
    sevenZip.start(u"7zz"_s, {u"a"_s, u"-bd"_s, u"-snl"_s, archive, u"varngame"_s});
    // If 7zz is not installed, waitForFinished returns false and this check fails. A failed check
    // leaves only this function; the caller goes on.
    QVERIFY2(sevenZip.waitForFinished(30000) && sevenZip.exitCode() == 0, sevenZip.readAll());
}

// Lists an archive with the arguments ArchiveListing itself supplies and only the program swapped,
// so the tests read output made with the same options. It returns a value, which rules out
// QVERIFY, so a failure ends the run through qFatal.
QString listingBy(const QString &program, const QString &archive)
{
    QProcess sevenZip;
    sevenZip.start(program, ArchiveListing::command(archive).arguments);
    if (!sevenZip.waitForFinished(30000) || sevenZip.exitCode() != 0)
        qFatal("%s could not list %s", qPrintable(program), qPrintable(archive));
    // Decoded as UTF-8, which names such as "d1 übung.bsp" depend on.
    return QString::fromUtf8(sevenZip.readAllStandardOutput());
}

// Each 7-Zip of this system: p7zip's 7z and 7-Zip's 7zz on Linux, the one the updater finds on
// Windows. Empty for one that is not installed.
QStringList sevenZips()
{
#ifdef Q_OS_WIN
    return {createSystemPlatform()->sevenZipProgram()};
#else
    return {QStandardPaths::findExecutable(u"7z"_s), QStandardPaths::findExecutable(u"7zz"_s)};
#endif
}

// Archives as a hostile packer would make them, each with the first entry to refuse.
struct Case
{
    // Becomes part of the data row's name, after the name of the 7-Zip program.
    const char *name;
    // Serves as the file extension and picks the builder: 7z goes to buildSevenZipArchive, the
    // other types to buildHostileArchives.
    QString archiveType;
    // One entry a line: its kind, its name and, for a link, the target, with a space between them.
    QString entries;
    Problem problem;
    // The path as 7-Zip on Linux prints it; empty where the archive is to be accepted.
    QString badEntry;
    // As 7-Zip for Windows reads it, where that differs: it turns a backslash within a name from
    // a Unix archive into U+F05C, and such names lie beside varngame.
    std::optional<std::pair<Problem, QString>> onWindows = std::nullopt;
};
// The position of a case is also the name of its archive. Adding one in the middle renames those
// after it, and a folder of archives prepared with the old order no longer fits. Several cases put
// a good entry first, so that a check which looked only at the first entry would fail.
const QList<Case> hostileCases{
    {"a parent step first", u"tar"_s, u"file ../evil.txt\nfile varngame/version.txt"_s,
     Problem::ParentStep, u"../evil.txt"_s},
    {"a parent step inside varngame", u"tar"_s,
     u"file varngame/version.txt\nfile varngame/../../evil.txt"_s, Problem::ParentStep,
     u"varngame/../../evil.txt"_s},
    {"a parent step between backslashes", u"zip"_s,
     u"file varngame\\..\\..\\evil.txt"_s, Problem::ParentStep,
     u"varngame\\..\\..\\evil.txt"_s,
     std::pair{Problem::OutsideGameFolder, u"varngame\uF05C..\uF05C..\uF05Cevil.txt"_s}},
    {"an absolute path (tar)", u"tar"_s, u"file /etc/cron.d/evil"_s, Problem::AbsolutePath,
     u"/etc/cron.d/evil"_s},
    {"an absolute path (zip)", u"zip"_s, u"file /tmp/evil"_s, Problem::AbsolutePath,
     u"/tmp/evil"_s},
    {"a drive", u"tar"_s, u"file C:/Windows/evil.dll"_s, Problem::DrivePath,
     u"C:/Windows/evil.dll"_s},
    {"a network path", u"tar"_s, u"file \\\\server\\share\\evil"_s, Problem::NetworkPath,
     u"\\\\server\\share\\evil"_s,
     std::pair{Problem::OutsideGameFolder, u"\uF05C\uF05Cserver\uF05Cshare\uF05Cevil"_s}},
    {"beside varngame", u"tar"_s, u"file varngame/version.txt\nfile hl2/evil.txt"_s,
     Problem::OutsideGameFolder, u"hl2/evil.txt"_s},
    {"a file named like the folder", u"zip"_s, u"file varngame"_s,
     Problem::OutsideGameFolder, u"varngame"_s},
    {"a symbolic link out of varngame, then a file through it", u"tar"_s,
     u"dir varngame\nsymlink varngame/out ../..\nfile varngame/out/evil.txt"_s,
     Problem::SymbolicLink, u"varngame/out"_s},
    {"a symbolic link (zip)", u"zip"_s, u"symlink varngame/passwd /etc/passwd"_s,
     Problem::SymbolicLink, u"varngame/passwd"_s},
    {"a symbolic link (7z)", u"7z"_s,
     u"file varngame/version.txt\nsymlink varngame/etc /etc"_s, Problem::SymbolicLink,
     u"varngame/etc"_s},
    {"a hard link", u"tar"_s,
     u"file varngame/version.txt\nhardlink varngame/shadow /etc/shadow"_s,
     Problem::HardLink, u"varngame/shadow"_s},
    {"a character device", u"tar"_s, u"chardev varngame/null"_s, Problem::SpecialFile,
     u"varngame/null"_s},
    {"a fifo", u"tar"_s, u"fifo varngame/pipe"_s, Problem::SpecialFile, u"varngame/pipe"_s},
    {"a device name", u"zip"_s, u"file varngame/version.txt\nfile varngame/cfg/nul.cfg"_s,
     Problem::NotForWindows, u"varngame/cfg/nul.cfg"_s},
    {"a good tar", u"tar"_s, u"dir varngame\nfile varngame/bin/client.so"_s, Problem::None,
     QString()},
};

// By default a plain file as Linux programs describe it, so that a test names only the property it
// is about. Size and link targets stay as Entry sets them.
Entry entry(const QString &path, const QString &attributes = u"A -rw-r--r--"_s)
{
    Entry result;
    result.path = path;
    result.attributes = attributes;
    return result;
}

// p7zip 16.02's output for a 7z package, banner and archive properties included.
const QString p7zip1602Listing = uR"(
7-Zip [64] 16.02 : Copyright (c) 1999-2016 Igor Pavlov : 2016-05-21
p7zip Version 16.02 (locale=en_US.UTF-8,Utf16=on,HugeFiles=on,64 bits,4 CPUs x64)

Scanning the drive for archives:
1 file, 3276 bytes (4 KiB)

Listing archive: /home/me/.local/share/Varn/VarnUpdate-2.1.7z

--
Path = /home/me/.local/share/Varn/VarnUpdate-2.1.7z
Type = 7z
Physical Size = 3276
Headers Size = 260
Method = LZMA2:12
Solid = +
Blocks = 1

----------
Path = varngame
Size = 0
Packed Size = 0
Modified = 2024-03-01 10:00:00
Attributes = D_ drwxr-xr-x
CRC = 
Encrypted = -
Method = 
Block = 

Path = varngame/bin/client.so
Size = 3000
Packed Size = 3016
Modified = 2024-03-01 10:00:00
Attributes = A_ -rw-r--r--
CRC = BB7FDF04
Encrypted = -
Method = LZMA2:12
Block = 0

Path = varngame/version.txt
Size = 4
Packed Size = 
Modified = 2024-03-01 10:00:00
Attributes = A_ -rw-r--r--
CRC = 56A5965D
Encrypted = -
Method = LZMA2:12
Block = 0
)"_s;

// 7-Zip for Windows, with -ba, lines ending in CR LF: backslashes and Windows attribute letters.
QString windowsListing(const QString &lastPath, const QString &lastAttributes)
{
    // Two good entries come first and the caller's comes last, so a refusal shows that the whole
    // listing was read. The sizes are 0, 3000 and 4, which gives the 3004 expected when everything
    // is accepted.
    return (u"Path = varngame\r\nSize = 0\r\nAttributes = D\r\n\r\n"
            u"Path = varngame\\bin\\client.dll\r\nSize = 3000\r\nPacked Size = 3016\r\n"
            u"Attributes = A\r\nCRC = BB7FDF04\r\n\r\n"
            u"Path = "_s + lastPath + u"\r\nSize = 4\r\nAttributes = "_s + lastAttributes + u"\r\n\r\n"_s);
}

} // namespace

class TestArchiveListing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        // The packers are Linux programs, which a Windows test under Wine can start but not
        // wait for: there the archives come from a run of this suite on Linux, which leaves
        // them in that folder.
        const QString prepared = qEnvironmentVariable("VARN_HOSTILE_ARCHIVES");
        // If the variable is not set, m_folder stays the temporary folder, which is deleted with
        // the test object.
        if (!prepared.isEmpty())
            m_folder = prepared;
#ifdef Q_OS_WIN
        // m_folder has to be settled before this return, because realListing looks for the
        // archives there on Windows as well.
        return;
#endif
        QDir().mkpath(m_folder);
        // Gathers the tar and zip cases into one text for a single call of the builder. Each
        // starts with a line naming its archive: the first case gives "== ", the path of 0.tar,
        // and then its two file lines.
        QString archiveLines;
        for (qsizetype i = 0; i < hostileCases.size(); ++i) {
            const Case &c = hostileCases[i];
            if (c.archiveType == u"7z"_s)
                buildSevenZipArchive(archivePath(i, c.archiveType), c.entries);
            else
                archiveLines += u"== "_s + archivePath(i, c.archiveType) + u'\n' + c.entries + u'\n';
        }
        buildHostileArchives(archiveLines);
    }

    // Archives built as a hostile packer would, listed by each 7-Zip of this system.
    void realListing_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("badEntry");

        // A program that is not installed still gets its rows, with an empty path, so the run
        // reports them as skipped and does not drop them silently.
        for (const QString &program : sevenZips()) {
            for (qsizetype i = 0; i < hostileCases.size(); ++i) {
                const Case &c = hostileCases[i];
                // 7-Zip for Windows shows '\' between the steps.
                std::pair<Problem, QString> read{c.problem, QDir::toNativeSeparators(c.badEntry)};
#ifdef Q_OS_WIN
                // Replaces problem and entry together. The third case changes from ParentStep to
                // OutsideGameFolder, because without real backslashes its name is a single step
                // beside varngame. That text is used as written, with no conversion of separators.
                read = c.onWindows.value_or(read);
#endif
                const auto [problem, badEntry] = read;
                QTest::addRow("%s: %s", qPrintable(QFileInfo(program).fileName()), c.name)
                    << program << archivePath(i, c.archiveType) << problem << badEntry;
            }
        }
    }
    void realListing()
    {
        QFETCH(QString, program);
        QFETCH(QString, archive);
        QFETCH(Problem, problem);
        QFETCH(QString, badEntry);
        if (program.isEmpty())
            QSKIP("this 7-Zip is not installed");
        if (!QFileInfo::exists(archive))
            QSKIP("the hostile archives are made on Linux: run this suite there with "
                  "VARN_HOSTILE_ARCHIVES naming a folder, then here with the same folder");
        const ArchiveListing::Verdict verdict = ArchiveListing::checkListing(listingBy(program, archive));
        QCOMPARE(verdict.problem, problem);
        // A package can break several rules; the entry pins down which one was met first. With a
        // link out of varngame and a file through it, the link must be named.
        QCOMPARE(verdict.entry, badEntry);
        QCOMPARE(verdict.accepted(), problem == Problem::None);
    }

    void realPackageAccepted_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("name");
        for (const QString &program : sevenZips()) {
            // The space in this name also checks that the path reaches 7-Zip as a single argument.
            QTest::addRow("%s", qPrintable(QFileInfo(program).fileName()))
                << program << u"VarnUpdate 2.1.7z"_s;
            // 7-Zip first tries such a name as a program and closes the listing with a warning
            // count.
            QTest::addRow("%s, a package named .EXE", qPrintable(QFileInfo(program).fileName()))
                << program << u"VarnUpdate-2.1.EXE"_s;
        }
    }
    void realPackageAccepted()
    {
        QFETCH(QString, program);
        QFETCH(QString, name);
        if (program.isEmpty())
            QSKIP("this 7-Zip is not installed");
        QTemporaryDir work;
        const QString archive = work.filePath(name);
        QFile file(archive);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The contents are 3, 70000 and 1234 bytes long, which the sum below relies on. One name
        // holds a space and a letter outside ASCII.
        file.write(sevenZipPackage({{u"varngame/version.txt"_s, "2.1"},
                                    {u"varngame/bin/client.so"_s, QByteArray(70000, 'c')},
                                    {u"varngame/maps/d1 übung.bsp"_s, QByteArray(1234, 'm')}}));
        // Closing writes out what QFile still buffers; 7-Zip opens the archive by its path and
        // would otherwise find it cut short.
        file.close();

        const QString listing = listingBy(program, archive);
        const std::optional<QList<Entry>> entries = ArchiveListing::parse(listing);
        // parse gives no value for text it cannot read, so this has to hold before the entries are
        // used.
        QVERIFY(entries);
        QStringList paths;
        for (const Entry &e : *entries)
            paths.append(QDir::fromNativeSeparators(e.path));
        // Sorted because the order in which 7-Zip lists entries is not what is tested.
        paths.sort();
        // Three files went in and six entries come out, since the folders varngame, bin and maps
        // are listed as entries of their own.
        QCOMPARE(paths, (QStringList{u"varngame"_s, u"varngame/bin"_s, u"varngame/bin/client.so"_s,
                                     u"varngame/maps"_s, u"varngame/maps/d1 übung.bsp"_s,
                                     u"varngame/version.txt"_s}));
        const ArchiveListing::Verdict verdict = ArchiveListing::check(*entries);
        QVERIFY2(verdict.accepted(), qPrintable(verdict.message));
        // Folders add nothing, so the sum is 71237.
        QCOMPARE(verdict.unpackedSize, 3 + 70000 + 1234);
        QCOMPARE(verdict.message, QString());
    }

    // Output this system's 7-Zip does not print.
    void otherSevenZips_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("badEntry");
        QTest::addColumn<qint64>("size");

        // Only Size counts, 0 + 3000 + 4 = 3004; Packed Size is empty for the last file. The Path
        // line above the dashes is the archive's own, and the listing would be refused for an
        // absolute path if that were read as an entry.
        QTest::newRow("p7zip 16.02") << p7zip1602Listing << Problem::None << QString() << qint64(3004);
        // Both files have the same attributes, so the CRC is part of the search text to change
        // only version.txt. The expected size is 0 although a good file of 3000 bytes comes
        // before: a refused package reports no size.
        QTest::newRow("p7zip 16.02 symbolic link")
            << QString(p7zip1602Listing).replace(u"A_ -rw-r--r--\nCRC = 56A5965D"_s,
                                                 u"A_ lrwxrwxrwx\nCRC = 56A5965D"_s)
            << Problem::SymbolicLink << u"varngame/version.txt"_s << qint64(0);
        // This version prints a dot for each attribute that is not set, so D.... is a folder and
        // ....A a file.
        QTest::newRow("7-Zip 9.20 attributes")
            << u"----------\nPath = varngame\nAttributes = D....\n\nPath = varngame/a.txt\nSize = 5\nAttributes = ....A\n"_s
            << Problem::None << QString() << qint64(5);
        // Mode describes a regular file, so the Link line alone must lead to the refusal. There is
        // no line of dashes either: a listing may begin directly with its first entry.
        QTest::newRow("an older 7-Zip's Link line (tar)")
            << u"Path = varngame/link\nFolder = -\nSize = 0\nMode = -rw-r--r--\nLink = /etc\n"_s
            << Problem::OtherLink << u"varngame/link"_s << qint64(0);
        QTest::newRow("Windows") << windowsListing(u"varngame\\version.txt"_s, u"A"_s)
                                 << Problem::None << QString() << qint64(3004);
        QTest::newRow("Windows: a parent step")
            << windowsListing(u"varngame\\..\\..\\evil.dll"_s, u"A"_s) << Problem::ParentStep
            << u"varngame\\..\\..\\evil.dll"_s << qint64(0);
        // The letter L marks the reparse point. Here it stands beside A and in the next row beside
        // D, and neither may pass as an ordinary file or folder.
        QTest::newRow("Windows: a symbolic link (reparse point)")
            << windowsListing(u"varngame\\system32"_s, u"AL"_s) << Problem::OtherLink
            << u"varngame\\system32"_s << qint64(0);
        QTest::newRow("Windows: a junction")
            << windowsListing(u"varngame\\cfg"_s, u"DL"_s) << Problem::OtherLink
            << u"varngame\\cfg"_s << qint64(0);
        QTest::newRow("Windows: an alternate data stream")
            << windowsListing(u"varngame\\version.txt:hidden"_s, u"A"_s) << Problem::Colon
            << u"varngame\\version.txt:hidden"_s << qint64(0);
        // Case matters in these letters: d is a device, D a folder. The name con would be refused
        // on Windows as well, but the row expects the entry's kind to be reported before its name.
        QTest::newRow("Windows: a device")
            << windowsListing(u"varngame\\con"_s, u"Ad"_s) << Problem::SpecialFile
            << u"varngame\\con"_s << qint64(0);
    }
    void otherSevenZips()
    {
        QFETCH(QString, listing);
        QFETCH(Problem, problem);
        QFETCH(QString, badEntry);
        QFETCH(qint64, size);
        const ArchiveListing::Verdict verdict = ArchiveListing::checkListing(listing);
        QCOMPARE(verdict.problem, problem);
        QCOMPARE(verdict.entry, badEntry);
        QCOMPARE(verdict.unpackedSize, size);
    }

    void unreadable_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<Problem>("problem");
        // 7-Zip's output for a damaged package: the banner, no entries.
        QTest::newRow("no entries part")
            << u"\n7-Zip (z) 26.02 (x64)\n\nListing archive: p.7z\n\nErrors: 1\n"_s << Problem::Unreadable;
        // Whichever of the two Attributes lines a parser preferred, a package could be made to
        // hide the link behind the other, so the repetition itself makes the listing unreadable.
        QTest::newRow("a property twice: a name with a line break hiding a link")
            << u"Path = varngame/a\nAttributes = A -rw-r--r--\nSize = 1\nAttributes = A lrwxrwxrwx\n"_s
            << Problem::Unreadable;
        // Path opens an entry, so a Size before it belongs to none.
        QTest::newRow("an entry without Path first") << u"Size = 4\nPath = varngame/a\n"_s << Problem::Unreadable;
        QTest::newRow("a size that is no number") << u"Path = varngame/a\nSize = many\n"_s << Problem::Unreadable;
        // The dashes show that the entries part was reached, so nothing after them means an empty
        // package and not a failed listing.
        QTest::newRow("an empty package") << u"--\nPath = p.7z\nType = 7z\n\n----------\n"_s << Problem::Empty;
    }
    void unreadable()
    {
        QFETCH(QString, listing);
        QFETCH(Problem, problem);
        QCOMPARE(ArchiveListing::checkListing(listing).problem, problem);
    }

    // The sizes a package declares are only its word: they must not add up to less than nothing.
    void declaredSizes_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<qint64>("size");
        // Builds a listing of the top folder and one file for each size. Sizes are passed as text
        // so that a row can hold a number too large for qint64.
        const auto files = [](const QStringList &sizes) {
            QString listing = u"Path = varngame\nAttributes = D\n"_s;
            for (qsizetype i = 0; i < sizes.size(); ++i)
                listing += u"\nPath = varngame/%1.bin\nSize = %2\nAttributes = A\n"_s.arg(i).arg(sizes[i]);
            return listing;
        };
        const QString largest = QString::number(std::numeric_limits<qint64>::max());
        QTest::newRow("one entry of the largest size")
            << files({largest}) << Problem::None << std::numeric_limits<qint64>::max();
        // 9223372036854775806 + 1 is exactly the largest qint64, so the limit itself is still
        // accepted.
        QTest::newRow("two entries that reach the largest size exactly")
            << files({u"9223372036854775806"_s, u"1"_s}) << Problem::None << std::numeric_limits<qint64>::max();
        // Added in 64 bits with wrap-around, the two would give -2, which would look smaller than
        // any free space.
        QTest::newRow("two entries of the largest size") << files({largest, largest}) << Problem::TooLarge << qint64(0);
        // The second entry takes the sum past the limit, and the entry of size 0 after it must not
        // hide that.
        QTest::newRow("a sum one byte too large")
            << files({u"4"_s, largest, u"0"_s}) << Problem::TooLarge << qint64(0);
        // One more than the largest qint64 cannot be read as a number at all, so the parser
        // refuses it before any sum is made.
        QTest::newRow("an entry larger than the largest size")
            << files({u"9223372036854775808"_s}) << Problem::Unreadable << qint64(0);
    }
    void declaredSizes()
    {
        QFETCH(QString, listing);
        QFETCH(Problem, problem);
        QFETCH(qint64, size);
        const ArchiveListing::Verdict verdict = ArchiveListing::checkListing(listing);
        QCOMPARE(verdict.problem, problem);
        QCOMPARE(verdict.unpackedSize, size);
        if (problem == Problem::TooLarge)
            QCOMPARE(verdict.message, u"The package declares more data than any disk can hold."_s);
    }

    // The rule itself is GamePath's; here each of its verdicts as a listing reports it, and what
    // is particular to a package: an entry's kind says whether it is a folder, and 7-Zip drops
    // empty and "." steps as it unpacks.
    void paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<Problem>("problem");
        QTest::newRow("the top folder") << u"varngame"_s << true << Problem::None;
        QTest::newRow("the top folder's name as a file") << u"varngame"_s << false << Problem::OutsideGameFolder;
        // Without the empty and dot steps this is varngame/a/x.
        QTest::newRow("doubled and dot steps") << u"./varngame//a/./x"_s << false << Problem::None;
        QTest::newRow("empty") << QString() << false << Problem::NoName;
        // The path would end at varngame/b, inside the folder, yet the parent step alone is enough
        // to refuse it.
        QTest::newRow("a step that stays inside") << u"varngame/a/../b"_s << false << Problem::ParentStep;
        QTest::newRow("root") << u"/varngame/x"_s << false << Problem::AbsolutePath;
        // The leading double backslash decides, before the drive further on is looked at.
        QTest::newRow("UNC") << u"\\\\?\\C:\\x"_s << false << Problem::NetworkPath;
        // Without a slash after the colon the path depends on the current folder of drive C, so it
        // is refused as a drive path even though varngame follows.
        QTest::newRow("drive relative") << u"c:varngame\\x"_s << false << Problem::DrivePath;
        // The colon comes after a longer name and not after a single letter at the start, so it is
        // reported as Colon and not as a drive.
        QTest::newRow("a stream") << u"varngame/x:Zone.Identifier"_s << false << Problem::Colon;
        // Windows would write these to a device or under another name; WindowsName's own table
        // has every class.
        QTest::newRow("a device folder") << u"varngame/nul"_s << true << Problem::NotForWindows;
        QTest::newRow("a trailing dot") << u"varngame/readme."_s << false << Problem::NotForWindows;
    }
    void paths()
    {
        QFETCH(QString, path);
        QFETCH(bool, folder);
        QFETCH(Problem, problem);
        Entry e = entry(path, folder ? u"D drwxr-xr-x"_s : u"A -rw-r--r--"_s);
        QCOMPARE(ArchiveListing::check({e}).problem, problem);
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("attributes");
        QTest::addColumn<QString>("symbolicLink");
        QTest::addColumn<QString>("hardLink");
        QTest::addColumn<Problem>("problem");
        QTest::newRow("a plain file") << u"A -rw-r--r--"_s << QString() << QString() << Problem::None;
        // The mode has 0 where the type letter would stand, as no type was recorded; the entry
        // passes as a plain file.
        QTest::newRow("zip without a type") << u"V 01800000 0rw-------"_s << QString() << QString() << Problem::None;
        QTest::newRow("letters only") << u"RA"_s << QString() << QString() << Problem::None;
        QTest::newRow("no attributes") << QString() << QString() << QString() << Problem::None;
        // Only the first character of the mode tells the type. Here the s stands among the
        // permissions, while in the socket row it comes first.
        QTest::newRow("setuid is still a file") << u"A -rwsr-xr-x"_s << QString() << QString() << Problem::None;
        // The mode says regular file; the link target alone makes it a symbolic link.
        QTest::newRow("tar link target") << u"-rw-r--r--"_s << u"/etc"_s << QString() << Problem::SymbolicLink;
        QTest::newRow("tar hard link") << u"-rw-r--r--"_s << QString() << u"varngame/a"_s << Problem::HardLink;
        QTest::newRow("unix link without letters") << u" lrwxrwxrwx"_s << QString() << QString() << Problem::SymbolicLink;
        QTest::newRow("block device") << u"brw-rw----"_s << QString() << QString() << Problem::SpecialFile;
        QTest::newRow("socket") << u"A srwxr-xr-x"_s << QString() << QString() << Problem::SpecialFile;
        // A capital D at the start of the mode is not the d of a folder, and an unfamiliar type is
        // refused instead of being taken for a file.
        QTest::newRow("door or other odd type") << u"A Drwxr-xr-x"_s << QString() << QString() << Problem::SpecialFile;
        // The letters say folder, the mode says otherwise: the mode is believed.
        QTest::newRow("character device marked a folder") << u"D crw-rw-rw-"_s << QString() << QString() << Problem::SpecialFile;
        QTest::newRow("fifo marked a folder") << u"D prw-r--r--"_s << QString() << QString() << Problem::SpecialFile;
    }
    void kinds()
    {
        QFETCH(QString, attributes);
        QFETCH(QString, symbolicLink);
        QFETCH(QString, hardLink);
        QFETCH(Problem, problem);
        Entry e = entry(u"varngame/x"_s, attributes);
        e.symbolicLink = symbolicLink;
        e.hardLink = hardLink;
        // The good top folder comes first, so the verdict has to name the second entry.
        const ArchiveListing::Verdict verdict = ArchiveListing::check({entry(u"varngame"_s, u"D"_s), e});
        QCOMPARE(verdict.problem, problem);
        QCOMPARE(verdict.entry, problem == Problem::None ? QString() : u"varngame/x"_s);
    }

    void messages_data()
    {
        QTest::addColumn<Entry>("bad");
        QTest::addColumn<QString>("message");
        // The default attributes describe a plain file, so only the path can be the cause of the
        // refusal.
        QTest::newRow("outside") << entry(u"../evil.txt"_s)
                                 << u"The package holds an entry that climbs out of its folder: ../evil.txt"_s;
        QTest::newRow("beside") << entry(u"hl2/x"_s) << u"The package holds an entry outside varngame: hl2/x"_s;
        QTest::newRow("link") << entry(u"varngame/l"_s, u"A lrwxrwxrwx"_s)
                              << u"The package holds a symbolic link: varngame/l"_s;
        // For this problem the message also gives the reason in brackets, naming the step at fault
        // and not the whole path.
        QTest::newRow("a name Windows cannot hold") << entry(u"varngame/cfg/aux.cfg"_s)
                                                    << u"The package holds an entry Windows cannot hold: "
                                                       u"varngame/cfg/aux.cfg (\"aux.cfg\" is a device name)"_s;
    }
    void messages()
    {
        QFETCH(Entry, bad);
        QFETCH(QString, message);
        QCOMPARE(ArchiveListing::check({entry(u"varngame/ok"_s), bad}).message, message);
    }

private:
    // Used both to build the archives and to find them, so the two agree on names such as 0.tar or
    // 2.zip.
    QString archivePath(qsizetype index, const QString &type) const
    {
        return QDir(m_folder).filePath(u"%1.%2"_s.arg(index).arg(type));
    }

    // Has to be declared before m_folder, whose initial value calls path() on it; members are
    // initialised in the order of their declaration.
    QTemporaryDir m_work;
    QString m_folder = m_work.path(); // where the hostile archives are
};

// A QCoreApplication is enough to run the 7-Zip processes, so this suite needs no display.
QTEST_GUILESS_MAIN(TestArchiveListing)
#include "tst_archivelisting.moc"
