/*
 * Shapes the title and the message of an error box by plain string edits; an empty input comes
 * back empty.
 */
#include "core/text/ErrorBoxText.h"

#include <QFileInfo>

namespace ErrorBoxText {

QString title(const QString &executablePath)
{
    const QString name = QFileInfo(executablePath).fileName().section(u'.', 0, 0);
    if (name.isEmpty())
        return name;
    return name.first(1) + name.sliced(1).toLower();
}

QString message(const QString &text)
{
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

} // namespace ErrorBoxText
