#pragma once

#include "platform/Platform.h"

class WindowsPlatform : public Platform
{
public:
    QString appDataFolder() const override;
    QChar pathSeparator() const override;
    QString updaterVersion() const override;
    void openUrl(const QString &url) override;
};
