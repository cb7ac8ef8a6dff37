#pragma once

#include "core/net/LineSpeed.h"
#include "engine/UpdateEngine.h"
#include "platform/Platform.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>

namespace Ui {
class TMainForm;
}

class QCheckBox;
class QLabel;
class QPushButton;

// The updater's one window: its controls and the handlers of every flow. The flows themselves
// run in the update engine; the handlers call it and paint what it reports. They live in one
// source file per subsystem: Shell.cpp (start, settings, "Launch Game"), LocalInstall.cpp (game
// folder, installed version), UpdateCheck.cpp, Installation.cpp and Verification.cpp.
class TMainForm : public QWidget
{
    Q_OBJECT

public:
    using Update = ComponentUpdate;

    // `updateUrl` is where the update manifest is fetched.
    TMainForm(Platform &platform, QString updateUrl, QWidget *parent = nullptr);
    ~TMainForm() override;

    // Enables or disables the controls that must not be used while an update installs.
    void SetControlsEnabled(bool enable);

    const QString &appFolder() const { return AppFolder; }
    const QString &settingsFile() const { return SettingsFile; }
    const QString &updateUrl() const { return UpdateUrl; }
    const QString &gamePath() const { return m_engine.gamePath(); }
    const QString &installedVersion() const { return m_engine.installedVersion(); }
    bool busy() const { return Busy; }
    const ComponentUpdates &updates() const { return m_engine.updates(); }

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

    // UpdateCheck.cpp
    void CheckUpdateButClick();

    // Installation.cpp
    void BaseUpdateClick();
    void PatchUpdateClick();
    void FixUpdateClick();
    InstallReport InstallUpdate(TMainForm::Update record);
    void IdHTTPWorkBegin(qint64 announcedSize);
    void IdHTTPWork(qint64 received);
    void IdHTTPWorkEnd();

    // Verification.cpp
    void VerifyFilesButClick();

private:
    // The controls of the Base, Patch and Fix rows.
    struct ComponentRow
    {
        QString name; // "Base", "Patch", "Fix"
        QLabel *version;
        QCheckBox *check;
        QPushButton *button;
        QLabel *status;
    };
    std::array<ComponentRow, 3> componentRows() const;
    // Shows the caption on the row's button and names the button for screen readers after what
    // a click does and to which component ("Update Patch", "Cancel Patch update").
    void setRowCaption(Component component, const QString &caption);

    // Sets the information memo and the hidden status label to the same text.
    void ShowStatus(const QString &text);

    // UpdateCheck.cpp
    bool confirmUpdaterUpdate(const QString &version);
    void showRows(const CheckReport &report);

    // Installation.cpp
    void UpdateButtonClick(Component component);
    void showStepProgress(int done, int total);
    void ReplaceUpdater();

    void setUpControls();
    template <typename Sender, typename Signal>
    void bind(Sender *sender, Signal signal, void (TMainForm::*handler)());

    std::unique_ptr<Ui::TMainForm> ui;
    Platform &m_platform;
    UpdateEngine m_engine;
    const QString m_configuredUpdateUrl;
    bool m_checkRunning = false;
    int m_progressShift = 0; // bits dropped so that the bar's range fits an int
    LineSpeed m_transferSpeed;

    QString UpdateUrl;
    QString AppFolder;
    QString SettingsFile;
    bool Busy = false;
};
