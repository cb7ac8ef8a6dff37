/*
 * Builds the name under which a package is kept and refuses one that could not be a plain file
 * name.
 */
#include "core/net/PackageFile.h"

using namespace Qt::StringLiterals;

namespace PackageFile {

QString extension(const QString &file)
{
    const qsizetype dot = file.lastIndexOf(u'.');
    const qsizetype separator = std::max(file.lastIndexOf(u'\\'), file.lastIndexOf(u':'));
    return dot > separator ? file.sliced(dot) : QString();
}

std::optional<QString> path(const QString &folder, const QString &version, const QString &file)
{
    const QString name = u"VarnUpdate-"_s + version + extension(file);
    const bool unsafe = std::any_of(name.begin(), name.end(), [](QChar c) {
        return c < u' ' || QStringView(u"/\\:*?\"<>|").contains(c);
    });
    // A lone "." is an extension too: version "1.0" and file "a." make "VarnUpdate-1.0.", which is
    // refused here.
    if (unsafe || name.endsWith(u'.') || name.endsWith(u' '))
        return std::nullopt;
    return folder + name;
}

} // namespace PackageFile
