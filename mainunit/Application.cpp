/*
 * Turns errors thrown while an event is delivered into error boxes: notify runs the delivery
 * through reportErrors, whose catch block has showCurrentException rethrow the error to sort it by
 * type.
 */
#include "mainunit/Application.h"

#include "core/Exception.h"
#include "mainunit/Dialogs.h"

void showCurrentException()
{
    try {
        throw;
    } catch (const Exception &error) {
        Dialogs::showError(error.message());
    } catch (const std::exception &error) {
        Dialogs::showError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        Dialogs::showError(QString());
    }
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    // Stays false when delivery throws, so the event then counts as not handled.
    bool handled = false;
    reportErrors([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}
