// The game folder and the installed version of the modification.

#include "mainunit/MainUnit.h"

#include "core/GameFolders.h"
#include "core/TextFile.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

QString TMainForm::ReadRegistryString(Platform::RegistryRoot root, const QString &subKey,
                                      const QString &valueName) const
{
    return m_platform.readRegistryString(root, subKey, valueName);
}

void TMainForm::QelPathEditChange()
{
    GamePath = ui->QelPathEdit->text();
}

void TMainForm::GetFoldButClick()
{
    DetectGameFolder();
}

void TMainForm::ChangeFoldButClick()
{
    if (const std::optional<QString> folder = Dialogs::pickFolder(this))
        ui->QelPathEdit->setText(*folder);
}

void TMainForm::DetectGameFolder()
{
    const QString steamPath = ReadRegistryString(Platform::RegistryRoot::CurrentUser,
                                                 u"Software\\Valve\\Steam"_s, u"SteamPath"_s);
    if (steamPath.isEmpty())
        return;
    // Set directly too: a box that already shows the folder runs no change handler.
    GamePath = GameFolders::sourcemodsFolder(steamPath, m_platform.pathSeparator());
    ui->QelPathEdit->setText(GamePath);
}

void TMainForm::ReadInstalledVersion()
{
    const QChar separator = m_platform.pathSeparator();
    const QString modFolder = GamePath + separator + GameFolders::modFolderName + separator;
    const QString versionFile = modFolder + u"version.txt"_s;
    const QString gameFile = modFolder + u"bin"_s + separator + m_platform.clientLibraryName();

    if (QFileInfo(versionFile).isFile()) {
        const QStringList versions = TextFile::valuesNamed(TextFile::load(versionFile), u"version"_s);
        if (!versions.isEmpty())
            InstalledVersion = versions.last();
        if (InstalledVersion.isEmpty())
            return;
    } else if (QFileInfo(gameFile).isFile()) {
        TextFile::save(versionFile, {u"version=1.0.0"_s});
        InstalledVersion = u"1.0.0"_s;
    } else {
        return;
    }
    ui->CurVersLabel->setText(u"Current Varn version is "_s + InstalledVersion);
    ui->CurVersLabel->adjustSize();
}
