#pragma once

// Plain Win32 services of the updater, without Qt, so that they cross-compile with mingw-w64
// and their tests run under Wine.

#include <string>
#include <vector>

struct HKEY__;
using HKEY = HKEY__ *;

namespace win32 {

// The text of a REG_SZ value, cut at its first NUL; empty when the key or value is missing, has
// another type, or cannot be read. The text comes back as the UTF-16 it is stored as, so a path
// with characters outside the ANSI code page still names the same folder.
std::wstring readRegistryString(HKEY root, const std::wstring &subKey,
                                const std::wstring &valueName);

// The text in the system's ANSI code page (CP_ACP); characters it lacks become its best-fit
// substitute or default character.
std::string wideToNarrow(const std::wstring &text);

// The user's roaming application data folder (created by the system if missing), without a
// trailing backslash; empty when the system cannot supply it.
std::wstring appDataFolder();

// The product version of an executable's version resource as four decimal numbers joined by
// full stops ("2.0.0.56"); empty when the file has no readable version information.
std::wstring productVersion(const std::wstring &file);

// Starts a program through the shell with the parameter text as its command line; the handle
// of its process, or nullptr when it could not be started.
void *startProgram(const std::wstring &program, const std::wstring &parameters, bool show);

// Waits up to `milliseconds` for the process; true once it has ended, with its exit code.
bool waitForProgram(void *process, unsigned milliseconds, unsigned long *exitCode);

void closeProgram(void *process);

// Runs the replacement command (ReplacementCommand.h) with the interpreter named by COMSPEC,
// hidden, and returns at once. False, with nothing started, when COMSPEC is not set or the
// interpreter cannot be started. The command line stays UTF-16, so paths outside the ANSI code
// page name the right files.
bool startUpdaterReplacement(const std::wstring &newFile, const std::wstring &executable,
                             bool restart = true);

// Opens a URL or document with its default handler; the outcome is not reported.
void shellOpen(const std::wstring &target);

// The programs that hold any of `files` open, as the Restart Manager names them: "Varn
// (hl2.exe)", or the program's file name alone where it has no name of its own. Empty when it
// names none, or cannot be asked (Wine's answers nothing).
std::vector<std::wstring> programsUsing(const std::vector<std::wstring> &files);

// The first of `files` that cannot be opened without sharing because another process holds it
// open, which keeps it from being replaced too; empty when there is none.
std::wstring firstFileInUse(const std::vector<std::wstring> &files);

} // namespace win32
