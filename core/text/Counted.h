#pragma once

#include <QString>
#include <QStringView>

// A count with its noun in the right number, as English reads it: "1 file", "2 files",
// "4,346 requests" (digits grouped the English way, whatever the user's locale, since the
// sentences around them are English too).
QString counted(qint64 count, QStringView one, QStringView many);
