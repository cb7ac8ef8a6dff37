#pragma once

#include "core/fs/FileFailure.h"

#include <QString>

#include <optional>

// Moves the file `from` to `to`, over a file already there. Where the two lie on different file
// systems it is copied, and the original removed; a copy that fails leaves nothing at `to`.
// Unlike QFile::rename, whose failures Qt reports as "Unknown error", the failure names the
// system's reason.
std::optional<FileFailure> moveFile(const QString &from, const QString &to);
