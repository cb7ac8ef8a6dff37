#pragma once

#include <QLocale>
#include <QString>

// A number of megabytes as the window shows it: rounded to four significant digits and written
// with two decimals in the user's locale ("12.35", "123.50", "0.00"). From 10000 on, where four
// digits no longer reach the decimals, whole megabytes ("12346").
namespace SizeText {

QString megabytes(double value, const QLocale &locale = QLocale());

} // namespace SizeText
