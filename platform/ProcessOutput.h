#pragma once

#include "core/archive/SevenZip.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// Runs a program without a window through QProcess and waits for it to end, handing its
// standard output to `output` piece by piece as it arrives (nowhere when `output` is empty);
// meanwhile the event loop goes on without user input. The exit code, or nothing when the
// program could not be started or crashed. Shared by the systems' platforms.
std::optional<int> runReadingOutput(const QString &program, const ProcessCommand &command,
                                    const std::function<void(QByteArrayView)> &output);
