/*
 * Checks a path by a chain of tests that returns the first problem found, so the order of the
 * tests decides which one is reported. The prefix tests look at the raw string. Then split() cuts
 * it into steps, which are tested for climbing, for odd steps and last for the game folder.
 */
#include "core/text/GamePath.h"

#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace GamePath {

namespace {

const QString gameFolder = u"varngame"_s;

// Windows drops trailing dots and blanks from a name, so "..." and ".. " climb like "..".
bool climbs(const QString &name)
{
    return !name.isEmpty() && name != u"."_s
           && std::all_of(name.begin(), name.end(), [](QChar c) { return c == u'.' || c == u' '; });
}

} // namespace

Problem problem(const QString &path, bool isFolder, Steps steps)
{
    if (path.isEmpty())
        return Problem::NoName;
    // Tested before the single separator below, which would otherwise claim these paths too.
    if (path.startsWith(u"\\\\"_s) || path.startsWith(u"//"_s))
        return Problem::NetworkPath;
    if (path.startsWith(u'/') || path.startsWith(u'\\'))
        return Problem::AbsolutePath;
    if (path.size() >= 2 && path[1] == u':' && path[0].isLetter())
        return Problem::DrivePath;
    if (path.contains(u':'))
        return Problem::Colon;
    QStringList names = split(path);
    if (std::any_of(names.begin(), names.end(), climbs))
        return Problem::ParentStep;
    const auto odd = [](const QString &name) { return name.isEmpty() || name == u"."_s; };
    if (steps == Steps::AsWritten && std::any_of(names.begin(), names.end(), odd))
        return Problem::OddStep;
    // With Normalised, "./varngame//cfg" is reduced to varngame and cfg and passes; AsWritten has
    // already refused it.
    names.removeIf(odd);
    if (names.isEmpty() || names.front() != gameFolder || (names.size() == 1 && !isFolder))
        return Problem::OutsideGameFolder;
    return Problem::None;
}

QStringList split(const QString &path)
{
    // Not split by a QRegularExpression: this runs on worker threads too (see WindowsName).
    return QString(path).replace(u'\\', u'/').split(u'/');
}

} // namespace GamePath
