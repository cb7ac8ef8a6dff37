#include "core/fs/Durability.h"

#include "core/fs/SystemText.h"

#include <QDir>

#include <filesystem>

#include <windows.h>

namespace {

QString lastError()
{
    return qt_error_string(int(GetLastError()));
}

} // namespace

namespace Durability {

QString syncData(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + u'/' + entry;
        const std::filesystem::path start(path.toStdU16String());
        std::error_code error;
        if (!std::filesystem::is_directory(start, error)) {
            if (const QString reason = syncFile(path); !reason.isEmpty())
                return reason;
            continue;
        }
        for (std::filesystem::recursive_directory_iterator file(start, error), end; !error && file != end;
             file.increment(error)) {
            if (!file->is_regular_file(error))
                continue;
            if (const QString reason = syncFile(QString::fromStdU16String(file->path().u16string()));
                !reason.isEmpty())
                return reason;
        }
        if (error)
            return systemText(error);
    }
    return {};
}

QString syncFile(const QString &path)
{
    // Writing the file's buffers out takes a handle open for writing.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError();
    const bool flushed = FlushFileBuffers(file);
    const QString reason = flushed ? QString() : lastError();
    CloseHandle(file);
    return reason;
}

QString syncFolder(const QString &)
{
    return {};
}

} // namespace Durability
