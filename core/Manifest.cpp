#include "core/Manifest.h"

#include "core/TextFile.h"

using namespace Qt::StringLiterals;

namespace Manifest {

namespace {

struct Key
{
    QString name;
    QString ComponentUpdate::*field;
    Component component;
};

// In the order the keys are tested.
const std::array<Key, 12> keys{{
    {u"VersionBase"_s, &ComponentUpdate::Version, Base},
    {u"VersionPatch"_s, &ComponentUpdate::Version, Patch},
    {u"VersionFix"_s, &ComponentUpdate::Version, Fix},
    {u"VersionUpdater"_s, &ComponentUpdate::Version, Updater},
    {u"TypeBase"_s, &ComponentUpdate::Type, Base},
    {u"TypePatch"_s, &ComponentUpdate::Type, Patch},
    {u"TypeFix"_s, &ComponentUpdate::Type, Fix},
    {u"TypeUpdater"_s, &ComponentUpdate::Type, Updater},
    {u"FileBase"_s, &ComponentUpdate::File, Base},
    {u"FilePatch"_s, &ComponentUpdate::File, Patch},
    {u"FileFix"_s, &ComponentUpdate::File, Fix},
    {u"FileUpdater"_s, &ComponentUpdate::File, Updater},
}};

} // namespace

QString read(const QStringList &lines, ComponentUpdates &updates)
{
    QString changelog;
    for (const QString &line : lines) {
        const TextFile::NameValue pair = TextFile::splitNameValue(line);
        const auto key = std::find_if(keys.begin(), keys.end(),
                                      [&](const Key &k) { return k.name == pair.name; });
        if (key != keys.end())
            updates[key->component].*(key->field) = pair.value;
        else if (pair.name == u"Changes"_s)
            changelog += pair.value + u"\r\n"_s;
    }
    return changelog;
}

QStringList write(const ComponentUpdates &updates, const QStringList &changelog)
{
    QStringList lines;
    for (const Key &key : keys)
        lines.append(key.name + u'=' + updates[key.component].*(key.field));
    for (const QString &change : changelog)
        lines.append(u"Changes="_s + change);
    return lines;
}

} // namespace Manifest
