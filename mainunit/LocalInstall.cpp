// The game folder and the installed version of the modification.

#include "mainunit/MainUnit.h"

#include "ui_MainForm.h"

void TMainForm::QelPathEditChange()
{
    GamePath = ui->QelPathEdit->text();
}

void TMainForm::DetectGameFolder()
{
}

void TMainForm::ReadInstalledVersion()
{
}
