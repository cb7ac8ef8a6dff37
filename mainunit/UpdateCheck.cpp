// "Check Update": the manifest, the package sizes, the updater's own update, and the component
// rows.

#include "mainunit/MainUnit.h"

#include "core/SizeText.h"
#include "core/TextFile.h"
#include "core/UpdateDecision.h"
#include "core/VersionOrder.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QBuffer>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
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

    const QString manifestCopy = AppFolder + u"Update.cfg"_s;
    try {
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        IdHTTP.Get(UpdateUrl, body);
        TextFile::saveBytes(manifestCopy, body.data());
    } catch (const HttpConnectionClosed &error) {
        ShowStatus(error.message());
    } catch (const HttpError &error) {
        ShowStatus(u"Error: "_s + error.message() + lineBreak + u"Cannot check the update."_s);
    }
    // A copy left by a check that ended early is read when this download failed.
    if (!QFileInfo(manifestCopy).isFile()) {
        ui->UpdateInfoMemo->appendPlainText(u"Error getting update info"_s);
        ui->UpdateInfoLabel->setText(u"Error getting update info"_s);
        return;
    }

    const QString changelog = Manifest::read(TextFile::load(manifestCopy), Updates);

    Updates[Base].SizeMB = 0;
    for (const Component component : {Patch, Fix, Updater}) {
        IdHTTP.Head(Updates[component].File);
        const qint64 length = IdHTTP.ContentLength();
        // Without an announced length the size stays unknown, and no size is shown for it.
        Updates[component].SizeMB = length < 0 ? -1.0f : float(double(length) / 1048576.0);
    }

    if (VersionOrder::isBelow(WideToNarrow(GetUpdaterVersion()),
                              WideToNarrow(Updates[Updater].Version))
        && confirmUpdaterUpdate(Updates[Updater].Version)) {
        Busy = true;
        InstallUpdate(Updates[Updater]);
        // Back here, the new updater did not take over: the buttons must work again.
        Busy = false;
    }

    const std::array<ComponentRow, 3> rows = componentRows();
    ui->VersionLabel->setText(InstalledVersion);
    for (const Component component : {Base, Patch, Fix}) {
        rows[component].version->setText(Updates[component].Version);
        rows[component].status->clear();
    }
    const QString latest = Updates[Fix].Version;

    const UpdateDecision decision = UpdateDecision::decide(InstalledVersion, Updates);
    for (const Component component : {Base, Patch, Fix}) {
        rows[component].check->setChecked(decision.checked[component]);
        rows[component].button->setEnabled(decision.enabled[component]);
        Updates[component].ButtonCaption = decision.captions[component];
    }
    if (decision.offered) {
        const Update &offered = Updates[*decision.offered];
        if (offered.Type == u"Auto"_s && offered.SizeMB >= 0)
            rows[*decision.offered].status->setText(SizeText::megabytes(offered.SizeMB) + u"MB"_s);
    }
    for (const Component component : {Base, Patch, Fix})
        rows[component].button->setText(Updates[component].ButtonCaption);

    if (decision.offered) {
        const QString changes = u"Changelog:"_s + lineBreak + changelog;
        ui->UpdateInfoMemo->setPlainText(u"Latest Varn version is "_s + latest + lineBreak + changes
                                         + lineBreak
                                         + u"Press \"Update\" button to install an update!"_s);
        ui->UpdateInfoLabel->setText(u"Varn update "_s + latest + lineBreak + changes);
    } else {
        ShowStatus(u"You are currently using latest version of Varn"_s);
    }

    QFile::remove(manifestCopy);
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
