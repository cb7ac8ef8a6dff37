#pragma once

#include "core/store/StoreTrees.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// Keeping a store to what players can still ask of it: the chunks, packs, update packs and tree
// indexes that one of the trees of the newest versions names. Whatever none of them names goes,
// but only after a grace period, so that a player who read the manifest before a release still
// finds what it names. A store keeps, in `marksFile`, the day each such file was first found
// named by none: the grace counts from there.
namespace StorePruning {

inline const QString marksFile = QStringLiteral("unnamed-since.txt");

// A file of the store, by its path relative to the store ('/' between names).
struct StoreFile
{
    QString path;
    qint64 size = 0;
    bool operator==(const StoreFile &) const = default;
};

struct Plan
{
    QStringList keptVersions;    // newest first
    QStringList droppedVersions; // the other trees' versions, newest first
    QList<StoreFile> remove;     // named by no kept tree for the whole grace period; indexes last
    QList<StoreFile> waiting;    // named by no kept tree, within their grace period
    QDate nextRemoval;           // when the first of `waiting` may go; invalid when none waits
    QMap<QString, QDate> marks;  // the marks to keep: every file of `waiting` and `remove`
};

// The plan for a store holding `files` (chunks, packs and indexes) and `trees`, keeping every
// tree of the `keepVersions` newest versions (compared as the updater compares them) and
// removing what they do not name once `graceDays` have passed since `marks` say it was first
// found unnamed; a file without a mark is marked `today`.
Plan plan(const QList<StoreFile> &files, const QList<StoreTrees::Published> &trees,
          const QMap<QString, QDate> &marks, const QDate &today, int keepVersions, int graceDays);

// The marks file: a line "YYYY-MM-DD path" each. Lines that do not read so are skipped, and
// their files are marked again: later, never sooner.
QMap<QString, QDate> readMarks(QByteArrayView text);
QByteArray writeMarks(const QMap<QString, QDate> &marks);

// The store's chunks, packs and indexes, with their sizes; other files are not the store's to
// remove and are left out.
QList<StoreFile> listFiles(const QString &store);

// Carries out `plan` on `store`: writes the marks, then removes the files in their order, and
// the chunk folders left empty. Stopped at any point (after `steps` of them, for tests; -1: all),
// a later prune finishes it. Returns whether it did every step. Throws FileFailure.
bool carryOut(const QString &store, const Plan &plan, int steps = -1);

} // namespace StorePruning
