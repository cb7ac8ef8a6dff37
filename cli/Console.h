#pragma once

#include <functional>

// What the headless front end needs of the console it runs in; one implementation per system.
namespace Console {

// Connects the program's standard streams to the console it was started from, where the system
// starts a windowed program without one (Windows).
void attach();

// Whether standard output is a terminal (an updating progress line) or a file or pipe (lines).
bool outputIsTerminal();

// Calls `handler` on the main thread, through its event loop, when the user presses Ctrl+C
// (or the process gets SIGINT or SIGTERM).
void onInterrupt(std::function<void()> handler);

} // namespace Console
