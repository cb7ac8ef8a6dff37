#pragma once

#include "core/fs/FileFailure.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// Lists everything under a folder and says when it cannot. Qt's directory iterators end
// quietly where a folder cannot be opened or read, which would make an unreadable folder look
// empty: its files taken for missing, or left behind by a move.
namespace FolderWalk {

enum class Kind { File, Folder, Other };  // Other: a link, a device, anything else

struct Entry
{
    QString path;  // relative to the folder walked, '/' between names
    Kind kind = Kind::Other;
};

struct Listing
{
    QList<Entry> entries;  // parents before what they hold; links are listed, never followed
    std::optional<FileFailure> failure; // none when every folder was read; else which one failed
    QString unread; // with a failure: the folder that failed, relative ("" for the one walked)

    bool complete() const { return !failure; }
};

// Every entry under `folder`, not the folder itself. A folder that does not exist lists empty.
// The folders `passedBy` (relative paths) are listed but not gone into.
Listing walk(const QString &folder, const QSet<QString> &passedBy = {});

} // namespace FolderWalk
