#pragma once

#include <QString>

// Whether a folder a player names can serve as Steam's sourcemods folder.
namespace SourcemodsFolder {

enum class Use {
    Read,  // a check or a verify: nothing is written into it
    Write, // an install or a repair
};

// Why `folder` cannot serve as the sourcemods folder, as one sentence naming the real cause (the
// system's own reason where there is one); empty when it can. Nothing is changed: the probe of a
// folder to write into is a file removed at once.
QString problem(const QString &folder, Use use);

} // namespace SourcemodsFolder
