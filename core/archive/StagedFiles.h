#pragma once

#include "core/fs/FileFailure.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// What 7-Zip or the assembly put in the staging folder, read before anything of it moves.
namespace StagedFiles {

// What the staging folder's varngame holds ('/' between names, relative to the staging folder):
// folders parents first, files in the order of moving, varngame/version.txt last.
struct Listing
{
    QStringList folders;
    QStringList files;
    QString oddEntry;   // relative path of something that is no plain file or folder
    std::optional<FileFailure> unreadable; // a staged folder that could not be read
};

Listing list(const QString &staging);

// Why the staged `files` are not the `planned` ones (path: size), as the end of a sentence, or
// nothing when they are, sizes included.
std::optional<QString> unlikePlan(const QStringList &files, const QString &staging,
                                  const QHash<QString, qint64> &planned);

} // namespace StagedFiles
