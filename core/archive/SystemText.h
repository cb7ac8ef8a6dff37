#pragma once

#include <QString>

#include <system_error>

// The system's own words for a failed file operation.
inline QString systemText(const std::error_code &error)
{
    // The system's category holds Windows error codes on Windows, whose text Qt asks the system
    // for; elsewhere they are errno values, which Qt reads the same way.
    return error.category() == std::system_category() ? qt_error_string(error.value())
                                                      : QString::fromStdString(error.message());
}
