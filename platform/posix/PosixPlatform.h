#pragma once

#include "platform/Platform.h"

class PosixPlatform : public Platform
{
public:
    // `home` is the user's home folder, where Steam is looked for. `programFolder`
    // is the updater's own folder, where the portable download keeps its 7-Zip.
    explicit PosixPlatform(QString home, QString programFolder = {});

    QString appDataFolder() const override;
    QChar pathSeparator() const override;
    QString clientLibraryName() const override;
    QString updaterVersion() const override;
    Manifest::UpdaterKeys updaterKeys() const override;
    ProgramImage::Format programFormat() const override;
    SteamLocations::Found findSteam() const override;
    QString sevenZipProgram() const override;
    std::optional<int> runAndWait(const QString &program, const ProcessCommand &command,
                                  bool show) override;
    ProgramEnd runAndRead(const QString &program, const ProcessCommand &command,
                                  const std::function<void(QByteArrayView)> &output) override;
    ProgramEnd unpack(const QString &program, const QString &package,
                              const QString &destination,
                              const std::function<void(int percent)> &progress) override;
    void startUpdaterReplacement(const QString &newFile, const QString &executable, qint64 processId,
                                 bool restart) override;
    QByteArray toEightBit(const QString &text) const override;
    void openUrl(const QString &url) override;
    FilesInUse filesInUse(const QString &folder) const override;

private:
    QString m_home;
    QString m_programFolder;
};
