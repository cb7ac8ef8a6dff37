// The window's start, its settings file, and "Launch Game".

#include "mainunit/MainUnit.h"

#include "core/GameFolders.h"
#include "core/SteamGameId.h"
#include "core/TextFile.h"
#include "platform/Platform.h"
#include "ui_MainForm.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

void TMainForm::FormCreate()
{
    setWindowTitle(u"VarnUpdater v"_s + GetUpdaterVersion());
    const QChar separator = m_platform.pathSeparator();
    AppFolder = GetAppDataFolder() + separator + u"Varn"_s + separator;
    SettingsFile = AppFolder + u"Varn.cfg"_s;
    UpdateUrl = m_configuredUpdateUrl;
    InstalledVersion.clear();
    Busy = false;
    LoadSettings();
}

QString TMainForm::GetUpdaterVersion() const
{
    return m_platform.updaterVersion();
}

QByteArray TMainForm::WideToNarrow(const QString &text) const
{
    return m_platform.toEightBit(text);
}

QString TMainForm::GetAppDataFolder() const
{
    return m_platform.appDataFolder();
}

void TMainForm::SetControlsEnabled(bool enable)
{
    for (QWidget *control : std::initializer_list<QWidget *>{
             ui->CheckUpdateBut, ui->GaemBut, ui->QelPathEdit, ui->GetFoldBut, ui->ChangeFoldBut})
        control->setEnabled(enable);
}

void TMainForm::LoadSettings()
{
    if (!QFileInfo(AppFolder).isDir())
        QDir().mkdir(AppFolder);

    if (QFileInfo(SettingsFile).isFile()) {
        // Every "Path" line is applied in turn, so the last one wins.
        for (const QString &path : TextFile::valuesNamed(TextFile::load(SettingsFile), u"Path"_s))
            ui->QelPathEdit->setText(path);
    } else {
        DetectGameFolder();
    }
    ReadInstalledVersion();
}

void TMainForm::FormCloseQuery()
{
    TextFile::save(SettingsFile,
                   TextFile::splitLines(u"[Settings]\nPath="_s + ui->QelPathEdit->text()));
}

void TMainForm::GaemButClick()
{
    m_platform.openUrl(u"steam://rungameid/"_s
                       + QString::number(SteamGameId::forSourceMod(GameFolders::modFolderName)));
    close();
}
