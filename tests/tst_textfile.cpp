#include "core/Exception.h"
#include "core/text/TextFile.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

QByteArray utf16(const QString &text, QStringConverter::Encoding encoding)
{
    return QStringEncoder(encoding).encode(text);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestTextFile : public QObject
{
    Q_OBJECT

private slots:
    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("CR LF") << "a=1\r\nb=2\r\n"_ba << QStringList{u"a=1"_s, u"b=2"_s};
        QTest::newRow("lone CR") << "a=1\rb=2"_ba << QStringList{u"a=1"_s, u"b=2"_s};
        QTest::newRow("lone LF") << "a=1\nb=2\n"_ba << QStringList{u"a=1"_s, u"b=2"_s};
        QTest::newRow("mixed and empty lines")
            << "a\r\n\rb\n\nc"_ba << QStringList{u"a"_s, u""_s, u"b"_s, u""_s, u"c"_s};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
        QTest::newRow("only a line break") << "\r\n"_ba << QStringList{u""_s};
        QTest::newRow("NUL ends the text")
            << QByteArray("a=1\r\nb\0=2\r\nc=3", 15) << QStringList{u"a=1"_s, u"b"_s};
        QTest::newRow("UTF-8 mark")
            << "\xEF\xBB\xBFPath=/home/\xD0\xB8\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA\r\n"_ba
            << QStringList{u"Path=/home/игрок"_s};
        QTest::newRow("UTF-16 LE mark")
            << "\xFF\xFE"_ba + utf16(u"Path=C:\\Игры\r\nversion=2.1"_s, QStringConverter::Utf16LE)
            << QStringList{u"Path=C:\\Игры"_s, u"version=2.1"_s};
        QTest::newRow("UTF-16 BE mark")
            << "\xFE\xFF"_ba + utf16(u"version=2.1\n"_s, QStringConverter::Utf16BE)
            << QStringList{u"version=2.1"_s};
        QTest::newRow("NUL in UTF-16")
            << "\xFF\xFE"_ba + utf16(QString(u"a=1\0b=2"_s), QStringConverter::Utf16LE)
            << QStringList{u"a=1"_s};
        QTest::newRow("UTF-16 with an odd byte")
            << "\xFF\xFE" "A\0B"_ba << QStringList{u"A\uFFFD"_s};
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);
        QCOMPARE(TextFile::decode(bytes, QStringConverter::Utf8), lines);
    }

    void textWithoutMarkIsReadInTheCodePage()
    {
        // UTF-8 bytes without a mark, on a system whose code page is Latin-1.
        QCOMPARE(TextFile::decode("Path=\xC3\x84"_ba, QStringConverter::Latin1),
                 QStringList{u"Path=\u00C3\u0084"_s});
    }

    void splitNameValue_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << u"Path=C:\\A"_s << u"Path"_s << u"C:\\A"_s;
        QTest::newRow("equals in value") << u"FileFix=http://h/f.7z?a=b"_s << u"FileFix"_s
                                         << u"http://h/f.7z?a=b"_s;
        QTest::newRow("empty value") << u"Path="_s << u"Path"_s << QString();
        QTest::newRow("nothing trimmed") << u" Path = x "_s << u" Path "_s << u" x "_s;
        QTest::newRow("no equals sign") << u"[Settings]"_s << QString() << QString();
        QTest::newRow("empty name") << u"=x"_s << QString() << u"x"_s;
    }
    void splitNameValue()
    {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QFETCH(QString, value);
        const TextFile::NameValue pair = TextFile::splitNameValue(line);
        QCOMPARE(pair.name, name);
        QCOMPARE(pair.value, value);
    }

    void valuesNamedAreExactAndInOrder()
    {
        const QStringList lines{u"Path=a"_s, u"path=b"_s, u"Path =c"_s, u"[Settings]"_s,
                                u"Path=d=e"_s};
        QCOMPARE(TextFile::valuesNamed(lines, u"Path"_s), (QStringList{u"a"_s, u"d=e"_s}));
    }

    void encode_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("codePage");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("CR LF after every line, no mark")
            << QStringList{u"[Settings]"_s, u"Path=/games/sourcemods"_s}
            << int(QStringConverter::Utf8) << "[Settings]\r\nPath=/games/sourcemods\r\n"_ba;
        QTest::newRow("code page carries the text")
            << QStringList{u"Path=C:\\Spiele\\Ä"_s} << int(QStringConverter::Latin1)
            << "Path=C:\\Spiele\\\xC4\r\n"_ba;
        QTest::newRow("code page cannot carry it: UTF-8 with mark")
            << QStringList{u"Path=C:\\Игры"_s} << int(QStringConverter::Latin1)
            << "\xEF\xBB\xBFPath=C:\\\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B\r\n"_ba;
        QTest::newRow("nothing") << QStringList{} << int(QStringConverter::Utf8) << QByteArray();
    }
    void encode()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, codePage);
        QFETCH(QByteArray, bytes);
        const auto encoding = QStringConverter::Encoding(codePage);
        QCOMPARE(TextFile::encode(lines, encoding), bytes);
        QCOMPARE(TextFile::decode(bytes, encoding), lines);
    }

    void saveWritesTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"Varn.cfg"_s);
        TextFile::save(path, {u"old"_s, u"content"_s});
        TextFile::save(path, {u"[Settings]"_s, u"Path=/x"_s});
        QCOMPARE(fileBytes(path), "[Settings]\r\nPath=/x\r\n"_ba);
        QCOMPARE(TextFile::load(path), (QStringList{u"[Settings]"_s, u"Path=/x"_s}));
    }

    void saveFailureNamesTheFileAndKeepsNothingHalfWritten()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(u"Varn"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = dir.filePath(u"Varn/Varn.cfg"_s);
        try {
            TextFile::save(path, {u"x"_s});
            QFAIL("no error");
        } catch (const Exception &error) {
            const QString prefix = u"Cannot create file \""_s + QDir::toNativeSeparators(path) + u"\". "_s;
            QVERIFY2(error.message().startsWith(prefix), qPrintable(error.message()));
            QVERIFY(error.message().size() > prefix.size());
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{u"Varn"_s});
    }

    void loadFailureNamesTheFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << u"/nonexistent/Varn.cfg"_s;
        QTest::newRow("folder") << QDir::tempPath();
        // A file that opens but whose content cannot be read.
        QTest::newRow("unreadable content") << u"/proc/self/mem"_s;
    }
    void loadFailureNamesTheFile()
    {
        QFETCH(QString, path);
        try {
            TextFile::load(path);
            QFAIL("no error");
        } catch (const Exception &error) {
            const QString prefix = u"Cannot open file \""_s + QDir::toNativeSeparators(path) + u"\". "_s;
            QVERIFY2(error.message().startsWith(prefix), qPrintable(error.message()));
            QVERIFY(error.message().size() > prefix.size());
        }
    }
};

QTEST_APPLESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
