#include "mainunit/StyleManager.h"

#include "mainunit/Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>
#include <utility>

using namespace Qt::StringLiterals;

bool StyleManager::TrySetStyle(const QString &name)
{
    // Read before Fusion's palette replaces it: the colours the system gives the program.
    const QPalette system = QApplication::palette();
    const bool keepSystemColours = isDarkOrHighContrast(system);
    const QString sheetName = keepSystemColours ? u"System"_s : name;
    QFile sheet(u":/styles/"_s + sheetName + u".qss"_s);
    if (!sheet.open(QIODevice::ReadOnly)) {
        Dialogs::show({Dialogs::applicationTitle(),
                       u"Style '"_s + sheetName + u"' not found"_s, QMessageBox::Critical,
                       QMessageBox::Close});
        return false;
    }
    QStyle *fusion = QStyleFactory::create(u"Fusion"_s);
    QApplication::setStyle(fusion);
    QApplication::setPalette(keepSystemColours ? withReadableDisabledText(system) : fusion->standardPalette());
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}

bool StyleManager::isDarkOrHighContrast(const QPalette &palette)
{
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    // Windows' "High Contrast White" and GNOME's "HighContrast" are the only light themes in pure
    // black and white; ordinary light themes soften the window to a grey.
    return window.lightness() < text.lightness() || (window == Qt::white && text == Qt::black);
}

QPalette StyleManager::withReadableDisabledText(QPalette palette)
{
    // Some systems' high-contrast themes give disabled text the colour of its background (KDE's
    // black on black): then it takes the colour halfway between the text and the background,
    // which keeps it apart from enabled text and still legible.
    constexpr int leastDifference = 64;
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> roles[]{
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::WindowText, QPalette::Window},
        {QPalette::Text, QPalette::Base}};
    for (const auto &[text, background] : roles) {
        const QColor disabled = palette.color(QPalette::Disabled, text);
        const QColor behind = palette.color(QPalette::Disabled, background);
        if (std::abs(disabled.lightness() - behind.lightness()) >= leastDifference)
            continue;
        const QColor enabled = palette.color(QPalette::Active, text);
        palette.setColor(QPalette::Disabled, text,
                         QColor((enabled.red() + behind.red()) / 2, (enabled.green() + behind.green()) / 2,
                                (enabled.blue() + behind.blue()) / 2));
    }
    return palette;
}
