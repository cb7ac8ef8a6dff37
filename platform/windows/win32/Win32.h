#pragma once

// Plain Win32 services of the updater, without Qt, so that they cross-compile with mingw-w64
// and their tests run under Wine.

#include <string>

namespace win32 {

// The user's roaming application data folder (created by the system if missing), without a
// trailing backslash; empty when the system cannot supply it.
std::wstring appDataFolder();

// The product version of an executable's version resource as four decimal numbers joined by
// full stops ("2.0.0.56"); empty when the file has no readable version information.
std::wstring productVersion(const std::wstring &file);

// Opens a URL or document with its default handler; the outcome is not reported.
void shellOpen(const std::wstring &target);

} // namespace win32
