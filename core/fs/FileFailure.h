#pragma once

#include "core/Exception.h"

#include <QString>

#include <system_error>

class QFileDevice;

// Why a file or folder could not be read, written, made or moved: a kind to decide by, the path,
// and the system's own words. Every sentence about a file is made here, and every path in them
// is shown one way.
class FileFailure : public Exception
{
public:
    enum class Kind {
        NotFound,     // the file, or a folder on its way, is not there
        NoPermission, // the system refused it to this user
        NoSpace,      // the disk is full
        ReadOnly,     // the file system is mounted read-only
        Damaged,      // the bytes are not those expected: cut short, or changed
        Other,
    };

    // What was done to the path, which the sentences name.
    enum class Action { Open, Read, ReadBack, Create, Write, WriteToDisk, Copy, Move, Remove, Empty, Replace, Restore };

    FileFailure(Kind kind, Action action, QString path, QString systemText);

    Kind kind() const { return m_kind; }
    Action action() const { return m_action; }
    // As given, '/' or the system's separators.
    const QString &path() const { return m_path; }
    // The system's own words ("No space left on device"), or what was wrong with the bytes.
    const QString &systemText() const { return m_systemText; }

    // The end of a sentence the caller begins, telling a state: "<path> cannot be read: <why>".
    QString clause() const;
    // The same telling an attempt that failed: "<path> could not be written: <why>".
    QString pastClause() const;
    // The same with the reason aside, for a sentence that goes on: "<path> could not be
    // removed (<why>)".
    QString pastClauseAside() const;
    // Where and why, for a sentence that has told what failed: "<path>: <why>".
    QString located() const;
    // The sentence in few words, for a line of its own: "Cannot write \"<path>\": <why>".
    QString terse() const;

    // The same failure told as the step the caller took, `action` on `path`, which the failed
    // call served: a folder's sync that was the saving of a file in it.
    FileFailure retold(Action action, const QString &path) const;

    // A failure the system reported with `error`, as std::filesystem hands it.
    static FileFailure of(Action action, const QString &path, const std::error_code &error);
    // The failure `file` holds after a call that failed; `path` when it is another than the file's.
    static FileFailure of(Action action, const QFileDevice &file, const QString &path = {});
    // The failure of a call that reports only the system's text, such as QSaveFile's commit.
    static FileFailure ofText(Action action, const QString &path, const QString &systemText);
    // Bytes that are not what they should be; `what`: "it has 3 bytes instead of 5".
    static FileFailure damaged(Action action, const QString &path, const QString &what);

    // A path as every sentence shows it: the system's separators, and of a path thousands of
    // characters long its start and end only, its length in bytes after them.
    static QString shown(const QString &path);
    // The same in quotes, the length after the closing quote.
    static QString quoted(const QString &path);

private:
    QString phrase(const char *modal) const;

    Kind m_kind;
    Action m_action;
    QString m_path;
    QString m_systemText;
};
