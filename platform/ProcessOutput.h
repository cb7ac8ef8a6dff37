#pragma once

#include "core/archive/SevenZip.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// Runs a program without a window through QProcess and waits for it to end, handing its
// standard output to `output` piece by piece as it arrives (nowhere when `output` is empty);
// meanwhile the event loop goes on without user input. The exit code (nothing when the program
// could not be started or crashed) and the last lines of its standard error. Shared by the
// systems' platforms.
ProgramEnd runReadingOutput(const QString &program, const ProcessCommand &command,
                                    const std::function<void(QByteArrayView)> &output);
