#include "mainunit/Dialogs.h"

#include "core/ErrorBoxText.h"

#include <QCoreApplication>
#include <QQueue>

namespace {

struct Recorder
{
    bool recording = false;
    QQueue<QMessageBox::StandardButton> answers;
    QList<Dialogs::Box> shown;
};

Recorder &recorder()
{
    static Recorder instance;
    return instance;
}

} // namespace

QMessageBox::StandardButton Dialogs::show(const Box &box, QWidget *parent)
{
    Recorder &r = recorder();
    if (r.recording) {
        r.shown.append(box);
        return r.answers.isEmpty() ? QMessageBox::NoButton : r.answers.dequeue();
    }
    QMessageBox messageBox(box.icon, box.caption, box.text, box.buttons, parent);
    return static_cast<QMessageBox::StandardButton>(messageBox.exec());
}

void Dialogs::showError(const QString &message)
{
    show({ErrorBoxText::title(QCoreApplication::applicationFilePath()),
          ErrorBoxText::message(message), QMessageBox::Critical, QMessageBox::Ok});
}

void Dialogs::setRecording(bool on)
{
    recorder() = Recorder{on, {}, {}};
}

void Dialogs::queueAnswer(QMessageBox::StandardButton answer)
{
    recorder().answers.enqueue(answer);
}

QList<Dialogs::Box> Dialogs::takeRecorded()
{
    return std::exchange(recorder().shown, {});
}
