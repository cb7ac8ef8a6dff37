#pragma once

#include <QString>
#include <QStringList>

// A program to run and its arguments, in both forms a system may need: as a list (POSIX) and as
// the one parameter text a Windows program parses itself.
struct ProcessCommand
{
    QStringList arguments;
    QString windowsParameters;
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
