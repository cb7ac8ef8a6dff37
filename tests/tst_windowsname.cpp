/*
 * Checks the function that tells whether Windows could hold a relative path. It returns an empty
 * text if so, and otherwise a sentence about the name at fault. Steps of the path are judged one
 * by one, folders as well as the file, and the tests compare the exact wording. No file is
 * created, so the rules can be tested on any system.
 */
#include "core/text/WindowsName.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestWindowsName : public QObject
{
    Q_OBJECT

private slots:
    void problem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("problem"); // empty: Windows can hold it

        QTest::newRow("a plain file") << u"varngame/maps/varn_harbour.bsp"_s << QString();
        // Device names are recognized in any letter case, and the message repeats the name as it
        // was written.
        QTest::newRow("device name") << u"varngame/nul"_s << u"\"nul\" is a device name"_s;
        QTest::newRow("device name in capitals") << u"varngame/CON"_s << u"\"CON\" is a device name"_s;
        QTest::newRow("device name with an extension") << u"varngame/nul.txt"_s << u"\"nul.txt\" is a device name"_s;
        // What counts is the part before the first dot: "Aux.tar.gz" is judged as "Aux".
        QTest::newRow("device name with two extensions") << u"varngame/Aux.tar.gz"_s
                                                         << u"\"Aux.tar.gz\" is a device name"_s;
        // Blanks before the extension do not hide a device name: "prn " is judged as "prn".
        QTest::newRow("device name, blanks before the extension") << u"varngame/prn .cfg"_s
                                                                  << u"\"prn .cfg\" is a device name"_s;
        QTest::newRow("serial port") << u"varngame/cfg/com1.cfg"_s << u"\"com1.cfg\" is a device name"_s;
        QTest::newRow("printer port") << u"varngame/LPT9"_s << u"\"LPT9\" is a device name"_s;
        // Windows also takes a superscript digit as a port number, so com with U+00B9 is reserved
        // like com1.
        QTest::newRow("port with a superscript digit") << u"varngame/com\u00B9.txt"_s
                                                       << u"\"com\u00B9.txt\" is a device name"_s;
        QTest::newRow("console input") << u"varngame/conin$"_s << u"\"conin$\" is a device name"_s;
        // Just the offending step is quoted, not the whole path.
        QTest::newRow("device name as a folder") << u"varngame/lpt1/readme.txt"_s
                                                 << u"\"lpt1\" is a device name"_s;
        QTest::newRow("trailing dot") << u"varngame/readme."_s << u"\"readme.\" ends in a dot"_s;
        QTest::newRow("trailing dot on a folder") << u"varngame/maps./a.bsp"_s << u"\"maps.\" ends in a dot"_s;
        QTest::newRow("trailing blank") << u"varngame/readme.txt "_s << u"\"readme.txt \" ends in a blank"_s;
        // Adds one row for each forbidden character. addRow() formats the row's name, so that a
        // failure shows which character it was.
        for (const QChar c : u"<>:\"|?*"_s)
            QTest::addRow("'%c'", c.toLatin1()) << u"varngame/a"_s + c + u"b"_s
                                                << u"\"a"_s + c + u"b\" holds '"_s + c + u"'"_s;
        // A control character cannot be shown in a message, so its code is given in hexadecimal.
        QTest::newRow("NUL character") << u"varngame/a"_s + QChar(0) + u"b"_s
                                       << u"a name holds the control character 0x00"_s;
        QTest::newRow("line break") << u"varngame/a\nb"_s << u"a name holds the control character 0x0a"_s;
        QTest::newRow("unit separator") << u"varngame/a\x1f"_s << u"a name holds the control character 0x1f"_s;
        // A backslash splits the path like a slash does; otherwise "con" would pass as the middle
        // of a longer name.
        QTest::newRow("backslashes separate names") << u"varngame\\con\\x"_s << u"\"con\" is a device name"_s;

        // Close to those, and fine.
        QTest::newRow("a device name and more") << u"varngame/cfg/con_vars.cfg"_s << QString();
        QTest::newRow("starts like nul") << u"varngame/maps/nullmap.bsp"_s << QString();
        QTest::newRow("console") << u"varngame/console.log"_s << QString();
        // A port name has exactly one digit after its letters, so com10 is an ordinary name, and
        // so is lpt without a digit.
        QTest::newRow("port 10") << u"varngame/com10.txt"_s << QString();
        QTest::newRow("port without a number") << u"varngame/lpt.txt"_s << QString();
        // A device name after the dot does no harm, since the part before it decides.
        QTest::newRow("device name as an extension") << u"varngame/readme.con"_s << QString();
        QTest::newRow("a dot inside") << u"varngame/a.b"_s << QString();
        QTest::newRow("dots inside and first") << u"varngame/.cfg/a..b"_s << QString();
        QTest::newRow("a blank inside") << u"varngame/my map.bsp"_s << QString();
        QTest::newRow("a leading blank") << u"varngame/ a"_s << QString();
        QTest::newRow("unicode") << u"varngame/maps/ça_ira_\u30DE\u30C3\u30D7.bsp"_s << QString();
        // The refused control characters end at 0x1f; 0x7f is allowed.
        QTest::newRow("a character past the controls") << u"varngame/a\x7f"_s << QString();
        // Empty steps, "." and ".." pass, although the last two end in a dot: they are steps of a
        // path and not names to be stored.
        QTest::newRow("empty and dot steps") << u"varngame//./../a"_s << QString();
    }
    void problem()
    {
        QFETCH(QString, path);
        QFETCH(QString, problem);
        QCOMPARE(WindowsName::problem(path), problem);
    }
};

QTEST_APPLESS_MAIN(TestWindowsName)
#include "tst_windowsname.moc"
