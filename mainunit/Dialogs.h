#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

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

    // The standard error box for an error that escaped a handler: the message with the
    // full-stop rule, the error icon, OK, and the program's title as caption.
    static void showError(const QString &message);

    // Tests: record boxes and answer them from the queue instead of showing them. A box
    // without a queued answer is answered as if it had been closed (NoButton).
    static void setRecording(bool on);
    static void queueAnswer(QMessageBox::StandardButton answer);
    static QList<Box> takeRecorded();
};
