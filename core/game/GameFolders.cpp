/*
 * Joins Steam's path and two fixed folder names, adjusting the result only for a backslash
 * separator.
 */
#include "core/game/GameFolders.h"

using namespace Qt::StringLiterals;

namespace GameFolders {

QString sourcemodsFolder(const QString &steamPath, QChar separator)
{
    QString folder = steamPath + separator + u"steamapps"_s + separator + u"sourcemods"_s;
    if (separator == u'\\') {
        // The appended separators keep front() valid for an empty steamPath.
        if (folder.front() >= u'a' && folder.front() <= u'z')
            folder.front() = folder.front().toUpper();
        folder.replace(u'/', u'\\');
    }
    return folder;
}

} // namespace GameFolders
