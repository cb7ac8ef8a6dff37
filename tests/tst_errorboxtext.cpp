/*
 * Checks the wording of an error box: a title derived from an executable's path, and a message
 * that may gain a closing full stop. Qt Test runs each test once per row of its matching _data
 * slot.
 */
#include "core/text/ErrorBoxText.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestErrorBoxText : public QObject
{
    Q_OBJECT

private slots:
    void title_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("title");
        QTest::newRow("windows name") << u"/opt/varn/VarnUpdater.exe"_s << u"Varnupdater"_s;
        QTest::newRow("linux name") << u"/usr/bin/VarnUpdater"_s << u"Varnupdater"_s;
        QTest::newRow("up to the first full stop") << u"Varn.Updater.exe"_s << u"Varn"_s;
        // Letters after the first are lowercased, but the first is not raised to a capital.
        QTest::newRow("first letter kept") << u"vARNUPDATER"_s << u"varnupdater"_s;
    }
    void title()
    {
        QFETCH(QString, executable);
        QFETCH(QString, title);
        QCOMPARE(ErrorBoxText::title(executable), title);
    }

    void message_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << u"Cannot open file \"x\". Permission denied"_s
                                << u"Cannot open file \"x\". Permission denied."_s;
        QTest::newRow("full stop") << u"Done."_s << u"Done."_s;
        // The last character's code decides: '!' (0x21) and '-' (0x2D) sort below '.' (0x2E) and
        // add nothing, while '/' (0x2F) gains a full stop.
        QTest::newRow("exclamation sorts before") << u"Oops!"_s << u"Oops!"_s;
        QTest::newRow("hyphen sorts before") << u"a-"_s << u"a-"_s;
        QTest::newRow("slash sorts after") << u"C:/"_s << u"C:/."_s;
        QTest::newRow("digit") << u"Error 5"_s << u"Error 5."_s;
        QTest::newRow("empty") << QString() << QString();
    }
    void message()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText::message(text), shown);
    }
};

// Creates no application object, so the tested functions must work without one.
QTEST_APPLESS_MAIN(TestErrorBoxText)
#include "tst_errorboxtext.moc"
