#include "platform/posix/PosixPlatform.h"

#include "VarnVersion.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

std::unique_ptr<Platform> createSystemPlatform()
{
    return std::make_unique<PosixPlatform>();
}

QString PosixPlatform::appDataFolder() const
{
    // $XDG_DATA_HOME, else ~/.local/share; a fresh account may not have it yet.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QDir().mkpath(folder);
    return folder;
}

QChar PosixPlatform::pathSeparator() const
{
    return u'/';
}

QString PosixPlatform::updaterVersion() const
{
    return QStringLiteral(VARN_VERSION_TEXT);
}

void PosixPlatform::openUrl(const QString &url)
{
    QDesktopServices::openUrl(QUrl(url));
}
