/*
 * Checks the main window as a user meets it: layout, tab order, names for screen readers, the
 * logo, the settings file and the launch button. The style is set once before the tests, since
 * sizes and fonts depend on it. A test that needs the window builds its own WindowFixture,
 * prepares files or platform, and only then calls open(), because settings are read during the
 * start. Much of it turns on the path box: its changes go to gamePath(), closing writes its text
 * to the settings, and the next start puts it back.
 */
#include "mainunit/PictureLabel.h"
#include "mainunit/StyleManager.h"
#include "tests/support/WindowFixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

// The blank before the line break is part of the text; the comparison is exact.
const QString memoText = u"Click \"Check Update\" button to check for \nthe updates!"_s;
// The controls that wait while an update installs.
const QStringList lockedControls{u"CheckUpdateBut"_s, u"GaemBut"_s, u"QelPathEdit"_s,
                                 u"GetFoldBut"_s, u"ChangeFoldBut"_s, u"VerifyFilesBut"_s};

// Returns the text a control shows, whatever its class. QAbstractButton covers push buttons and
// check boxes alike. A control of another class, such as the progress bar, gives a null string,
// which equals the {} in the rows of the layout table.
QString textOf(const QWidget *control)
{
    if (auto *label = qobject_cast<const QLabel *>(control))
        return label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(control))
        return edit->text();
    if (auto *memo = qobject_cast<const QPlainTextEdit *>(control))
        return memo->toPlainText();
    return QString();
}

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT

