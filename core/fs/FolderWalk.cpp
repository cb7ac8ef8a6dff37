#include "core/fs/FolderWalk.h"

#include <filesystem>

namespace FolderWalk {

namespace {

namespace fs = std::filesystem;

QString qtPath(const fs::path &path)
{
    return QString::fromStdU16String(path.generic_u16string());
}

Kind kindOf(const fs::directory_entry &entry, std::error_code &error)
{
    const fs::file_status status = entry.symlink_status(error);
    if (error)
        return Kind::Other;
    if (fs::is_regular_file(status))
        return Kind::File;
    if (fs::is_directory(status))
        return Kind::Folder;
    return Kind::Other;
}

} // namespace

Listing walk(const QString &folder, const QSet<QString> &passedBy)
{
    Listing listing;
    const fs::path root(folder.toStdU16String());
    std::error_code error;
    if (fs::symlink_status(root, error).type() == fs::file_type::not_found)
        return listing;
    const auto failed = [&](const fs::path &where) {
        listing.failure = FileFailure::of(FileFailure::Action::Read, qtPath(where), error);
        listing.unread = where == root ? QString() : qtPath(where.lexically_relative(root));
        return listing;
    };
    // The standard iterator, unlike Qt's, hands over what opening or reading a folder failed
    // with (opendir and readdir, or FindFirstFile and FindNextFile).
    fs::recursive_directory_iterator entries(root, fs::directory_options::none, error);
    if (error)
        return failed(root);
    while (entries != fs::recursive_directory_iterator()) {
        const fs::directory_entry entry = *entries;
        const Kind kind = kindOf(entry, error);
        if (error)
            return failed(entry.path());
        const QString relative = qtPath(entry.path().lexically_relative(root));
        listing.entries.append({relative, kind});
        // Never into a link to a folder: it could lead anywhere.
        if (kind != Kind::Folder || passedBy.contains(relative))
            entries.disable_recursion_pending();
        // Opens a folder just listed, or reads on in the one that holds the entry.
        entries.increment(error);
        if (error)
            return failed(kind == Kind::Folder ? entry.path() : entry.path().parent_path());
    }
    return listing;
}

} // namespace FolderWalk
