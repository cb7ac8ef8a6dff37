/*
 * Formats the number and picks the noun: exactly 1 takes the singular, 0 and -1 the plural.
 */
#include "core/text/Counted.h"

#include <QLocale>

QString counted(qint64 count, QStringView one, QStringView many)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(count) + u' ' + (count == 1 ? one : many).toString();
}
