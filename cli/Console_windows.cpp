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

bool isOpen(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE
           && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

namespace Console {

void attach()
{
    // A windowed program has no console of its own: a stream the caller did not redirect (to a
    // file or a pipe) goes to the console the program was started from, if there is one.
    const bool outputRedirected = isOpen(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool errorsRedirected = isOpen(GetStdHandle(STD_ERROR_HANDLE));
    if ((!outputRedirected || !errorsRedirected) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!outputRedirected)
            std::freopen("CONOUT$", "w", stdout);
        if (!errorsRedirected)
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
