#include "cli/Console.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace {

std::function<void()> interruptHandler;

BOOL WINAPI forwardControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // Called on a thread of the system's: the handler runs on the main thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { interruptHandler(); },
                              Qt::QueuedConnection);
    return TRUE;
}

} // namespace

namespace Console {

void attach()
{
    // A windowed program has no console of its own: write to the one it was started from.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
}

bool outputIsTerminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

void onInterrupt(std::function<void()> handler)
{
    interruptHandler = std::move(handler);
    SetConsoleCtrlHandler(forwardControl, TRUE);
}

} // namespace Console
