/*
 * Gathers a folder tree's entries in one recursive walk and sorts them afterwards, since
 * QDirIterator promises no order.
 */
#include "ReleaseFiles.h"

#include <QDir>
#include <QDirIterator>

#include <algorithm>

QList<std::pair<QString, QFileInfo>> entriesUnder(const QString &root)
{
    QList<std::pair<QString, QFileInfo>> entries;
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry = walk.nextFileInfo();
        // isDir() follows links, so a link to a folder is listed only thanks to the first test.
        if (entry.isSymLink() || !entry.isDir())
            entries.append({QDir(root).relativeFilePath(entry.filePath()), entry});
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return entries;
}
