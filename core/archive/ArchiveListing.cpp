#include "core/archive/ArchiveListing.h"

#include "core/text/GamePath.h"
#include "core/text/WindowsName.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringTokenizer>
#include <QVarLengthArray>

#include <algorithm>
#include <string_view>

using namespace Qt::StringLiterals;

namespace ArchiveListing {

namespace {

// 7-Zip prints this line between the archive's own properties and its entries.
const QString entriesStart = u"----------"_s;

// A unix mode as 7-Zip writes it: the type ('-', 'd', 'l', 'c', 'b', 'p', 's', or '0' and other
// marks for unusual types), then the nine permission letters. Checked by hand rather than by a
// regular expression: it runs for every entry of packages of thousands.
bool isUnixMode(QStringView word)
{
    static constexpr std::u16string_view allowed[] = {u"r-", u"w-", u"xsS-", u"r-", u"w-",
                                                      u"xsS-", u"r-", u"w-", u"xtT-"};
    if (word.size() != 10 || word.front().isSpace())
        return false;
    for (qsizetype i = 1; i < 10; ++i) {
        if (allowed[i - 1].find(word[i].unicode()) == std::u16string_view::npos)
            return false;
    }
    return true;
}

bool isHexNumber(QStringView word)
{
    return word.size() == 8 && std::all_of(word.begin(), word.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
           });
}

// The parts of an attribute text: Windows letters ("DA", "A_", "....A"), the high bits in hex,
// a unix mode.
struct Attributes
{
    QStringView windowsLetters;
    QChar unixType;

    explicit Attributes(QStringView text)
    {
        qsizetype i = 0;
        for (const QStringView word : QStringTokenizer(text, u' ', Qt::SkipEmptyParts)) {
            if (isUnixMode(word))
                unixType = word.front();
            else if (i == 0 && !isHexNumber(word))
                windowsLetters = word;
            ++i;
        }
    }
};

enum class Kind { File, Folder, SymbolicLink, HardLink, OtherLink, Special };

Kind kindOf(const Entry &entry)
{
    const Attributes attributes(entry.attributes);
    // The letters are case-sensitive: 'D' a directory, 'd' a device, 'L' a reparse point.
    if (!entry.symbolicLink.isEmpty() || attributes.unixType == u'l')
        return Kind::SymbolicLink;
    if (!entry.hardLink.isEmpty())
        return Kind::HardLink;
    if (!entry.link.isEmpty() || attributes.windowsLetters.contains(u'L'))
        return Kind::OtherLink;
    // A unix type other than a file's or a folder's is special whatever the letters say.
    const bool fileType = attributes.unixType.isNull() || attributes.unixType == u'-' || attributes.unixType == u'0';
    if (attributes.windowsLetters.contains(u'd') || (!fileType && attributes.unixType != u'd'))
        return Kind::Special;
    if (attributes.unixType == u'd' || entry.folderFlag || attributes.windowsLetters.contains(u'D'))
        return Kind::Folder;
    return Kind::File;
}

Problem pathProblem(const QString &path, bool isFolder)
{
    switch (GamePath::problem(path, isFolder, GamePath::Steps::Normalised)) {
    case GamePath::Problem::None:
        return Problem::None;
    case GamePath::Problem::NoName:
        return Problem::NoName;
    case GamePath::Problem::NetworkPath:
        return Problem::NetworkPath;
    case GamePath::Problem::AbsolutePath:
        return Problem::AbsolutePath;
    case GamePath::Problem::DrivePath:
        return Problem::DrivePath;
    case GamePath::Problem::Colon:
        return Problem::Colon;
    case GamePath::Problem::ParentStep:
    case GamePath::Problem::OddStep: // not given with Steps::Normalised
        return Problem::ParentStep;
    case GamePath::Problem::OutsideGameFolder:
        return Problem::OutsideGameFolder;
    }
    return Problem::OutsideGameFolder;
}

Problem kindProblem(Kind kind)
{
    switch (kind) {
    case Kind::File:
    case Kind::Folder:
        return Problem::None;
    case Kind::SymbolicLink:
        return Problem::SymbolicLink;
    case Kind::HardLink:
        return Problem::HardLink;
    case Kind::OtherLink:
        return Problem::OtherLink;
    case Kind::Special:
        return Problem::SpecialFile;
    }
    return Problem::SpecialFile;
}

// `reason`: what WindowsName says of the entry.
QString messageFor(Problem problem, const QString &entry, const QString &reason)
{
    switch (problem) {
    case Problem::None:
        return {};
    case Problem::Unreadable:
        return u"7-Zip's listing of the package could not be read."_s;
    case Problem::Empty:
        return u"The package holds no files."_s;
    case Problem::NoName:
        return u"The package holds an entry without a name."_s;
    case Problem::NetworkPath:
        return u"The package holds an entry with a network path: %1"_s.arg(entry);
    case Problem::AbsolutePath:
        return u"The package holds an entry with an absolute path: %1"_s.arg(entry);
    case Problem::DrivePath:
        return u"The package holds an entry with a drive name: %1"_s.arg(entry);
    case Problem::Colon:
        return u"The package holds an entry with a colon in its name: %1"_s.arg(entry);
    case Problem::ParentStep:
        return u"The package holds an entry that climbs out of its folder: %1"_s.arg(entry);
    case Problem::OutsideGameFolder:
        return u"The package holds an entry outside varngame: %1"_s.arg(entry);
    case Problem::SymbolicLink:
        return u"The package holds a symbolic link: %1"_s.arg(entry);
    case Problem::HardLink:
        return u"The package holds a hard link: %1"_s.arg(entry);
    case Problem::OtherLink:
        return u"The package holds a link: %1"_s.arg(entry);
    case Problem::SpecialFile:
        return u"The package holds a device or another special file: %1"_s.arg(entry);
    case Problem::TooLarge:
        return u"The package declares more data than any disk can hold."_s;
    case Problem::NotForWindows:
        return u"The package holds an entry Windows cannot hold: %1 (%2)"_s.arg(entry, reason);
    }
    return {};
}

Verdict refusal(Problem problem, const QString &entry = {}, const QString &reason = {})
{
    Verdict verdict;
    verdict.problem = problem;
    verdict.entry = entry;
    verdict.message = messageFor(problem, entry, reason);
    return verdict;
}

// One "Name = value" line; the value may be empty ("CRC = " or "CRC =").
std::optional<std::pair<QStringView, QStringView>> property(QStringView line)
{
    const qsizetype equals = line.indexOf(u" = ");
    if (equals > 0)
        return std::pair{line.left(equals), line.sliced(equals + 3)};
    if (line.endsWith(u" =") && line.size() > 2)
        return std::pair{line.chopped(2), QStringView()};
    return std::nullopt;
}

std::optional<Entry> entryFrom(const QList<QStringView> &lines)
{
    if (!lines.front().startsWith(u"Path = ") && lines.front() != u"Path =")
        return std::nullopt;
    Entry entry;
    // An entry has a dozen properties: a hash set per entry would cost more than it saves.
    QVarLengthArray<QStringView, 24> seen;
    for (const QStringView line : lines) {
        const auto nameAndValue = property(line);
        if (!nameAndValue)
            return std::nullopt;
        const auto &[name, value] = *nameAndValue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return std::nullopt;
        seen.append(name);
        if (name == u"Path") {
            entry.path = value.toString();
        } else if (name == u"Size") {
            bool ok = true;
            entry.size = value.isEmpty() ? 0 : value.toLongLong(&ok);
            if (!ok || entry.size < 0)
                return std::nullopt;
        } else if (name == u"Folder") {
            entry.folderFlag = value == u"+";
        } else if (name == u"Attributes" || name == u"Mode") {
            entry.attributes = value.toString();
        } else if (name == u"Symbolic Link") {
            entry.symbolicLink = value.toString();
        } else if (name == u"Hard Link") {
            entry.hardLink = value.toString();
        } else if (name == u"Link") {
            entry.link = value.toString();
        }
    }
    return entry;
}

} // namespace

