// The game folder and the installed version of the modification.

#include "mainunit/MainUnit.h"

#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

using namespace Qt::StringLiterals;

void TMainForm::QelPathEditChange()
{
    m_engine.setGamePath(ui->QelPathEdit->text());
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
    const QString sourcemods = m_engine.detectSourcemodsFolder();
    if (sourcemods.isEmpty())
        return;
    // Set directly too: a box that already shows the folder runs no change handler.
    m_engine.setGamePath(sourcemods);
    ui->QelPathEdit->setText(sourcemods);
}

void TMainForm::ReadInstalledVersion()
{
    if (!m_engine.readInstalledVersion())
        return;
    ui->CurVersLabel->setText(u"Current Varn version is "_s + m_engine.installedVersion());
    ui->CurVersLabel->adjustSize();
}
