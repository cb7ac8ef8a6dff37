#pragma once

#include "core/archive/SevenZip.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// What a package holds, read from 7-Zip's technical listing (`l -slt`), and whether it may be
// unpacked: every entry a plain file or folder inside varngame, with names Windows can hold.
namespace ArchiveListing {

// One entry as 7-Zip lists it. The listing's words differ by archive type and 7-Zip version:
// 7z and zip give "Attributes" (Windows letters, then a unix mode such as "A -rw-r--r--",
// "A_ -rw-r--r--" from p7zip 16.02), tar gives "Mode" ("lrwxrwxrwx"), "Folder", "Symbolic Link"
// and "Hard Link"; older versions name any link target "Link".
struct Entry
{
    QString path;         // as listed: '/' between names, '\' from 7-Zip for Windows
    qint64 size = 0;
    bool folderFlag = false;  // "Folder = +"
    QString attributes;   // "Attributes", or tar's "Mode"
    QString symbolicLink; // the target, empty for none
    QString hardLink;     // the file it shares its data with, empty for none
    QString link;         // an older 7-Zip's target of either kind of link, empty for none
};

// The command that lists `package` with every property of every entry, in UTF-8 on any system:
// l -slt -sccUTF-8 <package>.
ProcessCommand command(const QString &package);

// The entries of a listing printed by `command` (or with -ba, which leaves out the banner and
// the archive's own properties). Nothing when the text is no such listing: an entry without a
// path, a line that is no property, or a property given twice (a name with a line break in it).
std::optional<QList<Entry>> parse(const QString &listing);

enum class Problem {
    None,
    Unreadable,      // the text is no listing
    Empty,           // no entries at all
    NoName,          // an entry with an empty path
    NetworkPath,     // \\server\share or //server/share
    AbsolutePath,    // starts with / or \ .
    DrivePath,       // C:...
    Colon,           // a colon further on: a drive or an NTFS stream on Windows
    ParentStep,      // a ".." step, or a name of dots and blanks that Windows reads as one
    OutsideGameFolder,
    SymbolicLink,
    HardLink,
    OtherLink,       // a Windows reparse point, or an older 7-Zip's "Link"
    SpecialFile,     // a device, fifo, socket or any other type that is no file or folder
    TooLarge,        // the entries' sizes add up to more than a qint64 holds
    NotForWindows,   // a name Windows cannot hold (WindowsName), refused on every system alike
};

struct Verdict
{
    Problem problem = Problem::None;
    QString entry;           // the first refused entry's path, as listed
    QString message;         // one sentence for the user; empty when the package is accepted
    qint64 unpackedSize = 0; // the sum of the entries' sizes (when accepted)
    // The accepted package's files by path ('/' between names, as they land where it is
    // unpacked) and their sizes: what unpacking must have put there.
    QHash<QString, qint64> files;

    bool accepted() const { return problem == Problem::None; }
};

// The verdict on a package's entries; the first bad entry is named.
Verdict check(const QList<Entry> &entries);

// parse() then check(); Problem::Unreadable when the text is no listing.
Verdict checkListing(const QString &listing);

} // namespace ArchiveListing
