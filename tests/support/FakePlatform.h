#pragma once

#include "platform/Platform.h"

#include <QMap>
#include <QStringList>

// A platform for window tests: folders point into a temporary directory, the registry is a
// map, and what the window asks the system to do is recorded instead of done.
class FakePlatform : public Platform
{
public:
    QString dataFolder;
    QString version = QStringLiteral("2.0.0.56");
    QMap<QString, QString> registry; // "Software\Valve\Steam|SteamPath" -> value
    QStringList openedUrls;

    QString appDataFolder() const override { return dataFolder; }
    QChar pathSeparator() const override { return u'/'; }
    QString clientLibraryName() const override { return QStringLiteral("client.so"); }
    QString updaterVersion() const override { return version; }
    QString readRegistryString(RegistryRoot, const QString &subKey,
                               const QString &valueName) const override
    {
        return registry.value(subKey + u'|' + valueName);
    }
    QByteArray toEightBit(const QString &text) const override { return text.toUtf8(); }
    void openUrl(const QString &url) override { openedUrls.append(url); }

    void setSteamPath(const QString &path)
    {
        registry.insert(QStringLiteral("Software\\Valve\\Steam|SteamPath"), path);
    }
};
