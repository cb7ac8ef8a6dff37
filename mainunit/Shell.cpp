// The window's start, its settings file, and "Launch Game".

#include "mainunit/MainUnit.h"

#include "core/game/GameFolders.h"
#include "core/game/SteamGameId.h"
#include "engine/Settings.h"
#include "ui_MainForm.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

// Runs at the end of the constructor, when the signals are bound, so a path that LoadSettings puts
// into the box reaches the engine. AppFolder and SettingsFile have to be set before LoadSettings,
// which uses both.
void TMainForm::FormCreate()
{
    setWindowTitle(u"VarnUpdater v"_s + GetUpdaterVersion());
    AppFolder = UpdateEngine::defaultAppFolder(m_platform);
    SettingsFile = AppFolder + Settings::fileName;
    UpdateUrl = m_configuredUpdateUrl;
    m_engine.setAppFolder(AppFolder);
    m_engine.setUpdateUrl(UpdateUrl);
    Busy = false;
    LoadSettings();
}

QString TMainForm::GetUpdaterVersion() const
{
    return m_platform.updaterVersion();
}

QString TMainForm::GetAppDataFolder() const
{
    return m_platform.appDataFolder();
}

// InstallUpdate turns these off and back on around an installation. The component buttons are left
// out, because a click on one of them is what cancels it.
void TMainForm::SetControlsEnabled(bool enable)
{
    for (QWidget *control : std::initializer_list<QWidget *>{
             ui->CheckUpdateBut, ui->GaemBut, ui->QelPathEdit, ui->GetFoldBut, ui->ChangeFoldBut,
             ui->VerifyFilesBut})
        control->setEnabled(enable);
}

void TMainForm::LoadSettings()
{
    // mkdir creates only the last level, so the parent folder has to exist already.
    if (!QFileInfo(AppFolder).isDir())
        QDir().mkdir(AppFolder);

    // An empty list still counts as remembered: the box keeps its text and no search for Steam is
    // made.
    if (const std::optional<QStringList> paths = Settings::rememberedPaths(SettingsFile)) {
        // Every "Path" line is applied in turn, so the last one wins.
        for (const QString &path : *paths)
            ui->QelPathEdit->setText(path);
    } else {
        DetectGameFolder();
    }
    // An installation stopped in the middle is finished or undone before the version is read.
    const QString recovered = m_engine.recoverInterruptedInstallation();
    if (!recovered.isEmpty())
        ShowStatus(recovered);
    ReadInstalledVersion();
}

void TMainForm::FormCloseQuery()
{
    // An error thrown here is shown by closeEvent, which then closes the window all the same.
    Settings::save(SettingsFile, ui->QelPathEdit->text());
}

void TMainForm::GaemButClick()
{
    m_platform.openUrl(u"steam://rungameid/"_s
                       + QString::number(SteamGameId::forSourceMod(GameFolders::modFolderName)));
    // Closing passes through closeEvent, so launching the game saves the settings too.
    close();
}
