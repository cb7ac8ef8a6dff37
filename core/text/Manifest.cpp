#include "core/text/Manifest.h"

#include "core/text/TextFile.h"

#include <QUrl>

#include <algorithm>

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

const std::array<QString, 4> componentNames{u"Base"_s, u"Patch"_s, u"Fix"_s, u"Updater"_s};
const QString sizePrefix = u"Size"_s;
const QString sha256Prefix = u"SHA256"_s;
const QString piecesPrefix = u"Pieces"_s;

// The component a key such as "SizePatch" names after `prefix`.
std::optional<Component> componentAfter(const QString &prefix, const QString &name)
{
    if (!name.startsWith(prefix))
        return std::nullopt;
    const auto found = std::find(componentNames.begin(), componentNames.end(),
                                 QStringView(name).sliced(prefix.size()));
    if (found == componentNames.end())
        return std::nullopt;
    return Component(found - componentNames.begin());
}

bool isHex(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

std::optional<QByteArray> sha256(const QString &value)
{
    if (value.size() != 64 || !isHex(value))
        return std::nullopt;
    return QByteArray::fromHex(value.toLatin1());
}

// Reads a SizeX, SHA256X or piece list line into its record; any other line is ignored.
void readCheck(const TextFile::NameValue &pair, ComponentUpdates &updates)
{
    if (const std::optional<Component> component = componentAfter(sizePrefix, pair.name)) {
        ComponentUpdate &update = updates[*component];
        const std::optional<qint64> size = TextFile::decimalValue(pair.value);
        update.Size = size.value_or(-1);
        update.ChecksMalformed |= !size;
    } else if (const std::optional<Component> component = componentAfter(sha256Prefix, pair.name)) {
        ComponentUpdate &update = updates[*component];
        const std::optional<QByteArray> hash = sha256(pair.value);
        update.SHA256 = hash.value_or(QByteArray());
        update.ChecksMalformed |= !hash;
    } else if (const std::optional<Component> component = componentAfter(piecesPrefix, pair.name)) {
        updates[*component].Pieces.address = pair.value;
    } else if (const std::optional<Component> component =
                   componentAfter(sizePrefix + piecesPrefix, pair.name)) {
        updates[*component].Pieces.size = TextFile::decimalValue(pair.value).value_or(-1);
    } else if (const std::optional<Component> component =
                   componentAfter(sha256Prefix + piecesPrefix, pair.name)) {
        updates[*component].Pieces.sha256 = sha256(pair.value).value_or(QByteArray());
    }
}

} // namespace

QString read(const QStringList &lines, ComponentUpdates &updates)
{
    for (ComponentUpdate &update : updates) {
        update.Size = -1;
        update.SHA256.clear();
        update.Pieces = {};
        update.ChecksMalformed = false;
    }
    QString changelog;
    for (const QString &line : lines) {
        const TextFile::NameValue pair = TextFile::splitNameValue(line);
        const auto key = std::find_if(keys.begin(), keys.end(),
                                      [&](const Key &k) { return k.name == pair.name; });
        if (key != keys.end())
            updates[key->component].*(key->field) = pair.value;
        else if (pair.name == u"Changes"_s)
            changelog += pair.value + u"\r\n"_s;
        else
            readCheck(pair, updates);
    }
    return changelog;
}

std::optional<QDate> expires(const QStringList &lines)
{
    const QStringList values = TextFile::valuesNamed(lines, u"Expires"_s);
    if (values.isEmpty())
        return std::nullopt;
    // QDate would also take signs and short fields; the manifest's form is exact.
    const QStringView value = values.last();
    const bool exactForm = value.size() == 10 && TextFile::decimalValue(value.first(4))
                           && TextFile::decimalValue(value.sliced(5, 2))
                           && TextFile::decimalValue(value.sliced(8, 2));
    return exactForm ? QDate::fromString(value.toString(), u"yyyy-MM-dd"_s) : QDate();
}

QStringList write(const ComponentUpdates &updates, const QStringList &changelog,
                  const QDate &expires)
{
    QStringList lines;
    for (const Key &key : keys)
        lines.append(key.name + u'=' + updates[key.component].*(key.field));
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (updates[i].Size >= 0)
            lines.append(sizePrefix + componentNames[i] + u'=' + QString::number(updates[i].Size));
    }
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (updates[i].SHA256.size() == 32)
            lines.append(sha256Prefix + componentNames[i] + u'='
                         + QString::fromLatin1(updates[i].SHA256.toHex()));
    }
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const PieceListRef &pieces = updates[i].Pieces;
        if (pieces.known())
            lines += {piecesPrefix + componentNames[i] + u'=' + pieces.address,
                      sizePrefix + piecesPrefix + componentNames[i] + u'=' + QString::number(pieces.size),
                      sha256Prefix + piecesPrefix + componentNames[i] + u'='
                          + QString::fromLatin1(pieces.sha256.toHex())};
    }
    if (expires.isValid())
        lines.append(u"Expires="_s + expires.toString(u"yyyy-MM-dd"_s));
    for (const QString &change : changelog)
        lines.append(u"Changes="_s + change);
    return lines;
}

// Only web addresses: the store's chunks are fetched by the network client, which would as
// readily read a local file:// or another scheme.
static bool isWebAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == u"http"_s || url.scheme() == u"https"_s);
}

std::optional<TreeRelease> tree(const QStringList &lines)
{
    const auto last = [&](const QString &name) {
        const QStringList values = TextFile::valuesNamed(lines, name);
        return values.isEmpty() ? QString() : values.last();
    };
    TreeRelease tree;
    tree.version = last(u"TreeVersion"_s);
    tree.index = last(u"Tree"_s);
    tree.store = last(u"Store"_s);
    const std::optional<qint64> size = TextFile::decimalValue(last(u"SizeTree"_s));
    const std::optional<QByteArray> hash = sha256(last(u"SHA256Tree"_s));
    if (tree.version.isEmpty() || !isWebAddress(tree.index) || !isWebAddress(tree.store) || !size
        || !hash)
        return std::nullopt;
    // The chunks' addresses are made by appending to the store's.
    if (!tree.store.endsWith(u'/'))
        tree.store += u'/';
    tree.size = *size;
    tree.sha256 = *hash;
    return tree;
}

QStringList mirrors(const QStringList &lines)
{
    const QStringList values = TextFile::valuesNamed(lines, u"Mirrors"_s);
    if (values.isEmpty())
        return {};
    QStringList mirrors;
    for (const QString &entry : values.last().split(u';', Qt::SkipEmptyParts)) {
        QString folder = entry.trimmed();
        if (!isWebAddress(folder) || QUrl(folder).hasQuery() || QUrl(folder).hasFragment())
            continue;
        // Files' addresses are made by appending their paths.
        if (!folder.endsWith(u'/'))
            folder += u'/';
        if (!mirrors.contains(folder))
            mirrors.append(folder);
    }
    return mirrors;
}

QStringList mirrorLines(const QStringList &mirrors)
{
    if (mirrors.isEmpty())
        return {};
    return {u"Mirrors="_s + mirrors.join(u';')};
}

QStringList treeLines(const TreeRelease &tree)
{
    return {u"TreeVersion="_s + tree.version, u"Tree="_s + tree.index,
            u"SizeTree="_s + QString::number(tree.size),
            u"SHA256Tree="_s + QString::fromLatin1(tree.sha256.toHex()), u"Store="_s + tree.store};
}

} // namespace Manifest

bool PieceListRef::known() const
{
    return Manifest::isWebAddress(address) && size > 0 && sha256.size() == 32;
}
