// "Verify Files": the installed files compared with their version's index, and the repair of
// what is damaged or missing.

#include "mainunit/MainUnit.h"

#include "core/text/Counted.h"
#include "mainunit/Dialogs.h"
#include "ui_MainForm.h"

#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

const QString lineBreak = u"\r\n"_s;

QString verifyText(const VerifyReport &report)
{
    QStringList lines;
    if (report.intact()) {
        lines << u"All files of Varn %1 are intact."_s.arg(report.version);
    } else {
        lines << report.problem() + u':';
        for (const QString &path : report.damaged)
            lines << u"Damaged: "_s + path;
        for (const QString &path : report.missing)
            lines << u"Missing: "_s + path;
    }
    if (!report.extra.isEmpty()) {
        lines << QString() << u"Not part of Varn %1, left as they are:"_s.arg(report.version);
        lines << report.extra;
    }
    return lines.join(lineBreak);
}

} // namespace

void TMainForm::VerifyFilesButClick()
{
    QPushButton *button = ui->VerifyFilesBut;
    if (Busy) {
        // A click during a repair cancels it.
        m_engine.cancel();
        return;
    }
    if (m_checkRunning)
        return;
    // The check tells which files the installed version has and where the store is.
    if (!m_engine.tree())
        CheckUpdateButClick();
    Busy = true;
    SetControlsEnabled(false);
    const auto restore = qScopeGuard([&] {
        button->setText(u"Verify Files"_s);
        SetControlsEnabled(true);
        Busy = false;
    });

    const VerifyReport found = m_engine.verify();
    if (!found.compared) {
        ShowStatus(found.error);
        return;
    }
    ShowStatus(verifyText(found));
    if (found.intact())
        return;
    const qsizetype broken = found.damaged.size() + found.missing.size();
    if (Dialogs::show({windowTitle(),
                       found.problem() + u". Repair "_s + found.them()
                           + u" now? Only what is needed is downloaded."_s,
                       QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
                      this)
        != QMessageBox::Yes)
        return;

    button->setText(u"Cancel"_s);
    button->setEnabled(true);
    const InstallReport repaired = m_engine.repair();
    switch (repaired.result) {
    case InstallReport::Result::Installed:
        ShowStatus(u"Repaired %1 of Varn %2."_s.arg(counted(broken, u"file", u"files"), found.version));
        break;
    case InstallReport::Result::Canceled:
        ShowStatus(u"Repair canceled"_s);
        break;
    default:
        ShowStatus(repaired.detail);
        break;
    }
}
