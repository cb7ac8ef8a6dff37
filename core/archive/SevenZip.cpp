#include "core/archive/SevenZip.h"

using namespace Qt::StringLiterals;

namespace SevenZip {

namespace {

// x -y <switches> -o<destination and one separator> <package>
ProcessCommand extractCommand(const QString &package, const QString &destination,
                              const QStringList &switches)
{
    const QStringList start = QStringList{u"x"_s, u"-y"_s} + switches;
    return {start + QStringList{u"-o"_s + destination + u'/', package},
            // 7-Zip splits its own command line: a backslash before a quote is no escape to it.
            start.join(u' ') + u" -o\""_s + destination + u"\\\" \""_s + package + u'"'};
}

} // namespace

ProcessCommand extract(const QString &package, const QString &destination)
{
    return extractCommand(package, destination, {});
}

ProcessCommand extractWithProgress(const QString &package, const QString &destination)
{
    return extractCommand(package, destination, {u"-bsp1"_s});
}

QString programInFolder(const QString &folder)
{
    return folder + (folder.endsWith(u'\\') ? u""_s : u"\\"_s) + u"7z.exe"_s;
}

} // namespace SevenZip
