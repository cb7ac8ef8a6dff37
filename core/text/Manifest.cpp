/*
 * Turns manifest lines into component records, an expiry date, a tree release and a mirror list,
 * and turns such values back into lines. Keys are built from a prefix and a component name, and
 * the same constants serve reading and writing, so both sides agree on the spelling. read() tries
 * the three basic keys first and hands the other lines to readCheck(). Bad sizes and hashes are
 * stored as -1 or an empty array, the same marks that make the line writers leave a key out.
 * Addresses of trees, piece lists and mirrors all pass through isWebAddress().
 */
#include "core/text/Manifest.h"

#include "core/text/Sha256Hex.h"
#include "core/text/TextFile.h"

#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Manifest {

namespace {

// The three keys every component has, each a prefix followed by the component's name.
struct Field
{
    QString prefix;
    QString ComponentUpdate::*field;
};
// The order here is also the order in which write() groups its lines: all versions, then all
// types, then all files.
const std::array<Field, 3> fields{{{u"Version"_s, &ComponentUpdate::Version},
                                   {u"Type"_s, &ComponentUpdate::Type},
                                   {u"File"_s, &ComponentUpdate::File}}};

using ComponentNames = std::array<QString, 4>;
// Indexed by Component, so the names must stay in the order of that enum.
const ComponentNames componentNames{u"Base"_s, u"Patch"_s, u"Fix"_s, u"Updater"_s};
const QString linuxUpdaterName = u"UpdaterLinux"_s;
const QString sizePrefix = u"Size"_s;
const QString sha256Prefix = u"SHA256"_s;
const QString piecesPrefix = u"Pieces"_s;

ComponentNames namesFor(UpdaterKeys updaterKeys)
{
    ComponentNames names = componentNames;
    // Only the name in the Updater slot changes, so the Linux keys fill the same record and the
    // Windows updater's keys match nothing.
    if (updaterKeys == UpdaterKeys::Linux)
        names[Updater] = linuxUpdaterName;
    return names;
}

// The component a key such as "SizePatch" names after `prefix`.
std::optional<Component> componentAfter(const QString &prefix, const QString &name,
                                        const ComponentNames &names)
{
    if (!name.startsWith(prefix))
        return std::nullopt;
    // The whole rest of the key must be a component's name. "SizePiecesPatch" leaves "PiecesPatch"
    // after the prefix "Size", which is no name, so the key falls through to the test for the
    // longer prefix.
    const auto found = std::find(names.begin(), names.end(), QStringView(name).sliced(prefix.size()));
    if (found == names.end())
        return std::nullopt;
    return Component(found - names.begin());
}

std::optional<QByteArray> sha256(const QString &value)
{
    // A character beyond Latin-1 becomes '?', no hex digit either.
    return Sha256Hex::parse(value.toLatin1());
}

// Reads a SizeX, SHA256X or piece list line into its record; any other line is ignored.
void readCheck(const TextFile::NameValue &pair, ComponentUpdates &updates, const ComponentNames &names)
{
    if (const std::optional<Component> component = componentAfter(sizePrefix, pair.name, names)) {
        ComponentUpdate &update = updates[*component];
        const std::optional<qint64> size = TextFile::decimalValue(pair.value);
        update.Size = size.value_or(-1);
        // Once set, the mark stays for this read: a good line after a bad one replaces the size
        // but does not clear it.
        update.ChecksMalformed |= !size;
    } else if (const std::optional<Component> component = componentAfter(sha256Prefix, pair.name, names)) {
        ComponentUpdate &update = updates[*component];
        const std::optional<QByteArray> hash = sha256(pair.value);
        update.SHA256 = hash.value_or(QByteArray());
        update.ChecksMalformed |= !hash;
    } else if (const std::optional<Component> component = componentAfter(piecesPrefix, pair.name, names)) {
        updates[*component].Pieces.address = pair.value;
    } else if (const std::optional<Component> component =
                   componentAfter(sizePrefix + piecesPrefix, pair.name, names)) {
        // A bad value becomes -1, which makes known() false; ChecksMalformed is left alone.
        updates[*component].Pieces.size = TextFile::decimalValue(pair.value).value_or(-1);
    } else if (const std::optional<Component> component =
                   componentAfter(sha256Prefix + piecesPrefix, pair.name, names)) {
        updates[*component].Pieces.sha256 = sha256(pair.value).value_or(QByteArray());
    }
}

// A component's check lines of each kind, for what is known of them.
QStringList sizeLines(const ComponentUpdate &update, const QString &name)
{
    if (update.Size < 0)
        return {};
    return {sizePrefix + name + u'=' + QString::number(update.Size)};
}

QStringList hashLines(const ComponentUpdate &update, const QString &name)
{
    // SHA-256 has 32 bytes, so an empty array, the mark for an unknown hash, gives no line.
    if (update.SHA256.size() != 32)
        return {};
    return {sha256Prefix + name + u'=' + QString::fromLatin1(update.SHA256.toHex())};
}

QStringList pieceLines(const ComponentUpdate &update, const QString &name)
{
    const PieceListRef &pieces = update.Pieces;
    // The three lines are written together or not at all, since a reader needs all of them for
    // known() to hold.
    if (!pieces.known())
        return {};
    return {piecesPrefix + name + u'=' + pieces.address,
            sizePrefix + piecesPrefix + name + u'=' + QString::number(pieces.size),
            sha256Prefix + piecesPrefix + name + u'=' + QString::fromLatin1(pieces.sha256.toHex())};
}

} // namespace

