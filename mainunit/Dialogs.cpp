/*
 * Shows message boxes and the folder picker, or, while recording is on, answers them from queues
 * without opening a window. Both ways start from one shared Recorder. setRecording replaces it
 * whole, so answers have to be queued after that call, and switching in either direction drops
 * unused answers and unread boxes.
 */
#include "mainunit/Dialogs.h"

#include "core/text/ErrorBoxText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QQueue>

namespace {

struct Recorder
{
    bool recording = false;
    QQueue<QMessageBox::StandardButton> answers;
    QQueue<std::optional<QString>> folders;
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

QString Dialogs::applicationTitle()
{
    return ErrorBoxText::title(QCoreApplication::applicationFilePath());
}

void Dialogs::showError(const QString &message)
{
    show({applicationTitle(),
          ErrorBoxText::message(message), QMessageBox::Critical, QMessageBox::Ok});
}

std::optional<QString> Dialogs::pickFolder(QWidget *parent)
{
    Recorder &r = recorder();
    // A folder pick has its own queue and adds nothing to the recorded boxes.
    if (r.recording)
        return r.folders.isEmpty() ? std::nullopt : r.folders.dequeue();
    const QString folder = QFileDialog::getExistingDirectory(parent);
    if (folder.isEmpty())
        return std::nullopt;
    // Qt returns the folder with forward slashes; on Windows C:/Games becomes C:\Games here.
    return QDir::toNativeSeparators(folder);
}

void Dialogs::setRecording(bool on)
{
    recorder() = Recorder{on, {}, {}, {}};
}

void Dialogs::queueFolder(std::optional<QString> folder)
{
    recorder().folders.enqueue(std::move(folder));
}

void Dialogs::queueAnswer(QMessageBox::StandardButton answer)
{
    recorder().answers.enqueue(answer);
}

QList<Dialogs::Box> Dialogs::takeRecorded()
{
    // Reading empties the list, so a second call returns just the boxes recorded since the first.
    return std::exchange(recorder().shown, {});
}
