#include "platform/windows/WindowsPlatform.h"

#include "platform/windows/win32/Win32.h"

#include <QCoreApplication>

#include <windows.h>

using namespace Qt::StringLiterals;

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

QString WindowsPlatform::clientLibraryName() const
{
    return u"client.dll"_s;
}

QString WindowsPlatform::updaterVersion() const
{
    const QString exe = QCoreApplication::applicationFilePath();
    return QString::fromStdWString(win32::productVersion(exe.toStdWString()));
}

QString WindowsPlatform::readRegistryString(RegistryRoot root, const QString &subKey,
                                            const QString &valueName) const
{
    Q_ASSERT(root == RegistryRoot::CurrentUser);
    return QString::fromStdWString(
        win32::readRegistryString(HKEY_CURRENT_USER, subKey.toStdWString(), valueName.toStdWString()));
}

QByteArray WindowsPlatform::toEightBit(const QString &text) const
{
    return QByteArray::fromStdString(win32::wideToNarrow(text.toStdWString()));
}

void WindowsPlatform::openUrl(const QString &url)
{
    win32::shellOpen(url.toStdWString());
}
