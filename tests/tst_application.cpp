/*
 * Runs a real Application and checks how it meets the user: an exception that leaves an event
 * handler becomes one critical message box while the event loop goes on, and the light style
 * either takes over the palette or leaves a dark or high-contrast one alone. Boxes are recorded,
 * and takeRecorded hands them to the test that caused them. Palette and style sheet belong to the
 * whole application, so what one test sets is still there for the next, and Qt Test runs them in
 * the order they are declared.
 */
#include "core/text/ErrorBoxText.h"
#include "core/Exception.h"
#include "mainunit/Application.h"
#include "mainunit/Dialogs.h"
#include "mainunit/StyleManager.h"

#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace Qt::StringLiterals;

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so recording is on before a
    // handler can raise a box.
    void init() { Dialogs::setRecording(true); }

    void errorEscapingAHandlerIsShownAndTheProgramGoesOn_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("shown");
        // The expected text gains a full stop that the thrown message lacks: "Permission denied"
        // is shown as "Permission denied."
        QTest::newRow("program error") << 0 << u"Cannot open file \"/x\". Permission denied."_s;
        QTest::newRow("standard exception") << 1 << u"bad_alloc-like failure."_s;
        // A thrown int carries no message, so the box is expected with an empty text.
        QTest::newRow("anything else") << 2 << QString();
    }
    void errorEscapingAHandlerIsShownAndTheProgramGoesOn()
    {
        QFETCH(int, kind);
        QFETCH(QString, shown);
        bool laterEventRan = false;
        // The timer makes the throw happen inside the event loop, which QTRY_VERIFY spins below,
        // and not in the test function, where Qt Test would see it.
        QTimer::singleShot(0, this, [kind] {
            if (kind == 0)
                throw Exception(u"Cannot open file \"/x\". Permission denied"_s);
            if (kind == 1)
                throw std::runtime_error("bad_alloc-like failure");
            // An int is no std::exception, so only a handler for everything can stop it.
            throw 42;
        });
        // Due after the throwing timer, so its running shows that the loop outlived the exception.
        QTimer::singleShot(1, this, [&] { laterEventRan = true; });
        QTRY_VERIFY(laterEventRan);

        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, shown);
        QCOMPARE(boxes[0].caption, ErrorBoxText::title(QCoreApplication::applicationFilePath()));
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void lightStyleIsApplied()
    {
        QVERIFY(StyleManager::TrySetStyle(u"Light"_s));
        // The factory hands ownership to the caller, hence the unique_ptr.
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(u"Fusion"_s));
        QCOMPARE(QApplication::palette().color(QPalette::Window),
                 fusion->standardPalette().color(QPalette::Window));
        QVERIFY(qApp->styleSheet().contains(u"QPushButton"_s));
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void darkAndHighContrastColoursAreTold_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<bool>("kept");
        QTest::newRow("Fusion's light") << QColor(0xefefef) << QColor(Qt::black) << false;
        QTest::newRow("Windows' light") << QColor(0xf0f0f0) << QColor(Qt::black) << false;
        QTest::newRow("GNOME's Adwaita") << QColor(0xf6f5f4) << QColor(0x2e3436) << false;
        // Off-white with dark grey text counts as an ordinary light palette here, while pure white
        // with pure black, the last row, is kept.
        QTest::newRow("soft light high contrast") << QColor(0xfffaef) << QColor(0x3d3d3d) << false;
        QTest::newRow("dark") << QColor(0x31363b) << QColor(0xeff0f1) << true;
        QTest::newRow("high contrast black") << QColor(Qt::black) << QColor(Qt::white) << true;
        QTest::newRow("high contrast white") << QColor(Qt::white) << QColor(Qt::black) << true;
    }
    void darkAndHighContrastColoursAreTold()
    {
        QFETCH(QColor, window);
        QFETCH(QColor, text);
        QFETCH(bool, kept);
        QPalette palette;
        // Without a colour group, setColor fills the active, inactive and disabled groups alike.
        palette.setColor(QPalette::Window, window);
        palette.setColor(QPalette::WindowText, text);
        QCOMPARE(StyleManager::isDarkOrHighContrast(palette), kept);
    }

    // A high-contrast system keeps its colours: the sheet names none of its own, and still
    // marks the focus.
    void highContrastColoursAreKept()
    {
        QPalette highContrast;
        highContrast.setColor(QPalette::Window, Qt::black);
        highContrast.setColor(QPalette::WindowText, Qt::white);
        highContrast.setColor(QPalette::Highlight, QColor(0x1aebff));
        // The palette has to be in place before TrySetStyle, which must find it and leave it
        // alone.
        QApplication::setPalette(highContrast);
        QVERIFY(StyleManager::TrySetStyle(u"Light"_s));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(Qt::black));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), QColor(0x1aebff));
        QVERIFY(qApp->styleSheet().contains(u":focus"_s));
        // Hex colours start with '#', so its absence rules them out; an ID selector in the sheet
        // would fail this check too.
        QVERIFY2(!qApp->styleSheet().contains(u'#'), "a colour of the sheet's own");
        QVERIFY(Dialogs::takeRecorded().isEmpty());

        // The light style again, as the following tests expect.
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(u"Fusion"_s));
        // The palette goes back first: with the black one still set, TrySetStyle would keep it
        // again.
        QApplication::setPalette(fusion->standardPalette());
        QVERIFY(StyleManager::TrySetStyle(u"Light"_s));
        QVERIFY(qApp->styleSheet().contains(u"#f3f3f3"_s));
    }

    // Disabled captions stay legible where the theme draws them in their background's colour,
    // and keep the theme's own colour where it is legible already.
    void disabledTextIsReadable_data()
    {
        QTest::addColumn<QColor>("disabledText");
        QTest::addColumn<QColor>("shown");
        // 0x7f is 127, halfway between the black background (0) and the white text (255).
        QTest::newRow("black on black") << QColor(Qt::black) << QColor(0x7f, 0x7f, 0x7f);
        QTest::newRow("nearly the background") << QColor(0x202020) << QColor(0x7f, 0x7f, 0x7f);
        QTest::newRow("the theme's green") << QColor(0x3ff23f) << QColor(0x3ff23f);
    }
    void disabledTextIsReadable()
    {
        QFETCH(QColor, disabledText);
        QFETCH(QColor, shown);
        QPalette highContrast;
        for (const QPalette::ColorRole background : {QPalette::Window, QPalette::Button, QPalette::Base})
            highContrast.setColor(background, Qt::black);
        for (const QPalette::ColorRole text : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            highContrast.setColor(text, Qt::white);
            // This must follow the line above, which also writes white into the disabled group.
            highContrast.setColor(QPalette::Disabled, text, disabledText);
        }
        const QPalette readable = StyleManager::withReadableDisabledText(highContrast);
        for (const QPalette::ColorRole text : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            QCOMPARE(readable.color(QPalette::Disabled, text), shown);
            // Only the disabled group may change; active text stays white.
            QCOMPARE(readable.color(QPalette::Active, text), QColor(Qt::white));
        }
    }

    void missingStyleIsReportedAndTheLookKept()
    {
        // Emptied first, so that a sheet found afterwards could only come from the failed call.
        qApp->setStyleSheet(QString());
        QVERIFY(!StyleManager::TrySetStyle(u"Dark"_s));
        QVERIFY(qApp->styleSheet().isEmpty());
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, u"Style 'Dark' not found"_s);
        QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Close));
    }
};

int main(int argc, char *argv[])
{
    // Written by hand because QTEST_MAIN would create a plain QApplication, and the exception test
    // needs the program's own class.
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
