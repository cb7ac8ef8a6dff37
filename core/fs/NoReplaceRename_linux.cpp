#include "core/fs/NoReplaceRename.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

FileFailure unmoved(const QString &from, std::error_code error)
{
    return FileFailure::of(FileFailure::Action::Move, from, error);
}

} // namespace

std::optional<FileFailure> renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The system refuses an existing target itself, in the same call: no look at the target
    // first, for each of a package's thousands of files.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    const int failure = errno;
    if (failure != EINVAL && failure != ENOSYS)
        return unmoved(from, std::error_code(failure, std::system_category()));
    // A file system that cannot refuse by itself is asked the slower way: the target is looked at
    // first, and one that cannot be looked at is not renamed over either.
    struct stat entry;
    if (::lstat(target.constData(), &entry) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return unmoved(from, std::make_error_code(std::errc::file_exists));
    if (::rename(source.constData(), target.constData()) != 0)
        return unmoved(from, std::error_code(errno, std::generic_category()));
    return std::nullopt;
}
