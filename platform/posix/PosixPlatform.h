#pragma once

#include "platform/Platform.h"

class PosixPlatform : public Platform
{
public:
    QString appDataFolder() const override;
    QChar pathSeparator() const override;
    QString updaterVersion() const override;
    void openUrl(const QString &url) override;
};