QString read(const QStringList &lines, ComponentUpdates &updates, UpdaterKeys updaterKeys)
{
    const ComponentNames names = namesFor(updaterKeys);
    // Version, Type and File are not reset, so a key absent from these lines keeps the value the
    // caller passed in.
    for (ComponentUpdate &update : updates) {
        update.Size = -1;
        update.SHA256.clear();
        update.Pieces = {};
        update.ChecksMalformed = false;
    }
    QString changelog;
    for (const QString &line : lines) {
        const TextFile::NameValue pair = TextFile::splitNameValue(line);
        if (pair.name == u"Changes"_s) {
            // Two lines with the values a and b give "a", CR LF, "b", CR LF, so the text also ends
            // with a line break.
            changelog += pair.value + u"\r\n"_s;
            continue;
        }
        const auto named = [&](const Field &field) {
            if (const std::optional<Component> component = componentAfter(field.prefix, pair.name, names)) {
                updates[*component].*(field.field) = pair.value;
                return true;
            }
            return false;
        };
        // none_of stops at the first field that takes the line, so readCheck() sees only lines
        // that no basic key matched.
        if (std::none_of(fields.begin(), fields.end(), named))
            readCheck(pair, updates, names);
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
    // The length is tested first, which keeps the slices below within the string. The two
    // separators are not looked at here: "2030/01/02" passes this test and is turned down by the
    // date format.
    const bool exactForm = value.size() == 10 && TextFile::decimalValue(value.first(4))
                           && TextFile::decimalValue(value.sliced(5, 2))
                           && TextFile::decimalValue(value.sliced(8, 2));
    // An invalid date tells the caller that an Expires line was there but unreadable, unlike the
    // nullopt above.
    return exactForm ? QDate::fromString(value.toString(), u"yyyy-MM-dd"_s) : QDate();
}

QStringList write(const ComponentUpdates &updates, const QStringList &changelog,
                  const QDate &expires)
{
    QStringList lines;
    for (const Field &field : fields) {
        // Three fields for four components give twelve lines, always under the Windows names; the
        // Linux updater's lines come from linuxUpdaterLines().
        for (std::size_t i = 0; i < updates.size(); ++i)
            lines.append(field.prefix + componentNames[i] + u'=' + updates[i].*(field.field));
    }
    // Grouped by kind, not by component: the sizes come first, then the hashes, then the piece
    // lists.
    for (const auto &checkLines : {sizeLines, hashLines, pieceLines}) {
        for (std::size_t i = 0; i < updates.size(); ++i)
            lines += checkLines(updates[i], componentNames[i]);
    }
    if (expires.isValid())
        lines.append(u"Expires="_s + expires.toString(u"yyyy-MM-dd"_s));
    for (const QString &change : changelog)
        lines.append(u"Changes="_s + change);
    return lines;
}

QStringList linuxUpdaterLines(const ComponentUpdate &updater)
{
    QStringList lines;
    for (const Field &field : fields) {
        // Unlike write(), this leaves empty fields out.
        if (!(updater.*(field.field)).isEmpty())
            lines.append(field.prefix + linuxUpdaterName + u'=' + updater.*(field.field));
    }
    for (const auto &checkLines : {sizeLines, hashLines, pieceLines})
        lines += checkLines(updater, linuxUpdaterName);
    return lines;
}

// Only web addresses: the store's chunks are fetched by the network client, which would as
// readily read a local file:// or another scheme.
static bool isWebAddress(const QString &address)
{
    // StrictMode makes a malformed address invalid instead of having QUrl repair it.
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == u"http"_s || url.scheme() == u"https"_s);
}

std::optional<TreeRelease> tree(const QStringList &lines)
{
    // A repeated key takes its last value, and a missing one gives an empty string, which the
    // version and address tests below refuse.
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
    // All or nothing: one missing or malformed key drops the whole tree, so a caller never gets a
    // partly filled release.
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
    // Only the last Mirrors line counts; earlier ones are replaced, not merged.
    const QStringList values = TextFile::valuesNamed(lines, u"Mirrors"_s);
    if (values.isEmpty())
        return {};
    QStringList mirrors;
    for (const QString &entry : values.last().split(u';', Qt::SkipEmptyParts)) {
        QString folder = entry.trimmed();
        // A path appended after a query or fragment would become part of it and not of the path,
        // so such an address cannot serve as a folder. One bad entry is skipped and the rest are
        // kept.
        if (!isWebAddress(folder) || QUrl(folder).hasQuery() || QUrl(folder).hasFragment())
            continue;
        // Files' addresses are made by appending their paths.
        if (!folder.endsWith(u'/'))
            folder += u'/';
        // Compared after the slash is added, so the same folder given with and without it counts
        // once.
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
    // Written without a check: tree() reads the lines back only if both addresses are web
    // addresses and the version is not empty.
    return {u"TreeVersion="_s + tree.version, u"Tree="_s + tree.index,
            u"SizeTree="_s + QString::number(tree.size),
            u"SHA256Tree="_s + QString::fromLatin1(tree.sha256.toHex()), u"Store="_s + tree.store};
}

} // namespace Manifest

bool PieceListRef::known() const
{
    // The defaults, an empty address, -1 and an empty hash, each fail here, so a fresh or cleared
    // record is not known.
    return Manifest::isWebAddress(address) && size > 0 && sha256.size() == 32;
}
