/*
 * Flushes files to disk one at a time, each through a handle of its own. syncData() walks the
 * given entries, hands each file to syncFile() and stops at the first failure, so later files may
 * be unflushed then. syncFolder() reports success without touching the disk.
 */
#include "core/fs/Durability.h"

#include <QDir>

#include <filesystem>

#include <windows.h>

namespace {

FileFailure lastError(const QString &path)
{
    // The last error belongs to the thread and a later system call can overwrite it, so this has
    // to run straight after the call that failed.
    return FileFailure::of(FileFailure::Action::WriteToDisk, path,
                           std::error_code(int(GetLastError()), std::system_category()));
}

} // namespace

namespace Durability {

std::optional<FileFailure> syncData(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + u'/' + entry;
        const std::filesystem::path start(path.toStdU16String());
        std::error_code error;
        // A missing path is no directory either: it goes to syncFile(), whose failed open reports
        // it.
        if (!std::filesystem::is_directory(start, error)) {
            if (std::optional<FileFailure> unsynced = syncFile(path))
                return unsynced;
            continue;
        }
        for (std::filesystem::recursive_directory_iterator file(start, error), end; !error && file != end;
             file.increment(error)) {
            if (!file->is_regular_file(error))
                continue;
            if (std::optional<FileFailure> unsynced = syncFile(QString::fromStdU16String(file->path().u16string())))
                return unsynced;
        }
        // An error ends the loop just as the last entry does; only this check tells a broken walk
        // from a finished one.
        if (error)
            return FileFailure::of(FileFailure::Action::WriteToDisk, path, error);
    }
    return std::nullopt;
}

std::optional<FileFailure> syncFile(const QString &path)
{
    // Writing the file's buffers out takes a handle open for writing.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError(path);
    // The failure is built before CloseHandle(), which could replace the last error.
    const std::optional<FileFailure> unflushed =
        FlushFileBuffers(file) ? std::nullopt : std::optional(lastError(path));
    CloseHandle(file);
    return unflushed;
}

std::optional<FileFailure> syncFolder(const QString &)
{
    return std::nullopt;
}

} // namespace Durability
