#pragma once

#include <QApplication>

#include <utility>

// Shows the error that is being handled in the standard error box; call it inside a catch
// block. A program Exception and a standard exception show their message, anything else an
// empty box.
void showCurrentException();

// Runs `handler`; an error that escapes it is shown in the standard error box and the program
// goes on. Returns whether the handler ran to its end.
template <typename Handler>
bool reportErrors(Handler &&handler)
{
    try {
        std::forward<Handler>(handler)();
        return true;
    } catch (...) {
        showCurrentException();
        return false;
    }
}

// The application object: an error that escapes any event handler is reported in the
// standard error box instead of ending the program.
class Application : public QApplication
{
    Q_OBJECT

public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override;
};
