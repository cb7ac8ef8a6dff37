#include "mainunit/StyleManager.h"

#include "mainunit/Dialogs.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

bool StyleManager::TrySetStyle(const QString &name)
{
    QFile sheet(u":/styles/"_s + name + u".qss"_s);
    if (!sheet.open(QIODevice::ReadOnly)) {
        Dialogs::show({Dialogs::applicationTitle(),
                       u"Style '"_s + name + u"' not found"_s, QMessageBox::Critical,
                       QMessageBox::Close});
        return false;
    }
    QStyle *fusion = QStyleFactory::create(u"Fusion"_s);
    QApplication::setStyle(fusion);
    QApplication::setPalette(fusion->standardPalette());
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}
