#pragma once

#include <QString>

#include <filesystem>

// Paths as the standard library's file calls take them, which report why they fail.
namespace Entries {

std::filesystem::path fileSystemPath(const QString &path);

// Anything at the path, a dangling link included.
bool exists(const QString &path);

} // namespace Entries
