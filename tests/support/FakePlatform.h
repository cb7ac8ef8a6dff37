#pragma once

#include "platform/Platform.h"

#include <QStringList>

// A platform for window tests: folders point into a temporary directory, and what the window
// asks the system to do is recorded instead of done.
class FakePlatform : public Platform
{
public:
    QString dataFolder;
    QString version = QStringLiteral("2.0.0.56");
    QStringList openedUrls;

    QString appDataFolder() const override { return dataFolder; }
    QChar pathSeparator() const override { return u'/'; }
    QString updaterVersion() const override { return version; }
    void openUrl(const QString &url) override { openedUrls.append(url); }
};
