#pragma once

#include <QString>
#include <QStringView>

// Where the modification lives inside Steam.
namespace GameFolders {

// The modification's own folder inside the sourcemods folder.
inline const QString modFolderName = QStringLiteral("varngame");

// Steam's sourcemods folder for the install path that Steam records. With "\" as separator
// (Windows) the drive letter is upper-cased and every "/" becomes "\"; nothing else is
// normalised, and whether the folder exists is not asked.
QString sourcemodsFolder(const QString &steamPath, QChar separator);

} // namespace GameFolders
