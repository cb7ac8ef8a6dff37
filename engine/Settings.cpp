/*
 * Keeps the chosen game folder in a small text file: saving writes a section line and one Path
 * line, while reading takes several Path values.
 */
#include "engine/Settings.h"

#include "core/text/TextFile.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace Settings {

std::optional<QStringList> rememberedPaths(const QString &settingsFile)
{
    if (!QFileInfo(settingsFile).isFile())
        return std::nullopt;
    return TextFile::valuesNamed(TextFile::load(settingsFile), u"Path"_s);
}

void save(const QString &settingsFile, const QString &gamePath)
{
    TextFile::save(settingsFile, TextFile::splitLines(u"[Settings]\nPath="_s + gamePath));
}

} // namespace Settings
