// The game folder and the installed version of the modification.

#include "mainunit/MainUnit.h"

#include "core/game/SteamLocations.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

using namespace Qt::StringLiterals;

// Runs on each change of the box's text, whether typed or set by code, so the engine's path
// follows the box.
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
    // Setting the text reaches the engine through QelPathEditChange; a cancelled pick leaves both
    // the box and the engine's path as they were.
    if (const std::optional<QString> folder = Dialogs::pickFolder(this))
        ui->QelPathEdit->setText(*folder);
}

void TMainForm::DetectGameFolder()
{
    const SteamLocations::Found steam = m_platform.findSteam();
    // With no folder found, the current path stays, and the memo gets its hint only if a search
    // was really made.
    if (steam.sourcemods.isEmpty()) {
        if (steam.searched)
            ui->UpdateInfoMemo->appendPlainText(
                u"Steam was not found: no registry file of Steam names a folder that exists, and "
                u"none of its usual folders (native, Flatpak or Snap) is there. Choose Steam's "
                u"steamapps/sourcemods folder with the \"Change\" button, or type it into the box."_s);
        return;
    }
    // Set directly too: a box that already shows the folder runs no change handler.
    m_engine.setGamePath(steam.sourcemods);
    ui->QelPathEdit->setText(steam.sourcemods);
    if (const QString note = SteamLocations::choiceNote(steam); !note.isEmpty())
        ui->UpdateInfoMemo->appendPlainText(note);
}

void TMainForm::ReadInstalledVersion()
{
    // On false the label keeps the text it had.
    if (!m_engine.readInstalledVersion())
        return;
    ui->CurVersLabel->setText(u"Current Varn version is "_s + m_engine.installedVersion());
    // The label does not grow with its text by itself, so a longer version could be cut off.
    ui->CurVersLabel->adjustSize();
}
