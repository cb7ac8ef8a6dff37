#pragma once

#include "core/SevenZip.h"

#include <QString>

// The updater replacing its own executable with a downloaded one.
namespace SelfReplacement {

// The file name of the download in the updater's folder.
inline const QString downloadName = QStringLiteral("VarnUpdater.exe");

// For /bin/sh: waits until process `processId` has ended (a few seconds at most), moves
// `newFile` over `executable`, and starts it. The paths are the script's positional
// arguments, never part of the script itself.
ProcessCommand posixCommand(qint64 processId, const QString &newFile, const QString &executable);

} // namespace SelfReplacement
