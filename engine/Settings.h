#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The settings file Varn.cfg in the updater's folder: the sourcemods folder the user chose.
namespace Settings {

inline const QString fileName = QStringLiteral("Varn.cfg");

// The "Path" values in file order; nothing when there is no settings file. Throws Exception
// when the file cannot be read.
std::optional<QStringList> rememberedPaths(const QString &settingsFile);

// Writes "[Settings]" and "Path=" + `gamePath`. Throws Exception when it cannot be written.
void save(const QString &settingsFile, const QString &gamePath);

} // namespace Settings