ProcessCommand command(const QString &package)
{
    return {{u"l"_s, u"-slt"_s, u"-sccUTF-8"_s, package},
            u"l -slt -sccUTF-8 \""_s + package + u'"'};
}

// 7-Zip ends a listing with counters ("Warnings: 1") when opening the package warned, as it does
// for a 7z package whose name ends in ".exe".
bool isClosingCount(const QList<QStringView> &block)
{
    static const QRegularExpression count(u"^(Warnings|Errors): \\d+$"_s);
    return std::all_of(block.begin(), block.end(),
                       [](QStringView line) { return count.match(line).hasMatch(); });
}

std::optional<QList<Entry>> parse(const QString &listing)
{
    const QString text = QString(listing).remove(u'\r');
    QList<QStringView> lines;
    for (const QStringView line : QStringTokenizer(text, u'\n'))
        lines.append(line);
    const qsizetype start = lines.indexOf(QStringView(entriesStart));
    if (start >= 0)
        lines.remove(0, start + 1);

    QList<Entry> entries;
    QList<QStringView> block;
    lines.append(QStringView()); // ends the last block
    for (const QStringView line : std::as_const(lines)) {
        if (!line.isEmpty()) {
            block.append(line);
            continue;
        }
        if (block.isEmpty())
            continue;
        // Every entry's block starts with its path: only another block can be the counters.
        if (!entries.isEmpty() && !block.front().startsWith(u"Path ") && isClosingCount(block)) {
            block.clear();
            continue;
        }
        const std::optional<Entry> entry = entryFrom(block);
        if (!entry)
            return std::nullopt;
        entries.append(*entry);
        block.clear();
    }
    return entries;
}

Verdict check(const QList<Entry> &entries)
{
    if (entries.isEmpty())
        return refusal(Problem::Empty);
    qint64 size = 0;
    QHash<QString, qint64> files;
    for (const Entry &entry : entries) {
        const Kind kind = kindOf(entry);
        Problem problem = pathProblem(entry.path, kind == Kind::Folder);
        if (problem == Problem::None)
            problem = kindProblem(kind);
        if (problem != Problem::None)
            return refusal(problem, entry.path);
        if (const QString reason = ::WindowsName::problem(entry.path); !reason.isEmpty())
            return refusal(Problem::NotForWindows, entry.path, reason);
        // A sum that wrapped round would pass the free space check on any disk.
        if (qAddOverflow(size, entry.size, &size))
            return refusal(Problem::TooLarge);
        if (kind == Kind::File)
            files.insert(QDir::cleanPath(QString(entry.path).replace(u'\\', u'/')), entry.size);
    }
    Verdict verdict;
    verdict.unpackedSize = size;
    verdict.files = std::move(files);
    return verdict;
}

Verdict checkListing(const QString &listing)
{
    const std::optional<QList<Entry>> entries = parse(listing);
    return entries ? check(*entries) : refusal(Problem::Unreadable);
}

} // namespace ArchiveListing
