#pragma once

#include <QString>

#include <optional>

// Where a downloaded package is kept: the updater's folder, "VarnUpdate-", the version, and the
// extension of the download's address.
namespace PackageFile {

// The extension of `file`: from the last "." after the last "\" or ":", that "." included;
// empty without one. A "/" does not separate, so an address without a "." in its last segment
// takes its extension from further left (the host name, say).
QString extension(const QString &file);

// `folder` + "VarnUpdate-" + `version` + the extension of `file`; nothing when that name would
// leave the folder or is no file name that every system can hold (separators, ":", "*?\"<>|",
// control characters, a trailing dot or blank).
std::optional<QString> path(const QString &folder, const QString &version, const QString &file);

} // namespace PackageFile
