#include "platform/posix/PosixPlatform.h"

#include "VarnVersion.h"
#include "core/KeyValues.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

using namespace Qt::StringLiterals;

std::unique_ptr<Platform> createSystemPlatform()
{
    return std::make_unique<PosixPlatform>(QDir::homePath());
}

PosixPlatform::PosixPlatform(QString home)
    : m_home(std::move(home))
{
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

QString PosixPlatform::clientLibraryName() const
{
    return u"client.so"_s;
}

QString PosixPlatform::updaterVersion() const
{
    return QStringLiteral(VARN_VERSION_TEXT);
}

QString PosixPlatform::readRegistryString(RegistryRoot root, const QString &subKey,
                                          const QString &valueName) const
{
    // Steam for Linux keeps its registry in a KeyValues file; the Flatpak build of Steam keeps
    // it inside its sandbox.
    Q_ASSERT(root == RegistryRoot::CurrentUser);
    for (const QString &candidate : {u"/.steam/registry.vdf"_s,
                                     u"/.var/app/com.valvesoftware.Steam/.steam/registry.vdf"_s}) {
        QFile file(m_home + candidate);
        if (!QFileInfo(file).isFile())
            continue;
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList path{u"Registry"_s, u"HKCU"_s};
        path += subKey.split(u'\\', Qt::SkipEmptyParts);
        path += valueName;
        return KeyValues::lookup(QString::fromUtf8(file.readAll()), path);
    }
    return {};
}

QByteArray PosixPlatform::toEightBit(const QString &text) const
{
    return text.toUtf8();
}

void PosixPlatform::openUrl(const QString &url)
{
    QDesktopServices::openUrl(QUrl(url));
}
