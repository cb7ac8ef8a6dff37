/*
 * Works out which files of a store the kept versions do not name, and removes those whose grace
 * period is over. listFiles() and readMarks() read what plan() weighs; plan() itself touches no
 * file, and carryOut() writes the new marks before it removes anything. The marks link one prune
 * to the next and are built anew by each plan.
 */
#include "core/store/StorePruning.h"

#include "core/fs/FileFailure.h"
#include "core/store/StoreLayout.h"
#include "core/text/VersionOrder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace StorePruning {

namespace {

// The versions of `trees`, newest first, each once.
QStringList versionsNewestFirst(const QList<StoreTrees::Published> &trees)
{
    QStringList versions;
    for (const StoreTrees::Published &tree : trees) {
        if (!versions.contains(tree.index.version))
            versions.append(tree.index.version);
    }
    // The operands are swapped to put the newest first, which plan() relies on when it cuts the
    // list.
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
        return VersionOrder::isBelow(b, a);
    });
    return versions;
}

// Every file of the store that `tree` needs: its index, its chunks and its packs.
void addNamed(const StoreTrees::Published &tree, QSet<QString> &named)
{
    named.insert(tree.path);
    for (const TreeFile &file : tree.index.files) {
        for (const ChunkRef &chunk : file.chunks)
            named.insert(StoreLayout::chunkPath(chunk.hash));
    }
    for (const QList<ChunkPack> *packs : {&tree.index.packs, &tree.index.updatePacks}) {
        for (const ChunkPack &pack : *packs)
            named.insert(StoreLayout::packPath(pack.hash));
    }
}

bool isIndex(const StoreFile &file)
{
    return file.path.startsWith(StoreLayout::treeFolder() + u'/');
}

} // namespace

Plan plan(const QList<StoreFile> &files, const QList<StoreTrees::Published> &trees,
          const QMap<QString, QDate> &marks, const QDate &today, int keepVersions, int graceDays)
{
    Plan plan;
    const QStringList versions = versionsNewestFirst(trees);
    // With versions 4, 3, 2, 1 and keepVersions 3, the versions 4 to 2 are kept and 1 is dropped;
    // with fewer versions than keepVersions, none is dropped. keepVersions must not be negative.
    plan.keptVersions = versions.first(std::min<qsizetype>(keepVersions, versions.size()));
    plan.droppedVersions = versions.sliced(plan.keptVersions.size());
    QSet<QString> named;
    for (const StoreTrees::Published &tree : trees) {
        if (plan.keptVersions.contains(tree.index.version))
            addNamed(tree, named);
    }
    for (const StoreFile &file : files) {
        // A named file gets no mark, so an old one is forgotten and its grace starts afresh should
        // it lose its name later.
        if (named.contains(file.path))
            continue;
        QDate since = marks.value(file.path);
        // A mark from the future (a clock that was set wrong) counts from today.
        if (!since.isValid() || since > today)
            since = today;
        plan.marks.insert(file.path, since);
        // Marked on 1 March with 14 days of grace, a file waits through 14 March and goes from 15
        // March on. With 0 days it goes on the day it is first found unnamed.
        const QDate due = since.addDays(graceDays);
        if (due <= today) {
            plan.remove.append(file);
        } else {
            plan.waiting.append(file);
            if (!plan.nextRemoval.isValid() || due < plan.nextRemoval)
                plan.nextRemoval = due;
        }
    }
    // An index goes after its files: until then, a later prune still reads what it named.
    std::stable_partition(plan.remove.begin(), plan.remove.end(),
                          [](const StoreFile &file) { return !isIndex(file); });
    return plan;
}

QMap<QString, QDate> readMarks(QByteArrayView text)
{
    QMap<QString, QDate> marks;
    for (const QByteArray &written : text.toByteArray().split('\n')) {
        const QByteArray line = written.trimmed();
        const qsizetype blank = line.indexOf(' ');
        // A date as YYYY-MM-DD takes ten characters, so the first blank stands at index 10; a line
        // without a blank gives -1 and is skipped too. Later blanks belong to the path.
        if (blank != 10)
            continue;
        const QDate date = QDate::fromString(QString::fromLatin1(line.first(blank)), Qt::ISODate);
        const QString path = QString::fromUtf8(line.sliced(blank + 1));
        if (date.isValid() && !path.isEmpty())
            marks.insert(path, date);
    }
    return marks;
}

QByteArray writeMarks(const QMap<QString, QDate> &marks)
{
    QByteArray text;
    for (auto mark = marks.begin(); mark != marks.end(); ++mark)
        text += mark.value().toString(Qt::ISODate).toLatin1() + ' ' + mark.key().toUtf8() + '\n';
    return text;
}

QList<StoreFile> listFiles(const QString &store)
{
    // As StoreLayout names them: a SHA-256 in hex, ".zst".
    static const QRegularExpression layout(
        u"^(chunks/[0-9a-f]{2}/[0-9a-f]{64}|packs/[0-9a-f]{64}|trees/[0-9a-f]{64})\\.zst$"_s);
    QList<StoreFile> files;
    const QDir root(store);
    QDirIterator walk(store, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo file = walk.nextFileInfo();
        const QString path = root.relativeFilePath(file.filePath());
        if (layout.match(path).hasMatch())
            files.append({path, file.size()});
    }
    std::sort(files.begin(), files.end(), [](const StoreFile &a, const StoreFile &b) { return a.path < b.path; });
    return files;
}

bool carryOut(const QString &store, const Plan &plan, int steps)
{
    // Negative means no limit. With steps 2, the marks and one file are done and the third call
    // says no, leaving steps at -1: the caller must return at once, as a further call would run
    // without limit.
    const auto step = [&] { return steps < 0 || steps-- > 0; };
    if (!step())
        return false;
    // The marks go first, so that a prune stopped midway has the days of the files still to remove
    // on disk. Until commit() the earlier marks file stays in place.
    QSaveFile marks(QDir(store).filePath(marksFile));
    if (!marks.open(QIODevice::WriteOnly) || marks.write(writeMarks(plan.marks)) < 0 || !marks.commit())
        throw FileFailure::of(FileFailure::Action::Write, marks);
    for (const StoreFile &file : plan.remove) {
        if (!step())
            return false;
        QFile removed(QDir(store).filePath(file.path));
        // A file that is already gone counts as removed; only one still there is a failure.
        if (!removed.remove() && removed.exists())
            throw FileFailure::of(FileFailure::Action::Remove, removed);
    }
    if (!step())
        return false;
    // Every empty one, also those a prune stopped before this step left.
    const QDir chunks(QDir(store).filePath(u"chunks"_s));
    for (const QString &folder : chunks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        chunks.rmdir(folder); // only where it is empty
    return true;
}

} // namespace StorePruning
