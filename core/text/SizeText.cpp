/*
 * Formats a megabyte count, switching from two decimals to whole numbers by magnitude.
 */
#include "core/text/SizeText.h"

#include <cmath>

namespace SizeText {

QString megabytes(double value, const QLocale &locale)
{
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    // The switch sits where four digits round up to five: 9999.4 gives "9999.00", 9999.5 gives
    // "10000".
    if (std::abs(value) >= 9999.5)
        return plain.toString(std::round(value), 'f', 0);
    // The trip through text does the rounding to significant digits: 1234.56 becomes "1235", then
    // "1235.00".
    const double fourDigits = QString::number(value, 'g', 4).toDouble();
    return plain.toString(fourDigits, 'f', 2);
}

} // namespace SizeText
