// Installing a component: the Update buttons, the progress of a download and its cancel, and
// what the window shows of each way an installation ends.

#include "mainunit/MainUnit.h"

#include "VarnConfig.h"
#include "core/text/SizeText.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

const QString failed = u"Something went wrong :c"_s;

} // namespace

void TMainForm::BaseUpdateClick()
{
    UpdateButtonClick(Base);
}

void TMainForm::PatchUpdateClick()
{
    UpdateButtonClick(Patch);
}

void TMainForm::FixUpdateClick()
{
    UpdateButtonClick(Fix);
}

void TMainForm::UpdateButtonClick(Component component)
{
    QPushButton *button = componentRows()[component].button;
    auto restoreButton = [&] {
        setRowCaption(component, m_engine.updates()[component].ButtonCaption);
        button->setDefault(false);
        Busy = false;
    };
    if (Busy) {
        // A click during an installation cancels it.
        restoreButton();
        m_engine.cancel();
        return;
    }
    // An installation would run inside the check and race its rows: the click waits for it.
    if (m_checkRunning)
        return;
    Busy = true;
    setRowCaption(component, u"Cancel"_s);
    button->setDefault(true);
    // Also when an error ends the installation. The check after an installation may have
    // changed the caption meanwhile.
    const auto restore = qScopeGuard(restoreButton);
    InstallUpdate(m_engine.updates()[component]);
}

InstallReport TMainForm::InstallUpdate(TMainForm::Update record)
{
    SetControlsEnabled(false);
    const auto enableControls = qScopeGuard([this] { SetControlsEnabled(true); });

    using Result = InstallReport::Result;
    const InstallReport report = m_engine.install(record);
    switch (report.result) {
    case Result::ManualPage:
    case Result::ManualPageRefused:
        Dialogs::show({windowTitle(), u"Please download the update and install it manually."_s,
                       QMessageBox::NoIcon, QMessageBox::Ok},
                      this);
        if (report.result == Result::ManualPage)
            m_platform.openUrl(report.detail);
        else
            ShowStatus(failed);
        break;
    case Result::SevenZipMissing:
        Dialogs::show({u"Error"_s, u"Please install 7-Zip to unpack the patches"_s,
                       QMessageBox::Warning, QMessageBox::Ok},
                      this);
        m_platform.openUrl(QStringLiteral(VARN_SEVENZIP_PAGE));
        break;
    case Result::NothingToFetch:
        break;
    case Result::Canceled:
        ShowStatus(u"Download canceled"_s);
        break;
    case Result::Failed:
        ShowStatus(failed);
        break;
    case Result::Refused:
        ShowStatus(report.detail);
        break;
    case Result::FilesInUse:
        ShowStatus(report.detail);
        if (Dialogs::show({windowTitle(), report.detail, QMessageBox::Warning,
                           QMessageBox::Retry | QMessageBox::Cancel},
                          this)
            == QMessageBox::Retry)
            return InstallUpdate(record);
        break;
    case Result::Installed:
    case Result::UnpackFailed:
        ui->CheckUpdateBut->setEnabled(true);
        if (report.result == Result::Installed)
            ShowStatus(u"Update Installed"_s);
        ReadInstalledVersion();
        CheckUpdateButClick();
        // After the check, so that its rows show what is installed and this stays in view.
        if (report.result == Result::UnpackFailed)
            ShowStatus(failed);
        else if (!report.note.isEmpty())
            ui->UpdateInfoMemo->appendPlainText(report.note);
        break;
    case Result::UpdaterDownloaded:
        ReplaceUpdater();
        break;
    }
    return report;
}

void TMainForm::ReplaceUpdater()
{
    Dialogs::show({windowTitle(), u"The program will be reloaded. Press OK to continue."_s,
                   QMessageBox::NoIcon, QMessageBox::Ok},
                  this);
    m_engine.startUpdaterReplacement(true);
    close();
}

void TMainForm::IdHTTPWorkBegin(qint64 announcedSize)
{
    ui->UpdateProgressBar->setVisible(true);
    // Without an announced size the bar runs as a busy indicator; sizes beyond what its int
    // range holds are scaled down.
    m_progressShift = 0;
    while ((announcedSize >> m_progressShift) > std::numeric_limits<int>::max())
        ++m_progressShift;
    ui->UpdateProgressBar->setRange(0, int(announcedSize >> m_progressShift));
    ui->UpdateProgressBar->setValue(0);
    ui->MainStatus->setVisible(true);
    m_transferSpeed = {};
    // Not the last transfer's figure until the first bytes are written.
    IdHTTPWork(0);
}

void TMainForm::IdHTTPWork(qint64 received)
{
    if (ui->UpdateProgressBar->maximum() > 0)
        ui->UpdateProgressBar->setValue(int(received >> m_progressShift));
    // Measured from the first bytes: a resumed download's earlier part is no speed.
    if (received > 0)
        m_transferSpeed.add(received);
    const QString done = SizeText::megabytes(double(received) / 1048576.0);
    const qint64 total = m_engine.transferSize();
    ui->MainStatus->setText(total < 0 ? done + u"MB"_s
                                      : done + u" of "_s
                                            + SizeText::megabytes(double(total) / 1048576.0)
                                            + u"MB"_s);
    // The speed goes in the bar, whose width has room for it.
    const QString speed = m_transferSpeed.text(QLocale());
    ui->UpdateProgressBar->setFormat(speed);
    ui->UpdateProgressBar->setTextVisible(!speed.isEmpty());
}

void TMainForm::showStepProgress(int done, int total)
{
    ui->UpdateProgressBar->setVisible(true);
    ui->UpdateProgressBar->setRange(0, total);
    ui->UpdateProgressBar->setValue(done);
    ui->UpdateProgressBar->setTextVisible(false);
    ui->MainStatus->setVisible(true);
    ui->MainStatus->setText(u"%1%"_s.arg(total > 0 ? done * 100 / total : 0));
}

void TMainForm::IdHTTPWorkEnd()
{
    ui->UpdateProgressBar->setVisible(false);
    ui->MainStatus->setVisible(false);
}
