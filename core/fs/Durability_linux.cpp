#include "core/fs/Durability.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens `path` read-only (enough for every sync call), runs `sync` on it and closes it.
template<typename Sync>
std::optional<FileFailure> syncOpened(const QString &path, int flags, Sync sync)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
    if (descriptor < 0)
        return FileFailure::of(FileFailure::Action::WriteToDisk, path, std::error_code(errno, std::system_category()));
    const int failure = sync(descriptor) == 0 ? 0 : errno;
    ::close(descriptor);
    if (failure == 0)
        return std::nullopt;
    return FileFailure::of(FileFailure::Action::WriteToDisk, path, std::error_code(failure, std::system_category()));
}

} // namespace

namespace Durability {

std::optional<FileFailure> syncData(const QString &root, const QStringList &)
{
    // Since Linux 5.8 syncfs also reports the write-back errors of the file system's files.
    return syncOpened(root, O_DIRECTORY, ::syncfs);
}

std::optional<FileFailure> syncFile(const QString &path)
{
    return syncOpened(path, 0, ::fdatasync);
}

std::optional<FileFailure> syncFolder(const QString &folder)
{
    return syncOpened(folder, O_DIRECTORY, [](int descriptor) {
        // A file system that cannot sync a folder (some network ones) says so with EINVAL: it
        // has nothing more to write for it than it already does.
        return ::fsync(descriptor) == 0 || errno == EINVAL ? 0 : -1;
    });
}

} // namespace Durability
