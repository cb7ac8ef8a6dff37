/*
 * Reads the staging folder's varngame into sorted lists and compares such a list with planned
 * sizes. list() returns early when it meets something it cannot take, so oddEntry and unreadable
 * have to be checked before the lists are used. unlikePlan() takes paths in the form list()
 * returns, relative to the same staging folder.
 */
#include "core/archive/StagedFiles.h"

#include "core/fs/FolderWalk.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace StagedFiles {

namespace {

const QString gameFolder = u"varngame"_s;
const QString versionFile = u"varngame/version.txt"_s;

} // namespace

Listing list(const QString &staging)
{
    Listing result;
    const QDir root(staging);
    const QFileInfo top(root.filePath(gameFolder));
    // A link or junction here counts like a missing folder: the result stays empty, with neither
    // oddEntry nor unreadable set.
    if (!top.isDir() || top.isSymbolicLink() || top.isJunction())
        return result;
    result.folders.append(gameFolder);
    const FolderWalk::Listing listing = FolderWalk::walk(top.filePath());
    if (!listing.complete()) {
        result.unreadable = listing.failure;
        return result;
    }
    for (const FolderWalk::Entry &entry : listing.entries) {
        const QString relative = gameFolder + u'/' + entry.path;
        if (entry.kind == FolderWalk::Kind::Other) {
            result.oddEntry = relative;
            return result;
        }
        (entry.kind == FolderWalk::Kind::Folder ? result.folders : result.files).append(relative);
    }
    // A folder's path is a prefix of those below it, so plain sorting puts parents first:
    // varngame/a before varngame/a/b.
    result.folders.sort();
    result.files.sort();
    if (result.files.removeOne(versionFile))
        result.files.append(versionFile);
    return result;
}

std::optional<QString> unlikePlan(const QStringList &files, const QString &staging,
                                  const QHash<QString, qint64> &planned)
{
    for (const QString &file : files) {
        const auto size = planned.constFind(file);
        if (size == planned.cend())
            return u"%1 was not planned"_s.arg(FileFailure::shown(file));
        const qint64 found = QFileInfo(staging + u'/' + file).size();
        if (found != *size)
            return u"%1 has %2 bytes instead of %3"_s.arg(FileFailure::shown(file)).arg(found).arg(*size);
    }
    // Each file was found in the plan by now, so without duplicates in `files` equal counts mean
    // equal sets, and the search is skipped.
    if (files.size() != planned.size()) {
        for (auto file = planned.cbegin(); file != planned.cend(); ++file) {
            if (!files.contains(file.key()))
                return u"%1 is missing"_s.arg(FileFailure::shown(file.key()));
        }
    }
    return std::nullopt;
}

} // namespace StagedFiles
