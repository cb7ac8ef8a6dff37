#include "core/game/SourcemodsFolder.h"

#include "core/fs/FileFailure.h"
#include "core/fs/SystemText.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace SourcemodsFolder {

namespace {

// The file that a path goes through as if it were a folder ("/etc/passwd" of "/etc/passwd/x"),
// which the system reports as "not found" too; empty when none.
QString fileOnTheWay(const QString &path)
{
    for (QFileInfo step(QFileInfo(path).absolutePath()); !step.isRoot(); step.setFile(step.absolutePath())) {
        if (step.exists())
            return step.isDir() ? QString() : step.filePath();
    }
    return {};
}

} // namespace

QString problem(const QString &folder, Use use)
{
    const QString named = u"The sourcemods folder "_s + FileFailure::quoted(folder);
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::status(QFileInfo(folder).filesystemFilePath(), error);
    if (status.type() == std::filesystem::file_type::not_found) {
        // The command line reads paths as UTF-8 and puts U+FFFD where a byte is none: that path
        // is not the one the player gave, so its absence says nothing.
        if (folder.contains(QChar::ReplacementCharacter))
            return named + u" is not valid UTF-8 (shown with \uFFFD), and the updater reads paths "
                           u"only as UTF-8: give another path or rename the folder."_s;
        if (const QString file = fileOnTheWay(folder); !file.isEmpty())
            return named + u" cannot be read: %1 (%2 is a file)."_s.arg(
                       systemText(std::make_error_code(std::errc::not_a_directory)), FileFailure::quoted(file));
        return named + u" does not exist."_s;
    }
    if (error)
        return named + u" cannot be read: "_s + QString::fromLocal8Bit(error.message()) + u'.';
    if (status.type() == std::filesystem::file_type::regular)
        return named + u" is a file, not a folder."_s;
    if (status.type() != std::filesystem::file_type::directory)
        return named + u" is not a folder."_s;
    if (QDir(QFileInfo(folder).canonicalFilePath()).isRoot())
        return named + u" is the root of a file system, not Steam's steamapps/sourcemods folder."_s;
    if (use == Use::Write) {
        QTemporaryFile probe(folder + u"/.varn-probe-XXXXXX"_s);
        if (!probe.open())
            return named + u" cannot be written to: "_s + probe.errorString() + u'.';
    }
    return {};
}

} // namespace SourcemodsFolder