private slots:
    // The window as users see it, under the program's own style.
    void initTestCase() { QVERIFY(StyleManager::TrySetStyle(u"Light"_s)); }

    void controlsMatchTheLayout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("geometry");
        // True where the control's size follows from its caption; the width and height in the row
        // are then not compared.
        QTest::addColumn<bool>("sizedToCaption");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("pixelHeight");

        // Uses the control's name as the name of the row too, so a failure names the control at
        // once.
        auto row = [](const char *name, const char *kind, QRect geometry, bool sizedToCaption,
                      const QString &text, bool visible, bool enabled, int pixelHeight) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind)
                                << geometry << sizedToCaption << text << visible << enabled
                                << pixelHeight;
        };
        row("QelImage", "QLabel", {8, 8, 464, 121}, false, {}, true, true, 16);
        // For this label only the corner (8, 129) counts; its width depends on the font that is
        // really used.
        row("CurVersLabel", "QLabel", {8, 129, 147, 17}, true, u"Can't get version number"_s, true, true, 13);
        // Hidden at the start, as are MainStatus and UpdateProgressBar below.
        row("UpdateInfoLabel", "QLabel", {366, 241, 96, 17}, true, u"UpdateInfoLabel"_s, false, true, 13);
        row("Label1", "QLabel", {8, 152, 123, 20}, true, u"Sourcemod folder:"_s, true, true, 15);
        // The four value labels and the three status labels start empty.
        row("BaseLabel", "QLabel", {204, 268, 62, 21}, false, {}, true, true, 16);
        row("PatchLabel", "QLabel", {204, 295, 62, 21}, false, {}, true, true, 16);
        row("FixLabel", "QLabel", {204, 322, 62, 21}, false, {}, true, true, 16);
        row("VersionLabel", "QLabel", {204, 241, 62, 21}, false, {}, true, true, 16);
        row("BaseStatus", "QLabel", {380, 268, 92, 21}, false, {}, true, true, 16);
        row("PatchStatus", "QLabel", {380, 295, 92, 21}, false, {}, true, true, 16);
        row("FixStatus", "QLabel", {380, 322, 92, 21}, false, {}, true, true, 16);
        row("MainStatus", "QLabel", {566, 346, 198, 21}, false, u"Status"_s, false, true, 16);
        row("Label2", "QLabel", {8, 241, 130, 21}, true, u"Your Varn version:"_s, true, true, 16);
        row("Label3", "QLabel", {8, 322, 161, 21}, true, u"Latest Varn Fix version:"_s, true, true, 16);
        row("Label4", "QLabel", {8, 295, 180, 21}, true, u"Latest Varn Patch version:"_s, true, true, 16);
        row("Label5", "QLabel", {8, 268, 174, 21}, true, u"Latest Varn Base version:"_s, true, true, 16);
        row("QelPathEdit", "QLineEdit", {137, 149, 216, 25}, false, u"QelPathEdit"_s, true, true, 13);
        // Spans the window's whole width of 774 and ends at its lower edge: 373 + 36 = 409.
        row("UpdateProgressBar", "QProgressBar", {0, 373, 774, 36}, false, {}, false, true, 16);
        // The right edge is 478 + 286 = 764, the same as MainStatus has with 566 + 198; the memo
        // ends at 8 + 338 = 346, where that label begins.
        row("UpdateInfoMemo", "QPlainTextEdit", {478, 8, 286, 338}, false, memoText, true, true, 13);
        row("CheckUpdateBut", "QPushButton", {240, 179, 232, 56}, false, u"Check Update"_s, true, true, 16);
        row("ChangeFoldBut", "QPushButton", {416, 149, 56, 25}, false, u"Change"_s, true, true, 13);
        // The check boxes and the three Update buttons start disabled.
        row("BaseCheck", "QCheckBox", {264, 270, 17, 17}, false, {}, true, false, 16);
        row("PatchCheck", "QCheckBox", {264, 297, 17, 17}, false, {}, true, false, 16);
        row("FixCheck", "QCheckBox", {264, 324, 17, 17}, false, {}, true, false, 16);
        row("BaseUpdate", "QPushButton", {287, 265, 87, 26}, false, u"Update"_s, true, false, 13);
        row("PatchUpdate", "QPushButton", {287, 292, 87, 26}, false, u"Update"_s, true, false, 13);
        row("FixUpdate", "QPushButton", {287, 320, 87, 26}, false, u"Update"_s, true, false, 13);
        row("GaemBut", "QPushButton", {8, 179, 241, 56}, false, u"Launch Game"_s, true, true, 16);
        row("GetFoldBut", "QPushButton", {359, 149, 58, 25}, false, u"Detect"_s, true, true, 13);
    }
    void controlsMatchTheLayout()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QRect, geometry);
        QFETCH(bool, sizedToCaption);
        QFETCH(QString, text);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        QFETCH(int, pixelHeight);

        WindowFixture fixture;
        TMainForm &window = fixture.open();
        // isVisible() is true only when the window is shown as well, so the rows for visible
        // controls need this.
        window.show();
        auto *control = window.findChild<QWidget *>(name);
        // An unknown name gives a null pointer; the row has to end here, before it is used.
        QVERIFY(control);
        // Asks by class name and accepts subclasses, so a control may be of a more special class
        // than the row says.
        QVERIFY(control->inherits(kind.toLatin1().constData()));
        if (sizedToCaption) {
            // The size is held against the control's own size hint, which keeps the test
            // independent of the installed fonts.
            QCOMPARE(control->pos(), geometry.topLeft());
            QCOMPARE(control->size(), control->sizeHint());
        } else {
            QCOMPARE(control->geometry(), geometry);
        }
        QCOMPARE(textOf(control), text);
        QCOMPARE(control->isVisible(), visible);
        QCOMPARE(control->isEnabled(), enabled);
        // pixelSize() is -1 for a font set in points, so fonts have to be set in pixels.
        QCOMPARE(control->font().pixelSize(), pixelHeight);
        // family() gives the family asked for, not the one found, so the test passes where that
        // font is not installed.
        QCOMPARE(control->font().family(), u"Segoe UI"_s);
    }

    void controlsOwnDetails()
    {
        WindowFixture fixture;
        fixture.open();
        auto *bar = fixture.control<QProgressBar>("UpdateProgressBar");
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
        // The alignment is a set of flags, so only the bit for the right side is tested.
        QVERIFY(fixture.control<QLabel>("MainStatus")->alignment() & Qt::AlignRight);
        auto *memo = fixture.control<QPlainTextEdit>("UpdateInfoMemo");
        // The player can type into the memo; it is not locked.
        QVERIFY(!memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        for (const char *check : {"BaseCheck", "PatchCheck", "FixCheck"})
            QVERIFY(!fixture.control<QCheckBox>(check)->isChecked());
        QVERIFY(!fixture.control<QLabel>("QelImage")->pixmap().isNull());
        // The box is 121 high but the picture only 110: it fills the width of 464 and keeps its
        // own proportions.
        QCOMPARE(fixture.control<QLabel>("QelImage")->pixmap().deviceIndependentSize(),
                 QSizeF(464, 110));
    }

    // At 200 % the logo's box holds 928 x 220 pixels: the picture has at least as many.
    void logoIsDrawnForTwiceTheScale()
    {
        const QImage logo(u":/images/logo.png"_s);
        // The picture must have 928 pixels or more across, so that it need not be enlarged at a
        // scale of two.
        QVERIFY(logo.width() >= 2 * 464);
        PictureLabel box;
        box.resize(464, 121);
        box.setPicture(logo);
        // The size is measured after division by the pixmap's device pixel ratio, so it is the
        // same at each scale.
        QCOMPARE(box.pixmap().deviceIndependentSize(), QSizeF(464, 110));
    }

    void logoNameTakesTheTextColourOnADarkWindow()
    {
        // A fixed format matters for the comparison of whole images at the end, as images of
        // different formats are not equal.
        const QImage logo = QImage(u":/images/logo.png"_s).convertToFormat(QImage::Format_ARGB32);
        // Points are given as places in the 464 x 110 box and doubled for the picture: (200, 80)
        // becomes pixel (400, 160).
        const QPoint inTheName(2 * 200, 2 * 80); // the V of "VARN"
        const QPoint inTheBadge(2 * 88, 2 * 30);
        // Makes sure that the chosen point lies on the dark lettering; otherwise the check of the
        // changed colour would prove nothing.
        QCOMPARE(QColor(logo.pixel(inTheName)), QColor(0x1f2a36));

        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x31363b));
        dark.setColor(QPalette::WindowText, QColor(0xeff0f1));
        const QImage onDark = logoFor(logo, dark);
        // The lettering takes exactly the palette's WindowText colour, while the badge keeps its
        // own pixels.
        QCOMPARE(QColor(onDark.pixel(inTheName)), QColor(0xeff0f1));
        QCOMPARE(onDark.pixel(inTheBadge), logo.pixel(inTheBadge));

        QPalette light;
        light.setColor(QPalette::Window, QColor(0xefefef));
        light.setColor(QPalette::WindowText, Qt::black);
        // On a light window the picture comes back unchanged, although the text colour there is
        // black and not that of the lettering.
        QCOMPARE(logoFor(logo, light), logo);
    }

    void tabOrderFollowsTheLayout()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        QStringList order;
        // The focus chain is a ring, so the walk can start anywhere; the path box is the first
        // control in the expected order.
        QWidget *widget = fixture.control<QWidget>("QelPathEdit");
        do {
            // The chain also holds widgets that Tab passes over. The policy is tested and not the
            // state, so the disabled check boxes and Update buttons are in the list too.
            if (widget->focusPolicy() & Qt::TabFocus)
                order.append(widget->objectName());
            // The walk ends when it is back at the path box or reaches the window itself.
            widget = widget->nextInFocusChain();
        } while (widget != fixture.control<QWidget>("QelPathEdit") && widget != &window);
        // The reading order: the left column line by line, each row from left to right, then the
        // memo of the right column, which tells what the buttons did.
        QCOMPARE(order, (QStringList{u"QelPathEdit"_s, u"GetFoldBut"_s, u"ChangeFoldBut"_s,
                                     u"GaemBut"_s, u"CheckUpdateBut"_s, u"VerifyFilesBut"_s,
                                     u"BaseCheck"_s, u"BaseUpdate"_s, u"PatchCheck"_s,
                                     u"PatchUpdate"_s, u"FixCheck"_s, u"FixUpdate"_s,
                                     u"UpdateInfoMemo"_s}));
        // Without it Tab would insert a tab character into the memo, and the keyboard could not
        // move on from there.
        QVERIFY(fixture.control<QPlainTextEdit>("UpdateInfoMemo")->tabChangesFocus());
    }

    // What a screen reader says of each control: every control that takes the focus, and the
    // logo, has a name of its own, also where its caption is a word out of context.
    void controlsAreNamedForScreenReaders_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        auto row = [](const char *control, const QString &name) {
            QTest::newRow(control) << QString::fromLatin1(control) << name;
        };
        row("QelImage", u"Varn Updater"_s);
        // The same words as the caption of Label1, the label tied to this box.
        row("QelPathEdit", u"Sourcemod folder:"_s);
        // The button itself only says "Detect", which means little when it is read out alone.
        row("GetFoldBut", u"Detect sourcemod folder"_s);
        row("ChangeFoldBut", u"Change sourcemod folder"_s);
        row("GaemBut", u"Launch Game"_s);
        row("CheckUpdateBut", u"Check Update"_s);
        row("VerifyFilesBut", u"Verify Files"_s);
        row("BaseCheck", u"Base installed"_s);
        // Three buttons share the caption "Update", so their spoken names must add what is
        // updated.
        row("BaseUpdate", u"Update Base"_s);
        row("PatchCheck", u"Patch installed"_s);
        row("PatchUpdate", u"Update Patch"_s);
        row("FixCheck", u"Fix installed"_s);
        row("FixUpdate", u"Update Fix"_s);
        row("UpdateInfoMemo", u"Update information"_s);
        row("UpdateProgressBar", u"Progress"_s);
    }
    void controlsAreNamedForScreenReaders()
    {
        QFETCH(QString, control);
        QFETCH(QString, name);
        WindowFixture fixture;
        fixture.open();
        QAccessibleInterface *accessible =
            QAccessible::queryAccessibleInterface(fixture.control<QWidget>(control.toLatin1().constData()));
        // Not all objects have an accessible interface, so the pointer is checked before use.
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), name);
    }

    void buttonsAndCheckBoxesHaveDistinctNames()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        QStringList names;
        // Finds check boxes as well as push buttons, since both derive from QAbstractButton.
        for (QAbstractButton *button : window.findChildren<QAbstractButton *>())
            names.append(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name));
        // Eight push buttons and three check boxes. A new button changes this number and the one
        // below.
        QCOMPARE(names.size(), 11);
        QVERIFY2(!names.contains(QString()), qPrintable(names.join(u", "_s)));
        // The count has to be 11 again afterwards; two equal names would make it 10.
        names.removeDuplicates();
        QCOMPARE(names.size(), 11);
    }

    // A label is read with the field or the value it names.
    void labelsAreTiedToWhatTheyName_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("named");
        QTest::newRow("Sourcemod folder:") << u"Label1"_s << u"QelPathEdit"_s;
        QTest::newRow("Your Varn version:") << u"Label2"_s << u"VersionLabel"_s;
        // The numbers of these labels run against their order on screen: Label5 stands above
        // Label4 and Label3.
        QTest::newRow("Latest Varn Base version:") << u"Label5"_s << u"BaseLabel"_s;
        QTest::newRow("Latest Varn Patch version:") << u"Label4"_s << u"PatchLabel"_s;
        QTest::newRow("Latest Varn Fix version:") << u"Label3"_s << u"FixLabel"_s;
    }
    void labelsAreTiedToWhatTheyName()
    {
        QFETCH(QString, label);
        QFETCH(QString, named);
        WindowFixture fixture;
        fixture.open();
        QAccessibleInterface *labelling =
            QAccessible::queryAccessibleInterface(fixture.control<QLabel>(label.toLatin1().constData()));
        QAccessibleInterface *field =
            QAccessible::queryAccessibleInterface(fixture.control<QWidget>(named.toLatin1().constData()));
        // The tie is checked from both ends: the field names its label, and the label names its
        // field, with exactly one partner each.
        const auto labelledBy = field->relations(QAccessible::Label);
        QCOMPARE(labelledBy.size(), 1);
        // Qt keeps one interface for each widget, so comparing pointers is enough.
        QCOMPARE(labelledBy.first().first, labelling);
        const auto labels = labelling->relations(QAccessible::Labelled);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first, field);
    }

    void pathBoxKeepsItsTextUnselectedOnTab()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        window.show();
        window.activateWindow();
        // A widget has the focus only in the active window, so the test waits for that before it
        // sends keys.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *box = fixture.control<QLineEdit>("QelPathEdit");
        // The memo is last in the tab order, so one Tab from here leads round to the path box.
        fixture.control<QWidget>("UpdateInfoMemo")->setFocus();
        QTest::keyClick(fixture.control<QWidget>("UpdateInfoMemo"), Qt::Key_Tab);
        QVERIFY(box->hasFocus());
        // A QLineEdit normally selects its whole text when Tab brings the focus, and the next key
        // would then replace the path.
        QVERIFY(!box->hasSelectedText());
    }

    void windowIsFixedAndCaptionedWithTheVersion()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        QCOMPARE(window.windowTitle(), u"VarnUpdater v2.0.0.56"_s);
        // Equal minimum and maximum sizes are what keeps the window from being resized.
        QCOMPARE(window.minimumSize(), QSize(774, 409));
        QCOMPARE(window.maximumSize(), QSize(774, 409));
        QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!window.windowIcon().isNull());
        QCOMPARE(window.updateUrl().section(u'/', -1), u"updatevarn.cfg"_s);
        QVERIFY(window.updateUrl().startsWith(u"http://"_s));
        QVERIFY(!window.busy());
        // No settings file names a folder in this test, so there is no version to read.
        QVERIFY(window.installedVersion().isEmpty());
    }

    void captionWithoutAVersion()
    {
        WindowFixture fixture;
        // The caption is put together during the start, so the version has to be cleared before
        // open(). The "v" stays even with nothing after it.
        fixture.platform.version.clear();
        QCOMPARE(fixture.open().windowTitle(), u"VarnUpdater v"_s);
    }

    void firstStartCreatesTheFolderAndKeepsTheLayoutText()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        // The folder is made at the start already, not only when the settings are saved.
        QVERIFY(QFileInfo(fixture.varnFolder()).isDir());
        // appFolder() ends in a slash, varnFolder() does not.
        QCOMPARE(window.appFolder(), fixture.varnFolder() + u'/');
        QCOMPARE(window.settingsFile(), fixture.settingsPath());
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"QelPathEdit"_s);
        QVERIFY(window.gamePath().isEmpty());
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void setControlsEnabledSwitchesTheLockedControlsOnly()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        // Takes a picture of the enabled state by object name. Nameless widgets and those that Qt
        // itself names with "qt_" are left out, as they are parts inside other controls.
        auto states = [&] {
            QMap<QString, bool> enabled;
            for (QWidget *control : window.findChildren<QWidget *>())
                if (!control->objectName().isEmpty() && !control->objectName().startsWith(u"qt_"_s))
                    enabled[control->objectName()] = control->isEnabled();
            return enabled;
        };
        const QMap<QString, bool> before = states();
        window.SetControlsEnabled(false);
        // Starts from the state before, so a control outside the list that changes too makes the
        // comparison fail.
        QMap<QString, bool> expected = before;
        for (const QString &name : lockedControls)
            expected[name] = false;
        QCOMPARE(states(), expected);
        window.SetControlsEnabled(true);
        // Enabling must not go too far: the check boxes and Update buttons were disabled before
        // and have to stay so.
        QCOMPARE(states(), before);
    }

    void settingsAreRead_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("pathBox");
        QTest::addColumn<QString>("gamePath");

        QTest::newRow("written by the program")
            << "[Settings]\r\nPath=/games/steam/steamapps/sourcemods\r\n"_ba
            << u"/games/steam/steamapps/sourcemods"_s << u"/games/steam/steamapps/sourcemods"_s;
        QTest::newRow("last Path wins") << "Path=/a\r\nPath=/b\r\n"_ba << u"/b"_s << u"/b"_s;
        // The line is skipped, so the box keeps the layout's text and gamePath() stays empty.
        QTest::newRow("name is case-sensitive")
            << "[Settings]\r\npath=/a\r\n"_ba << u"QelPathEdit"_s << QString();
        QTest::newRow("blank before equals ignored")
            << "Path =/a\r\n"_ba << u"QelPathEdit"_s << QString();
        QTest::newRow("equals stays in the value") << "Path=/a=b\r\n"_ba << u"/a=b"_s << u"/a=b"_s;
        // The box changes from the layout's text to nothing, so here the file does have an effect.
        QTest::newRow("empty value empties the box") << "Path=\r\n"_ba << QString() << QString();
        // The box already shows this text, so setting it brings no change signal and gamePath()
        // stays empty, whatever the box says.
        QTest::newRow("value equal to the box runs no handler")
            << "Path=QelPathEdit\r\n"_ba << u"QelPathEdit"_s << QString();
        // The first line changes the box to /a, so the second is a change again and reaches
        // gamePath(). With only the last line applied, gamePath() would be empty as in the row
        // before.
        QTest::newRow("every Path line is applied in turn")
            << "Path=/a\r\nPath=QelPathEdit\r\n"_ba << u"QelPathEdit"_s << u"QelPathEdit"_s;
        QTest::newRow("no section line, lone LF") << "Path=/a\n"_ba << u"/a"_s << u"/a"_s;
        QTest::newRow("UTF-8 with mark")
            << "\xEF\xBB\xBF[Settings]\r\nPath=/home/\xD0\xB8\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA\r\n"_ba
            << u"/home/игрок"_s << u"/home/игрок"_s;
        // The encoder writes no byte order mark unless asked to, so the mark is put in front by
        // hand.
        QTest::newRow("UTF-16 with mark")
            << "\xFF\xFE"_ba + QStringEncoder(QStringConverter::Utf16LE).encode(u"[Settings]\r\nPath=/a\r\n"_s)
            << u"/a"_s << u"/a"_s;
    }
    void settingsAreRead()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, pathBox);
        QFETCH(QString, gamePath);
        WindowFixture fixture;
        fixture.writeSettings(file);
        TMainForm &window = fixture.open();
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), pathBox);
        QCOMPARE(window.gamePath(), gamePath);
        // Unknown or oddly written lines are passed over without a message.
        QVERIFY(Dialogs::takeRecorded().isEmpty());
    }

    void closeWritesTheSettings_data()
    {
        QTest::addColumn<QString>("pathBox");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("folder") << u"/games/sourcemods"_s
                                << "[Settings]\r\nPath=/games/sourcemods\r\n"_ba;
        QTest::newRow("empty box") << QString() << "[Settings]\r\nPath=\r\n"_ba;
        // The box is not really changed here, yet closing writes its text all the same; the file
        // holds what the box shows, not gamePath().
        QTest::newRow("layout text") << u"QelPathEdit"_s << "[Settings]\r\nPath=QelPathEdit\r\n"_ba;
        // The file is written as UTF-8 without a mark, and the next start has to read it back
        // without one.
        QTest::newRow("non-ASCII folder") << u"/home/игрок/sourcemods"_s
                                          << "[Settings]\r\nPath=/home/\xD0\xB8\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA/sourcemods\r\n"_ba;
    }
    void closeWritesTheSettings()
    {
        QFETCH(QString, pathBox);
        QFETCH(QByteArray, bytes);
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        window.show();
        fixture.control<QLineEdit>("QelPathEdit")->setText(pathBox);
        QVERIFY(window.close());
        QCOMPARE(WindowFixture::readFile(fixture.settingsPath()), bytes);

        // The next start reads back what was written.
        WindowFixture::writeFile(fixture.settingsPath(), bytes);
        // A second start on the same fixture; the box looked up below is that of the new window.
        TMainForm &next = fixture.open();
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), pathBox);
        Q_UNUSED(next);
    }

    void unwritableSettingsAreReportedAndTheWindowStillCloses()
    {
        WindowFixture fixture;
        // A file where the updater's folder should be: the folder cannot be made.
        WindowFixture::writeFile(fixture.varnFolder(), "not a folder");
        TMainForm &window = fixture.open();
        // The start says nothing about the folder it could not make; the message comes only with
        // the attempt to save.
        QVERIFY(Dialogs::takeRecorded().isEmpty());
        window.show();
        // close() returns false if the window refuses, so a failed save must not keep the player
        // in the program.
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith(u"Cannot create file \""_s + QDir::toNativeSeparators(fixture.settingsPath()) + u"\". "_s),
                 qPrintable(boxes[0].text));
        QCOMPARE(boxes[0].icon, QMessageBox::Critical);
        // The file that stood in the way is left as it was.
        QCOMPARE(WindowFixture::readFile(fixture.varnFolder()), "not a folder"_ba);
    }

    void unreadableSettingsAreReportedAndTheWindowOpens()
    {
        WindowFixture fixture;
        // The link below needs its folder, which the program would otherwise make only during the
        // start.
        QDir().mkpath(fixture.varnFolder());
        // A file that exists but whose content cannot be read, even by root.
        QVERIFY(QFile::link(u"/proc/self/mem"_s, fixture.settingsPath()));
        TMainForm &window = fixture.open();
        const QList<Dialogs::Box> boxes = Dialogs::takeRecorded();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.startsWith(u"Cannot open file \""_s + QDir::toNativeSeparators(fixture.settingsPath()) + u"\". "_s),
                 qPrintable(boxes[0].text));
        QVERIFY(boxes[0].text.endsWith(u'.'));
        // After the failed reading the window goes on with the layout's text, just as it does with
        // no settings file.
        QCOMPARE(fixture.control<QLineEdit>("QelPathEdit")->text(), u"QelPathEdit"_s);
        QCOMPARE(window.windowTitle(), u"VarnUpdater v2.0.0.56"_s);
    }

    void launchGameOpensSteamAndCloses()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        window.show();
        // Set through the box, so that the closing below has a changed folder to save.
        fixture.control<QLineEdit>("QelPathEdit")->setText(u"/steam/steamapps/sourcemods"_s);
        QTest::mouseClick(fixture.control<QPushButton>("GaemBut"), Qt::LeftButton);
        // Exactly one address may be opened by the click.
        QCOMPARE(fixture.platform.openedUrls,
                 QStringList{u"steam://rungameid/13860825492548204582"_s});
        // The launch closes the window in the ordinary way, and so the settings are written too.
        QVERIFY(!window.isVisible());
        QCOMPARE(WindowFixture::readFile(fixture.settingsPath()),
                 "[Settings]\r\nPath=/steam/steamapps/sourcemods\r\n"_ba);
    }

    void typingKeepsGamePathEqualToTheBox()
    {
        WindowFixture fixture;
        TMainForm &window = fixture.open();
        auto *box = fixture.control<QLineEdit>("QelPathEdit");
        // Removes the layout's text first, so that the typed characters stand alone.
        box->clear();
        QTest::keyClicks(box, u"/x"_s);
        QCOMPARE(window.gamePath(), u"/x"_s);
        // Deleting counts as a change like typing: "/x" becomes "/" in the box and in gamePath().
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(window.gamePath(), u"/"_s);
    }
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
