// "Check Update": the engine's check, the updater's own update, and the component rows.

#include "mainunit/MainUnit.h"

#include "core/text/SizeText.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QCheckBox>
#include <QScopedValueRollback>

using namespace Qt::StringLiterals;

namespace {

const QString lineBreak = u"\r\n"_s;

} // namespace

void TMainForm::CheckUpdateButClick()
{
    // The window stays live during the transfers; a second click waits for this check.
    if (m_checkRunning)
        return;
    const QScopedValueRollback running(m_checkRunning, true);

    ReadInstalledVersion();
    const CheckReport report = m_engine.check();
    if (!report.manifestRead) {
        ShowStatus(report.error);
        // A refused manifest is said in its one sentence.
        if (!report.refused) {
            ui->UpdateInfoMemo->appendPlainText(u"Error getting update info"_s);
            ui->UpdateInfoLabel->setText(u"Error getting update info"_s);
        }
        return;
    }

    QString updaterRefused;
    if (report.updater == CheckReport::UpdaterUpdate::Offered
        && confirmUpdaterUpdate(m_engine.updates()[Updater].Version)) {
        Busy = true;
        const InstallReport installed = InstallUpdate(m_engine.updates()[Updater]);
        // Back here, the new updater did not take over: the buttons must work again.
        Busy = false;
        if (installed.result == InstallReport::Result::Refused)
            updaterRefused = installed.detail;
    }
    showRows(report);
    // Why the new updater was not installed stays in view below the rows' outcome.
    if (!updaterRefused.isEmpty())
        ui->UpdateInfoMemo->appendPlainText(updaterRefused);
}

void TMainForm::showRows(const CheckReport &report)
{
    const ComponentUpdates &updates = m_engine.updates();
    const std::array<ComponentRow, 3> rows = componentRows();
    ui->VersionLabel->setText(m_engine.installedVersion());
    for (const Component component : {Base, Patch, Fix}) {
        rows[component].version->setText(updates[component].Version);
        rows[component].status->clear();
    }
    const QString latest = updates[Fix].Version;

    const UpdateDecision &decision = report.decision;
    for (const Component component : {Base, Patch, Fix}) {
        rows[component].check->setChecked(decision.checked[component]);
        rows[component].button->setEnabled(decision.enabled[component]);
        setRowCaption(component, decision.captions[component]);
    }
    if (decision.offered) {
        const Update &offered = updates[*decision.offered];
        if (offered.Type == u"Auto"_s && offered.SizeMB >= 0)
            rows[*decision.offered].status->setText(SizeText::megabytes(offered.SizeMB) + u"MB"_s);
        const QString changes = u"Changelog:"_s + lineBreak + report.changelog;
        ui->UpdateInfoMemo->setPlainText(u"Latest Varn version is "_s + latest + lineBreak + changes
                                         + lineBreak
                                         + u"Press \"Update\" button to install an update!"_s);
        ui->UpdateInfoLabel->setText(u"Varn update "_s + latest + lineBreak + changes);
    } else {
        ShowStatus(u"You are currently using latest version of Varn"_s);
    }
    // A newer updater that cannot be installed from here is named below the outcome.
    if (report.updater == CheckReport::UpdaterUpdate::NotReplaceable)
        ui->UpdateInfoMemo->appendPlainText(report.updaterNote);
}

bool TMainForm::confirmUpdaterUpdate(const QString &version)
{
    return Dialogs::show({u"Update found"_s,
                          u"New version of Varn Updater has found: (version "_s + version
                              + u")\nUpdate now?"_s,
                          QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
                         this)
           == QMessageBox::Yes;
}
