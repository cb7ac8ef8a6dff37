/*
 * Turns failures from error codes, Qt file objects or bare texts into one exception type and words
 * the sentences about them. Each factory settles the kind, by code where there is one and else by
 * text, and ends in the constructor, which composes the exception's full sentence. The other
 * sentences are put together on request from the stored action, path and system text. Paths pass
 * through shownPath() in all of them, so a change there shows everywhere.
 */
#include "core/fs/FileFailure.h"

#include "core/fs/SystemText.h"

#include <QDir>
#include <QFileDevice>

using namespace Qt::StringLiterals;

namespace {

// Both point to string literals, so copies stay valid for the whole run; they are read as Latin-1.
struct Words
{
    const char *verb;       // "Cannot <verb> file ..."
    const char *participle; // "... cannot be <participle>: ..."
};

Words wordsOf(FileFailure::Action action)
{
    switch (action) {
    case FileFailure::Action::Open:
        return {"open", "opened"};
    case FileFailure::Action::Read:
        return {"read", "read"};
    case FileFailure::Action::ReadBack:
        return {"read back", "read back"};
    case FileFailure::Action::Create:
        return {"create", "created"};
    case FileFailure::Action::Write:
        return {"write", "written"};
    case FileFailure::Action::WriteToDisk:
        return {"write to disk", "written to disk"};
    case FileFailure::Action::Copy:
        return {"copy", "copied"};
    case FileFailure::Action::Move:
        return {"move", "moved"};
    case FileFailure::Action::Remove:
        return {"remove", "removed"};
    case FileFailure::Action::Empty:
        return {"empty", "emptied"};
    case FileFailure::Action::Replace:
        return {"replace", "replaced"};
    case FileFailure::Action::Restore:
        return {"restore", "restored"};
    }
    // Reached only by a value outside the cases above, so that a sentence can still be formed.
    return {"use", "used"};
}

// The kind a system text names. Qt's file classes keep only the text of what the system said, so
// the kind is found by the texts of the errors that have one, on either system.
FileFailure::Kind kindOfText(const QString &text)
{
    using Kind = FileFailure::Kind;
    const struct
    {
        std::errc error;
        Kind kind;
    } known[] = {{std::errc::no_such_file_or_directory, Kind::NotFound},
                 {std::errc::permission_denied, Kind::NoPermission},
                 {std::errc::operation_not_permitted, Kind::NoPermission},
                 {std::errc::no_space_on_device, Kind::NoSpace},
                 {std::errc::read_only_file_system, Kind::ReadOnly}};
    for (const auto &[error, kind] : known) {
        // The same error can be worded in two ways: by the library's generic category, through
        // systemText(), and by Qt for the bare number. The whole text has to match, so a text with
        // anything added to it ends as Other.
        if (text == systemText(std::make_error_code(error)) || text == qt_error_string(int(error)))
            return kind;
    }
#ifdef Q_OS_WIN
    // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT,
    // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
    const struct
    {
        int error;
        Kind kind;
    } windows[] = {{2, Kind::NotFound}, {3, Kind::NotFound},  {5, Kind::NoPermission},
                   {19, Kind::ReadOnly}, {39, Kind::NoSpace}, {112, Kind::NoSpace}};
    for (const auto &[error, kind] : windows) {
        if (text == qt_error_string(error))
            return kind;
    }
#endif
    return Kind::Other;
}

// A path as sentences show it, and its length where only a part of it is shown.
struct ShownPath
{
    QString text;
    QString length; // " (5000 bytes)", or empty
};

ShownPath shownPath(const QString &path)
{
    constexpr qsizetype head = 100;
    constexpr qsizetype tail = 40;
    const QString native = QDir::toNativeSeparators(path);
    // Up to 143 characters (100 + 40 + 3 for the dots) the path is shown whole, since cutting
    // would not make it shorter. A path of 5000 ASCII characters becomes its first 100, "...", its
    // last 40 and " (5000 bytes)".
    if (native.size() <= head + tail + 3)
        return {native, {}};
    // The cut counts UTF-16 units but the length is in UTF-8 bytes, so the two differ for names
    // beyond ASCII.
    return {native.first(head) + u"..."_s + native.last(tail),
            u" (%1 bytes)"_s.arg(path.toUtf8().size())};
}

// The reason as a sentence of its own: the system's texts begin with a capital, not all of ours.
QString capitalized(QString text)
{
    // An empty text has no first character to change.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// Comparing with std::errc goes through the library's mapping of codes to conditions, so one test
// covers errno values and the Windows codes it maps.
FileFailure::Kind kindOfError(const std::error_code &error)
{
    using Kind = FileFailure::Kind;
    if (error == std::errc::no_such_file_or_directory)
        return Kind::NotFound;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return Kind::NoPermission;
    if (error == std::errc::no_space_on_device)
        return Kind::NoSpace;
    if (error == std::errc::read_only_file_system)
        return Kind::ReadOnly;
    // A Windows code that the library maps to no condition: its text still tells.
    return kindOfText(systemText(error));
}

} // namespace

// The base class is initialized before the members, so the sentence is composed while `path` and
// `systemText` still hold their values; the moves come after. All three texts go into one arg()
// call, which leaves a "%1" inside a path as it is.
FileFailure::FileFailure(Kind kind, Action action, QString path, QString systemText)
    : Exception(u"Cannot %1 file %2. %3"_s.arg(QLatin1StringView(wordsOf(action).verb), quoted(path),
                                                  capitalized(systemText)))
    , m_kind(kind)
    , m_action(action)
    , m_path(std::move(path))
    , m_systemText(std::move(systemText))
{
}

// Gives the sentence up to the reason, which the callers add: "could not" with Action::Write makes
// "<path> could not be written".
QString FileFailure::phrase(const char *modal) const
{
    return u"%1 %2 be %3"_s.arg(shown(m_path), QLatin1StringView(modal),
                                QLatin1StringView(wordsOf(m_action).participle));
}

QString FileFailure::clause() const
{
    return phrase("cannot") + u": "_s + m_systemText;
}

QString FileFailure::pastClause() const
{
    return phrase("could not") + u": "_s + m_systemText;
}

QString FileFailure::pastClauseAside() const
{
    return phrase("could not") + u" ("_s + m_systemText + u')';
}

QString FileFailure::located() const
{
    return shown(m_path) + u": "_s + m_systemText;
}

QString FileFailure::terse() const
{
    // The reason follows a colon here, so it keeps its own first letter, unlike in the
    // constructor's sentence.
    return u"Cannot %1 %2: %3"_s.arg(QLatin1StringView(wordsOf(m_action).verb), quoted(m_path), m_systemText);
}

FileFailure FileFailure::retold(Action action, const QString &path) const
{
    // Kind and reason carry over, so decisions by kind stay the same; the constructor words the
    // exception's sentence anew for the new step.
    return {m_kind, action, path, m_systemText};
}

FileFailure FileFailure::of(Action action, const QString &path, const std::error_code &error)
{
    // Without the leading `::` the name would find the member systemText(), which takes no
    // argument.
    return {kindOfError(error), action, path, ::systemText(error)};
}

FileFailure FileFailure::of(Action action, const QFileDevice &file, const QString &path)
{
    // Only the text is taken from `file`, so call this before another operation on it changes its
    // error; the kind is then found from that text.
    return ofText(action, path.isEmpty() ? file.fileName() : path, file.errorString());
}

FileFailure FileFailure::ofText(Action action, const QString &path, const QString &systemText)
{
    return {kindOfText(systemText), action, path, systemText};
}

FileFailure FileFailure::damaged(Action action, const QString &path, const QString &what)
{
    // No system error stands behind this, so the kind is set directly and `what` takes the place
    // of the system's text in every sentence.
    return {Kind::Damaged, action, path, what};
}

QString FileFailure::shown(const QString &path)
{
    const ShownPath parts = shownPath(path);
    return parts.text + parts.length;
}

QString FileFailure::quoted(const QString &path)
{
    const ShownPath parts = shownPath(path);
    // The length stays outside the quotes, so that it is not read as part of the name.
    return u'"' + parts.text + u'"' + parts.length;
}
