#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

#include <optional>

class QWidget;

// Every modal box of the program goes through here, so tests can answer boxes in advance
// and read what would have been shown instead of blocking on a modal loop.
class Dialogs
{
public:
    struct Box
    {
        QString caption;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    };

    // Shows the box modally and returns the button pressed.
    static QMessageBox::StandardButton show(const Box &box, QWidget *parent = nullptr);

    // The program's title, the caption of its error boxes ("Varnupdater").
    static QString applicationTitle();

    // The standard error box for an error that escaped a handler: the message with the
    // full-stop rule, the error icon, OK, and the program's title as caption.
    static void showError(const QString &message);

    // The system's folder picker with its own defaults; the chosen folder with the system's
    // separators, or nothing when the user cancels.
    static std::optional<QString> pickFolder(QWidget *parent);

    // Tests: record boxes and answer them from the queues instead of showing them. A box
    // without a queued answer is answered as if it had been closed (NoButton), a folder picker
    // as if cancelled.
    static void setRecording(bool on);
    static void queueAnswer(QMessageBox::StandardButton answer);
    static void queueFolder(std::optional<QString> folder);
    static QList<Box> takeRecorded();
};
