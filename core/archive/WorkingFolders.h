#pragma once

#include "core/fs/FileFailure.h"

#include <QList>
#include <QString>

#include <optional>

// The updater's working folders in the sourcemods folder: the staging folder that a package is
// unpacked or a tree put together in, the backup folder that holds what an apply replaced, and
// those put aside when they could not be emptied. They can be large, so the calls that remove
// them are worth running off the GUI thread.
namespace WorkingFolders {

QString staging(const QString &sourcemods); // <sourcemods>/.varn-staging
QString backup(const QString &sourcemods);  // <sourcemods>/.varn-backup

// Removes `folder` (staging() or backup()). One whose content cannot be deleted is put aside
// whole (".varn-backup.left1"), for removeAll() to try again, so that it stops no update: the
// failure is told only when it cannot be put aside either.
std::optional<FileFailure> removeOrPutAside(const QString &folder);

// Removes the staging and backup folders and those put aside; each one that stayed, and why.
QList<FileFailure> removeAll(const QString &sourcemods);

} // namespace WorkingFolders
