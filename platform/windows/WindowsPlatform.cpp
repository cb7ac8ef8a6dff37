#include "platform/windows/WindowsPlatform.h"

#include "platform/windows/win32/Win32.h"

#include <QCoreApplication>

std::unique_ptr<Platform> createSystemPlatform()
{
    return std::make_unique<WindowsPlatform>();
}

QString WindowsPlatform::appDataFolder() const
{
    return QString::fromStdWString(win32::appDataFolder());
}

QChar WindowsPlatform::pathSeparator() const
{
    return u'\\';
}

QString WindowsPlatform::updaterVersion() const
{
    const QString exe = QCoreApplication::applicationFilePath();
    return QString::fromStdWString(win32::productVersion(exe.toStdWString()));
}

void WindowsPlatform::openUrl(const QString &url)
{
    win32::shellOpen(url.toStdWString());
}
