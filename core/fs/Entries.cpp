/*
 * Converts Qt paths for std::filesystem and looks up entries without following a link at the
 * path's end.
 */
#include "core/fs/Entries.h"

namespace Entries {

std::filesystem::path fileSystemPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

bool exists(const QString &path)
{
    std::error_code error;
    // A status that cannot be read is not `not_found`, so such a path counts as taken.
    return std::filesystem::symlink_status(fileSystemPath(path), error).type()
           != std::filesystem::file_type::not_found;
}

} // namespace Entries
