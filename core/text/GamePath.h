#pragma once

#include <QString>
#include <QStringList>

// The one rule for a path that comes from outside and names something inside the game folder:
// a package's entry, a line of the apply journal, a file of a tree index. The path is relative to
// the sourcemods folder and starts with varngame; '/' and '\' both separate names, as on Windows,
// so a path means the same on every system.
namespace GamePath {

enum class Problem {
    None,
    NoName,            // empty
    NetworkPath,       // \\server\share or //server/share
    AbsolutePath,      // starts with / or \ .
    DrivePath,         // C:...
    Colon,             // a colon further on: a drive or an NTFS stream on Windows
    ParentStep,        // a ".." step, or a name of dots and blanks that Windows reads as one
    OddStep,           // an empty or "." step where steps are taken as written
    OutsideGameFolder, // not under varngame (varngame itself only as a folder)
};

enum class Steps {
    // Empty and "." steps are dropped, as 7-Zip drops them when it unpacks.
    Normalised,
    // The path is used exactly as written (a journal, an index): such steps are refused.
    AsWritten,
};

// What is wrong with `path`; Problem::None for a plain path under varngame.
Problem problem(const QString &path, bool isFolder, Steps steps);

// The steps of `path` as written, between its '/' and '\' separators, empty and "." ones kept.
QStringList split(const QString &path);

} // namespace GamePath
