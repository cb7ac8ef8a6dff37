#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Valve's KeyValues text format, as Steam keeps its registry file on Linux:
//   "Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath" "/home/me/Steam" } } } } }
// Quoted strings with \" \\ \n \t escapes, unquoted tokens, // comments.
namespace KeyValues {

// The string value at `path`, each key compared without regard to letter case, the first key
// of a name taken at each level. Empty when the text is malformed anywhere, when a key is
// missing, or when the path ends at a block.
QString lookup(QStringView text, const QStringList &path);

} // namespace KeyValues
