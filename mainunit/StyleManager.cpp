#include "mainunit/StyleManager.h"

#include "mainunit/Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QStyleFactory>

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
    QApplication::setPalette(keepSystemColours ? system : fusion->standardPalette());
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
