#include "core/archive/WorkingFolders.h"

#include "core/fs/Entries.h"
#include "core/fs/NoReplaceRename.h"

#include <QDir>

#include <filesystem>

using namespace Qt::StringLiterals;

namespace WorkingFolders {

namespace {

// A staging or backup folder that could not be emptied, put aside: ".varn-backup.left1".
const QString putAsideMark = u".left"_s;
constexpr int maxPutAside = 9;

} // namespace

QString staging(const QString &sourcemods)
{
    return sourcemods + u"/.varn-staging"_s;
}

QString backup(const QString &sourcemods)
{
    return sourcemods + u"/.varn-backup"_s;
}

std::optional<FileFailure> removeOrPutAside(const QString &folder)
{
    std::error_code error;
    std::filesystem::remove_all(Entries::fileSystemPath(folder), error);
    if (!error)
        return std::nullopt;
    const FileFailure unremoved = FileFailure::of(FileFailure::Action::Empty, folder, error);
    for (int number = 1; number <= maxPutAside; ++number) {
        const QString aside = folder + putAsideMark + QString::number(number);
        if (!Entries::exists(aside))
            return renameNoReplace(folder, aside) ? std::optional(unremoved) : std::nullopt;
    }
    return unremoved;
}

QList<FileFailure> removeAll(const QString &sourcemods)
{
    QStringList folders{staging(sourcemods), backup(sourcemods)};
    // Matched by hand: name filters with wildcards go through a regular expression, whose
    // thread-local JIT stack crashes the program on Windows when a thread that is no QThread
    // ends, as this one runs in.
    const QStringList entries = QDir(sourcemods).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.startsWith(u".varn-staging"_s + putAsideMark) || entry.startsWith(u".varn-backup"_s + putAsideMark))
            folders.append(sourcemods + u'/' + entry);
    }
    QList<FileFailure> left;
    for (const QString &folder : folders) {
        std::error_code error;
        std::filesystem::remove_all(Entries::fileSystemPath(folder), error);
        if (error)
            left.append(FileFailure::of(FileFailure::Action::Remove, folder, error));
    }
    return left;
}

} // namespace WorkingFolders
