#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A program to run and its arguments, in both forms a system may need: as a list (POSIX) and as
// the one parameter text a Windows program parses itself.
struct ProcessCommand
{
    QStringList arguments;
    QString windowsParameters;
};

// How a program that was run ended.
struct ProgramEnd
{
    std::optional<int> exitCode;  // nothing when it could not be started or crashed
    QString errorOutput;          // the last lines it wrote to its standard error, where read
};

// 7-Zip's command line.
namespace SevenZip {

// Unpacks `package` with its stored paths into `destination`, overwriting without a question:
// x -y -o<destination and one separator> <package>.
ProcessCommand extract(const QString &package, const QString &destination);

// The same, printing its progress on standard output for SevenZipProgress to read:
// x -y -bsp1 -o<destination and one separator> <package>.
ProcessCommand extractWithProgress(const QString &package, const QString &destination);

// 7z.exe in the folder that 7-Zip records as its installation ("C:\Program Files\7-Zip" with or
// without its last backslash).
QString programInFolder(const QString &folder);

} // namespace SevenZip
