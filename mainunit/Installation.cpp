// Installing a component: the Update buttons, the download with its progress and cancel, 7-Zip,
// the manual way, and the updater's replacement of itself.

#include "mainunit/MainUnit.h"

#include "VarnConfig.h"
#include "core/PackageFile.h"
#include "core/SelfReplacement.h"
#include "core/SizeText.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUrl>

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
        button->setText(Updates[component].ButtonCaption);
        button->setDefault(false);
        Busy = false;
    };
    if (Busy) {
        // A click during an installation cancels it; the transfer stops at its next progress.
        restoreButton();
        return;
    }
    // An installation would run inside the check and race its rows: the click waits for it.
    if (m_checkRunning)
        return;
    Busy = true;
    button->setText(u"Cancel"_s);
    button->setDefault(true);
    // Also when an error ends the installation. The check after an installation may have
    // changed the caption meanwhile.
    const auto restore = qScopeGuard(restoreButton);
    InstallUpdate(Updates[component]);
}

void TMainForm::InstallUpdate(TMainForm::Update record)
{
    SetControlsEnabled(false);
    const auto enableControls = qScopeGuard([this] { SetControlsEnabled(true); });

    if (record.Type == u"Manual"_s)
        InstallManually(record);
    else if (PackageFile::extension(record.File) == u".exe"_s)
        ReplaceUpdater(record);
    else
        InstallPackage(record);
}

void TMainForm::InstallManually(const Update &record)
{
    Dialogs::show({windowTitle(), u"Please download the update and install it manually."_s,
                   QMessageBox::NoIcon, QMessageBox::Ok},
                  this);
    // A web page is what a manual package is; an unauthenticated manifest must not get a local
    // program or another scheme opened.
    const QUrl page(record.File, QUrl::StrictMode);
    if (page.isValid() && !page.host().isEmpty()
        && (page.scheme() == u"http"_s || page.scheme() == u"https"_s))
        m_platform.openUrl(record.File);
    else
        ShowStatus(failed);
}

void TMainForm::ReplaceUpdater(const Update &record)
{
    SetTransferTimeouts();
    if (record.File.isEmpty())
        return;
    const QString target = AppFolder + SelfReplacement::downloadName;
    // A file left by an earlier replacement that failed must not be taken for this download.
    QFile::remove(target);
    TransferFile(record.File, target);
    if (!Busy || !QFileInfo(target).isFile()) {
        QFile::remove(target);
        ShowStatus(failed);
        return;
    }
    Dialogs::show({windowTitle(), u"The program will be reloaded. Press OK to continue."_s,
                   QMessageBox::NoIcon, QMessageBox::Ok},
                  this);
    m_platform.startUpdaterReplacement(target, GetExePath(), QCoreApplication::applicationPid());
    close();
}

QString TMainForm::GetExePath() const
{
    return QCoreApplication::applicationFilePath();
}

void TMainForm::SetTransferTimeouts()
{
    IdHTTP.ConnectTimeout = 1000;
    IdHTTP.ReadTimeout = 100000;
}

void TMainForm::InstallPackage(const Update &record)
{
    const QString sevenZip = FindSevenZip();
    if (sevenZip.isEmpty()) {
        Dialogs::show({u"Error"_s, u"Please install 7-Zip to unpack the patches"_s,
                       QMessageBox::Warning, QMessageBox::Ok},
                      this);
        m_platform.openUrl(QStringLiteral(VARN_SEVENZIP_PAGE));
        return;
    }

    SetTransferTimeouts();
    // Nothing is written for a version or address that would not make a plain file name here.
    const std::optional<QString> package = PackageFile::path(AppFolder, record.Version, record.File);
    // Also when the check after the installation fails: a package can be large.
    const auto removePackage = qScopeGuard([&] {
        if (package)
            QFile::remove(*package);
    });
    if (!record.File.isEmpty()) {
        if (!package) {
            ShowStatus(failed);
            return;
        }
        ShowStatus(u"Downloading Update..."_s);
        TransferFile(record.File, *package);

        if (!Busy) {
            ShowStatus(u"Download canceled"_s);
        } else if (QFileInfo(*package).isFile()) {
            const bool unpacked = ExtractArchive(*package, sevenZip);
            ui->CheckUpdateBut->setEnabled(true);
            if (unpacked)
                ShowStatus(u"Update Installed"_s);
            ReadInstalledVersion();
            CheckUpdateButClick();
            // After the check, so that its rows show what is installed and this stays in view.
            if (!unpacked)
                ShowStatus(failed);
        } else {
            ShowStatus(failed);
        }
    }
}

void TMainForm::TransferFile(const QString &url, const QString &target)
{
    // The body goes to disk as it arrives; the target appears only once it is complete.
    const QString partial = target + u".part"_s;
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly))
        return;
    m_transferCancellable = true;
    const auto done = qScopeGuard([&] { m_transferCancellable = false; });
    try {
        IdHTTP.Get(url, file);
    } catch (const HttpError &) {
        file.remove();
        return;
    }
    if (!file.flush()) {
        file.remove();
        return;
    }
    file.close();
    QFile::remove(target);
    if (!QFile::rename(partial, target))
        QFile::remove(partial);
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
}

void TMainForm::IdHTTPWork(qint64 received)
{
    if (ui->UpdateProgressBar->maximum() > 0)
        ui->UpdateProgressBar->setValue(int(received >> m_progressShift));
    const QString done = SizeText::megabytes(double(received) / 1048576.0);
    const qint64 total = IdHTTP.ContentLength();
    ui->MainStatus->setText(total < 0 ? done + u"MB"_s
                                      : done + u" of "_s
                                            + SizeText::megabytes(double(total) / 1048576.0)
                                            + u"MB"_s);
    // Clicks have been handled while the data arrived; a cancelled one ends the transfer. The
    // check's own manifest download is not cut.
    if (m_transferCancellable && !Busy)
        IdHTTP.Disconnect();
}

void TMainForm::IdHTTPWorkEnd()
{
    ui->UpdateProgressBar->setVisible(false);
    ui->MainStatus->setVisible(false);
}

QString TMainForm::FindSevenZip() const
{
    return m_platform.sevenZipProgram();
}

bool TMainForm::ExtractArchive(const QString &package, const QString &sevenZip)
{
    ShowStatus(u"Installing Update..."_s);
    // 7-Zip ends with 0 only when every file was unpacked; 2 is a fatal error (a damaged
    // archive, a full disk).
    return RunAndWait(sevenZip, SevenZip::extract(package, GamePath), true) == 0;
}

std::optional<int> TMainForm::RunAndWait(const QString &program, const ProcessCommand &command,
                                         bool show)
{
    return m_platform.runAndWait(program, command, show);
}
