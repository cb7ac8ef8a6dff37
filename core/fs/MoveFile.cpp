/*
 * Moves a file by renaming it, or by copying and then deleting the source where the two paths lie
 * on different file systems.
 */
#include "core/fs/MoveFile.h"

#include "core/fs/Entries.h"

#include <filesystem>

std::optional<FileFailure> moveFile(const QString &from, const QString &to)
{
    const std::filesystem::path source = Entries::fileSystemPath(from);
    const std::filesystem::path target = Entries::fileSystemPath(to);
    std::error_code error;
    std::filesystem::rename(source, target, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        // The source is removed only after a complete copy; if either step fails, `error` holds
        // why.
        if (std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error))
            std::filesystem::remove(source, error);
        if (error) {
            // A separate code keeps the cleanup from overwriting the error to be reported.
            std::error_code ignored;
            std::filesystem::remove(target, ignored);
        }
    }
    if (!error)
        return std::nullopt;
    // The failure names the source, whichever path caused it.
    return FileFailure::of(FileFailure::Action::Move, from, error);
}
