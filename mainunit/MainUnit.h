#pragma once

#include "core/HttpClient.h"
#include "core/Manifest.h"
#include "platform/Platform.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

namespace Ui {
class TMainForm;
}

class QCheckBox;
class QLabel;
class QPushButton;

// The updater's one window: its controls, its state, and the handlers of every flow. The
// handlers live in one source file per subsystem: Shell.cpp (start, settings, "Launch Game"),
// LocalInstall.cpp (game folder, installed version), UpdateCheck.cpp and Installation.cpp.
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
    const QString &gamePath() const { return GamePath; }
    const QString &installedVersion() const { return InstalledVersion; }
    bool busy() const { return Busy; }
    const ComponentUpdates &updates() const { return Updates; }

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
    void InstallUpdate(TMainForm::Update record);
    void IdHTTPWorkBegin(qint64 announcedSize);
    void IdHTTPWork(qint64 received);
    void IdHTTPWorkEnd();

private:
    // The controls of the Base, Patch and Fix rows.
    struct ComponentRow
    {
        QLabel *version;
        QCheckBox *check;
        QPushButton *button;
        QLabel *status;
    };
    std::array<ComponentRow, 3> componentRows() const;

    // Sets the information memo and the hidden status label to the same text.
    void ShowStatus(const QString &text);
    QByteArray WideToNarrow(const QString &text) const;

    // UpdateCheck.cpp
    bool confirmUpdaterUpdate(const QString &version);

    // Installation.cpp
    void UpdateButtonClick(Component component);
    void InstallManually(const Update &record);
    void InstallPackage(const Update &record);
    void ReplaceUpdater(const Update &record);
    void SetTransferTimeouts();
    void TransferFile(const QString &url, const QString &target);
    QString GetExePath() const;
    QString FindSevenZip() const;
    bool ExtractArchive(const QString &package, const QString &sevenZip);
    std::optional<int> RunAndWait(const QString &program, const ProcessCommand &command, bool show);

    void setUpControls();
    template <typename Sender, typename Signal>
    void bind(Sender *sender, Signal signal, void (TMainForm::*handler)());

    QString ReadRegistryString(Platform::RegistryRoot root, const QString &subKey,
                               const QString &valueName) const;

    std::unique_ptr<Ui::TMainForm> ui;
    Platform &m_platform;
    const QString m_configuredUpdateUrl;
    bool m_checkRunning = false;
    bool m_transferCancellable = false; // a package or updater transfer, which Cancel may cut
    int m_progressShift = 0;            // bits dropped so that the bar's range fits an int

    HttpClient IdHTTP;
    ComponentUpdates Updates;
    QString UpdateUrl;
    QString AppFolder;
    QString SettingsFile;
    QString GamePath;
    QString InstalledVersion;
    bool Busy = false;
};
