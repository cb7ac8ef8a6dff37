#include "core/archive/ApplyJournal.h"

#include "core/fs/Durability.h"
#include "core/text/GamePath.h"
#include "core/text/Sha256Hex.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace ApplyJournal {

namespace {

const QByteArray journalHeader = "varn-apply-journal 1";
const QByteArray journalEnd = "end";
const QByteArray folderLine = "folder ";
const QByteArray fileLine = "file ";
const QByteArray removeLine = "remove ";
const QByteArray contentLine = "content ";

// Why a journal cannot be used, as the end of a sentence.
const QString unreadable = u"could not be read"_s;

QByteArray encoded(const QString &relative)
{
    return QUrl::toPercentEncoding(relative, "/");
}

// A path the journal names, or why the journal is refused for it, as the end of a sentence.
struct JournalPath
{
    QString path;
    QString refused;
};

JournalPath journalPath(const QByteArray &encoded, bool isFolder)
{
    const QString path = QUrl::fromPercentEncoding(encoded);
    // A NUL cuts the path short where the system reads it; no control character is shown, as it
    // would break the line the message is read on.
    const auto control = std::find_if(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 0x20; });
    if (control != path.cend())
        return {{}, u"holds a path with the control character 0x%1"_s.arg(int(control->unicode()), 2, 16, QChar(u'0'))};
    switch (GamePath::problem(path, isFolder, GamePath::Steps::AsWritten)) {
    case GamePath::Problem::None:
        // The rule reads '\' as a separator, as Windows does; so must the moves, or on Linux
        // the path would name a file beside varngame.
        return {QString(path).replace(u'\\', u'/'), {}};
    case GamePath::Problem::OddStep:
        return {{}, u"holds a path with an empty or \".\" step: %1"_s.arg(path)};
    default:
        return {{}, u"holds a path outside the game folder: %1"_s.arg(path)};
    }
}

// The fields of a content line after its word: "path size [sha256]".
struct ContentFields
{
    QByteArray path; // encoded
    qint64 size = 0;
    QByteArray sha256;
};

std::optional<ContentFields> contentFields(QByteArrayView rest)
{
    const QList<QByteArray> fields = rest.toByteArray().split(' ');
    bool sized = false;
    const qint64 size = fields.value(1).toLongLong(&sized);
    // Written in lower case, and only so read back.
    const std::optional<QByteArray> sha256 = fields.size() == 3 ? Sha256Hex::parse(fields[2]) : QByteArray();
    if (fields.size() < 2 || fields.size() > 3 || !sized || size < 0 || !sha256
        || (fields.size() == 3 && sha256->toHex() != fields[2]))
        return std::nullopt;
    return ContentFields{fields[0], size, *sha256};
}

} // namespace

QByteArray write(const Plan &plan)
{
    QByteArray text = journalHeader + '\n';
    for (const QString &folder : plan.folders)
        text += folderLine + encoded(folder) + '\n';
    for (const QString &file : plan.files)
        text += fileLine + encoded(file) + '\n';
    for (const QString &file : plan.removals)
        text += removeLine + encoded(file) + '\n';
    for (const Content &content : plan.contents) {
        text += contentLine + encoded(content.file) + ' ' + QByteArray::number(content.size);
        if (!content.sha256.isEmpty())
            text += ' ' + content.sha256.toHex();
        text += '\n';
    }
    return text + journalEnd + '\n';
}

Reading parse(QByteArrayView text)
{
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    if (lines.isEmpty() || lines.front() != journalHeader)
        return unreadable;
    Journal journal;
    const struct
    {
        const QByteArray &start;
        QStringList &paths;
        bool isFolder;
    } kinds[] = {{folderLine, journal.plan.folders, true},
                 {fileLine, journal.plan.files, false},
                 {removeLine, journal.plan.removals, false}};
    for (qsizetype i = 1; i < lines.size() && !journal.complete; ++i) {
        const QByteArray &line = lines[i];
        const auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                       [&](const auto &k) { return line.startsWith(k.start); });
        if (kind != std::end(kinds)) {
            // Recovery moves whatever the journal names, and cleanUp() deletes what it moved.
            const JournalPath path = journalPath(line.mid(kind->start.size()), kind->isFolder);
            if (!path.refused.isEmpty())
                return path.refused;
            kind->paths.append(path.path);
        } else if (line.startsWith(contentLine)) {
            const std::optional<ContentFields> fields = contentFields(QByteArrayView(line).sliced(contentLine.size()));
            if (!fields)
                return unreadable;
            const JournalPath path = journalPath(fields->path, false);
            if (!path.refused.isEmpty())
                return path.refused;
            journal.plan.contents.append({path.path, fields->size, fields->sha256});
        } else if (line == journalEnd) {
            journal.complete = true;
        } else if (!line.isEmpty() || i != lines.size() - 1) {
            return unreadable;
        }
    }
    return journal;
}

std::optional<FileFailure> save(const QString &file, const Plan &plan)
{
    // QSaveFile writes a temporary file, syncs it to disk and renames it: the journal is either
    // complete or missing.
    QSaveFile journal(file);
    const QByteArray text = write(plan);
    if (!journal.open(QIODevice::WriteOnly) || journal.write(text) != text.size() || !journal.commit())
        return FileFailure::ofText(FileFailure::Action::Write, file, journal.errorString());
    if (const std::optional<FileFailure> unsynced = Durability::syncFolder(QFileInfo(file).path())) {
        QFile::remove(file);
        return unsynced->retold(FileFailure::Action::WriteToDisk, file);
    }
    return std::nullopt;
}

Reading read(const QString &file)
{
    QFile journal(file);
    if (!journal.open(QIODevice::ReadOnly))
        return unreadable;
    return parse(journal.readAll());
}

std::optional<FileFailure> remove(const QString &file)
{
    QFile journal(file);
    if (!journal.remove())
        return FileFailure::of(FileFailure::Action::Remove, journal);
    Durability::syncFolder(QFileInfo(file).path());
    return std::nullopt;
}

} // namespace ApplyJournal
