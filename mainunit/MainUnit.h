#pragma once

#include "platform/Platform.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class TMainForm;
}

// The updater's one window: its controls, its state, and the handlers of every flow. The
// handlers live in one source file per subsystem (Shell.cpp, LocalInstall.cpp).
class TMainForm : public QWidget
{
    Q_OBJECT

public:
    explicit TMainForm(Platform &platform, QWidget *parent = nullptr);
    ~TMainForm() override;

    // Enables or disables the controls that must not be used while an update installs.
    void SetControlsEnabled(bool enable);

    const QString &appFolder() const { return AppFolder; }
    const QString &settingsFile() const { return SettingsFile; }
    const QString &updateUrl() const { return UpdateUrl; }
    const QString &gamePath() const { return GamePath; }
    const QString &installedVersion() const { return InstalledVersion; }
    bool busy() const { return Busy; }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    // Handlers and the steps they share; slots so that tests can run a step on its own.

    // Shell.cpp
    void FormCreate();
    void FormCloseQuery();
    void GaemButClick();
    QString GetAppDataFolder() const;
    QString GetUpdaterVersion() const;
    void LoadSettings();

    // LocalInstall.cpp
    void QelPathEditChange();
    void GetFoldButClick();
    void ChangeFoldButClick();
    void DetectGameFolder();
    void ReadInstalledVersion();

private:
    void setUpControls();
    template <typename Sender, typename Signal>
    void bind(Sender *sender, Signal signal, void (TMainForm::*handler)());

    QString ReadRegistryString(Platform::RegistryRoot root, const QString &subKey,
                               const QString &valueName) const;

    std::unique_ptr<Ui::TMainForm> ui;
    Platform &m_platform;

    QString UpdateUrl;
    QString AppFolder;
    QString SettingsFile;
    QString GamePath;
    QString InstalledVersion;
    bool Busy = false;
};
