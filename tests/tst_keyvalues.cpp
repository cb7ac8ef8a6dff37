/*
 * Checks KeyValues::lookup, which takes a text of nested keyed blocks and a path of keys and
 * returns the string at the end of that path. lookup_data supplies rows of text, path and expected
 * value, and lookup runs once for each of them. Faulty text must give an empty result even where
 * the wanted value stands before the fault. A test of its own feeds in nesting far deeper than a
 * real file has.
 */
#include "core/text/KeyValues.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QStringList steamPath{u"Registry"_s, u"HKCU"_s, u"Software"_s, u"Valve"_s, u"Steam"_s,
                            u"SteamPath"_s};

// Shaped like the file Steam for Linux writes.
const QString registryFile = QString(
    u"\"Registry\"\n"
    u"{\n"
    u"\t\"HKCU\"\n"
    u"\t{\n"
    u"\t\t\"Software\"\n"
    u"\t\t{\n"
    u"\t\t\t\"Valve\"\n"
    u"\t\t\t{\n"
    u"\t\t\t\t\"Steam\"\n"
    u"\t\t\t\t{\n"
    u"\t\t\t\t\t\"language\"\t\t\"english\"\n"
    u"\t\t\t\t\t\"SteamExe\"\t\t\"/home/me/.local/share/Steam/ubuntu12_32/steam\"\n"
    u"\t\t\t\t\t\"SteamPath\"\t\t\"/home/me/.local/share/Steam\"\n"
    u"\t\t\t\t\t\"Apps\"\n"
    u"\t\t\t\t\t{\n"
    u"\t\t\t\t\t\t\"243750\"\n"
    u"\t\t\t\t\t\t{\n"
    u"\t\t\t\t\t\t\t\"Installed\"\t\t\"1\"\n"
    u"\t\t\t\t\t\t}\n"
    u"\t\t\t\t\t}\n"
    u"\t\t\t\t}\n"
    u"\t\t\t}\n"
    u"\t\t}\n"
    u"\t}\n"
    u"}\n"_s);

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data only fills the table
// for the slot it is named after.
class TestKeyValues : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<QString>("value");

        QTest::newRow("Steam's registry file") << registryFile << steamPath
                                               << u"/home/me/.local/share/Steam"_s;
        // Only the keys are compared without regard to case; the value comes back as written.
        QTest::newRow("keys ignore letter case")
            << registryFile
            << QStringList{u"registry"_s, u"hkcu"_s, u"SOFTWARE"_s, u"valve"_s, u"steam"_s,
                           u"steampath"_s}
            << u"/home/me/.local/share/Steam"_s;
        QTest::newRow("a value inside a deeper block")
            << registryFile
            << QStringList{u"Registry"_s, u"HKCU"_s, u"Software"_s, u"Valve"_s, u"Steam"_s,
                           u"Apps"_s, u"243750"_s, u"Installed"_s}
            << u"1"_s;
        // Once C++ has read the literal, the text holds a doubled backslash, backslash-quote,
        // backslash-t and backslash-n, which must become one backslash, a quote, a tab and a line
        // feed.
        QTest::newRow("escapes") << u"\"a\" { \"b\" \"C:\\\\Steam \\\"x\\\"\\tz\\ny\" }"_s
                                 << QStringList{u"a"_s, u"b"_s} << u"C:\\Steam \"x\"\tz\ny"_s;
        // A comment ends with its line, so the brace on the line after "trailing" still closes the
        // block.
        QTest::newRow("comments and unquoted tokens")
            << u"// written by Steam\na // the root\n{\n  b value // trailing\n}\n"_s
            << QStringList{u"a"_s, u"b"_s} << u"value"_s;
        // A closing quote ends a token by itself: "b""v" is a key and its value.
        QTest::newRow("CR LF and no blanks") << u"\"a\"{\r\n\"b\"\"v\"}\r\n"_s
                                             << QStringList{u"a"_s, u"b"_s} << u"v"_s;
        QTest::newRow("the first of two values")
            << u"a { b one b two }"_s << QStringList{u"a"_s, u"b"_s} << u"one"_s;
        // The b inside x must be passed over, since the path asks for a b directly inside a.
        QTest::newRow("same name in another block is not the path")
            << u"x { b wrong } a { b right }"_s << QStringList{u"a"_s, u"b"_s} << u"right"_s;
        QTest::newRow("missing key") << registryFile
                                     << QStringList{u"Registry"_s, u"HKCU"_s, u"Software"_s,
                                                    u"7-Zip"_s, u"Path"_s}
                                     << QString();
        QTest::newRow("path ends at a block")
            << registryFile
            << QStringList{u"Registry"_s, u"HKCU"_s, u"Software"_s, u"Valve"_s, u"Steam"_s}
            << QString();
        QTest::newRow("path runs through a value")
            << u"a { b v }"_s << QStringList{u"a"_s, u"b"_s, u"c"_s} << QString();
        QTest::newRow("empty text") << QString() << steamPath << QString();
        QTest::newRow("string never closed") << u"a { b \"v }"_s << QStringList{u"a"_s, u"b"_s}
                                             << QString();
        // The value v has been read by the time the text ends, yet the open block makes the result
        // empty.
        QTest::newRow("block never closed") << u"a { b v"_s << QStringList{u"a"_s, u"b"_s}
                                            << QString();
        QTest::newRow("closing brace too many") << u"a { b v } }"_s
                                                << QStringList{u"a"_s, u"b"_s} << QString();
        QTest::newRow("key without a value") << u"a { b v c }"_s << QStringList{u"a"_s, u"b"_s}
                                             << QString();
        QTest::newRow("opening brace without a key") << u"{ a { b v } }"_s
                                                     << QStringList{u"a"_s, u"b"_s} << QString();
        // The stray c comes after the match, so lookup cannot return at the first hit; it has to
        // go through the rest of the text.
        QTest::newRow("malformed after the value")
            << u"a { b v } c"_s << QStringList{u"a"_s, u"b"_s} << QString();
        // The text ends in an open quote and a single backslash, an escape with nothing after it.
        QTest::newRow("binary garbage") << u"\u0001\u00FF{\"\\"_s << steamPath << QString();
    }
    void lookup()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, path);
        QFETCH(QString, value);
        // QString() and an empty string compare equal here, so the rows do not tell a missing key
        // from an empty value.
        QCOMPARE(KeyValues::lookup(text, path), value);
    }

    void deepNestingNeitherCrashesNorFinds()
    {
        // 200000 opened blocks, none of them closed: a reader that used a stack frame for each
        // level could run out of stack.
        const QString deep = QString(u"a {"_s).repeated(200000);
        QCOMPARE(KeyValues::lookup(deep, {u"a"_s, u"b"_s}), QString());
    }
};

QTEST_APPLESS_MAIN(TestKeyValues)
#include "tst_keyvalues.moc"
