#include "core/fs/NoReplaceRename.h"

#include <filesystem>

std::optional<FileFailure> renameNoReplace(const QString &from, const QString &to)
{
    const std::filesystem::path target(to.toStdU16String());
    std::error_code error;
    // std::filesystem::rename replaces an existing target, so the target is looked at first; one
    // that cannot be looked at is not renamed over either.
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found)
        error = std::make_error_code(std::errc::file_exists);
    else
        std::filesystem::rename(std::filesystem::path(from.toStdU16String()), target, error);
    if (!error)
        return std::nullopt;
    return FileFailure::of(FileFailure::Action::Move, from, error);
}
