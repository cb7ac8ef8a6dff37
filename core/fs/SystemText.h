#pragma once

#include "core/fs/FileFailure.h"

#include <QFileDevice>
#include <QIODevice>
#include <QString>

#include <optional>
#include <system_error>

// The system's own words for a failed file operation.
inline QString systemText(const std::error_code &error)
{
    // The system's category holds Windows error codes on Windows, whose text Qt asks the system
    // for; elsewhere they are errno values, which Qt reads the same way.
    return error.category() == std::system_category() ? qt_error_string(error.value())
                                                      : QString::fromStdString(error.message());
}

// Writes the whole of `data` to `device`; nothing when done, else the failure, whose text is the
// device's errorString() and whose path is the file's when `device` is one. A disk that fills
// cuts a write short without an error of its own (Qt then says "Unknown error"): what is left is
// written again, and the system says why it takes no more.
inline std::optional<FileFailure> writeWhole(QIODevice &device, QByteArrayView data)
{
    for (qsizetype done = 0; done < data.size();) {
        const qint64 written = device.write(data.data() + done, data.size() - done);
        if (written <= 0) {
            const auto *file = qobject_cast<const QFileDevice *>(&device);
            return FileFailure::ofText(FileFailure::Action::Write, file ? file->fileName() : QString(),
                                       device.errorString());
        }
        done += written;
    }
    return std::nullopt;
}
