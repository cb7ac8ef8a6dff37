#include "core/SevenZip.h"

using namespace Qt::StringLiterals;

namespace SevenZip {

ProcessCommand extract(const QString &package, const QString &destination)
{
    return {{u"x"_s, u"-y"_s, u"-o"_s + destination + u'/', package},
            // 7-Zip splits its own command line: a backslash before a quote is no escape to it.
            u"x -y -o\""_s + destination + u"\\\" \""_s + package + u'"'};
}

QString programInFolder(const QString &folder)
{
    return folder + (folder.endsWith(u'\\') ? u""_s : u"\\"_s) + u"7z.exe"_s;
}

} // namespace SevenZip
