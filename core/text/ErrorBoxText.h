#pragma once

#include <QString>

// Texts of the standard error box that reports an error which escaped a handler.
namespace ErrorBoxText {

// The program's title as the box shows it: the executable's file name up to its first full
// stop, every letter after the first in lower case ("VarnUpdater.exe" gives "Varnupdater").
QString title(const QString &executablePath);

// The message with a full stop added when its last character sorts after ".".
QString message(const QString &text);

} // namespace ErrorBoxText
