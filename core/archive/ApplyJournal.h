#pragma once

#include "core/fs/FileFailure.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

// The journal of a staged apply (see StagedApply): what an apply changes, on the disk before the
// first change, so that an apply that fails, or recovery after a kill, can put every file back.
//
// The format (UTF-8 lines, paths relative to the sourcemods folder with '/' and percent-encoded):
//   varn-apply-journal 1
//   folder varngame/maps           a folder apply creates, parents first
//   file varngame/bin/client.so    an entry to move, in the order of moving: a file, or a
//   file varngame/sound            folder the game lacks, moved whole
//   file varngame/version.txt
//   remove varngame/bin/old.so     a file to remove, before the last file moves
//   content varngame/bin/client.so 5120 9f86d0...
//                                  a staged file's size in bytes and SHA-256 (hex; may be
//                                  left out): what recovery expects at its place in the game
//   end                            the journal is complete
// The header stays at 1 with remove and content lines: an updater from before them refuses the
// unknown line and keeps the journal, so it never misreads one, and still reads a journal
// without them (recovery then checks that the files are there, not what they hold).
// Recovery acts on nothing but plain paths under varngame (GamePath, as written): a journal that
// names anything else, or a path with a control character, is refused whole.
namespace ApplyJournal {

// A staged file as recovery expects to find it in the game.
struct Content
{
    QString file;
    qint64 size = 0;
    QByteArray sha256; // empty where not known
};

struct Plan
{
    QStringList folders;
    QStringList files;
    QStringList removals;
    QList<Content> contents;
};

struct Journal
{
    Plan plan;
    bool complete = false; // its end was written
};

// The journal, or why it cannot be acted on, as the end of a sentence ("could not be read").
using Reading = std::variant<Journal, QString>;

QByteArray write(const Plan &plan);
// Pure over bytes.
Reading parse(QByteArrayView text);

// Writes the journal `file` whole or not at all, and puts it and its folder's entry on the disk.
std::optional<FileFailure> save(const QString &file, const Plan &plan);
Reading read(const QString &file);
// Removes the journal; its folder's entry is synced, but a removal that does not reach the disk
// only makes the next start settle the update again, checking the files: no harm, so not told.
std::optional<FileFailure> remove(const QString &file);

} // namespace ApplyJournal
