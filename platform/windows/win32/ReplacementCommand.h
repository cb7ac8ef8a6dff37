#pragma once

// The command line that swaps a downloaded updater in for the running one on Windows. Plain
// C++ without Windows headers, so that it is tested as text on every system.

#include <string>

namespace win32 {

// The command interpreter pauses about a second (the updater ends meanwhile), moves the new
// file over the running executable's path, and with `restart` starts it from there.
inline std::wstring replacementCommand(const std::wstring &comspec, const std::wstring &newFile,
                                       const std::wstring &executable, bool restart = true)
{
    std::wstring command = comspec + L" /c ping -n 2 localhost > nul & Move /y \"" + newFile
                           + L"\" \"" + executable + L"\"";
    if (restart)
        command += L" & Start \"\" \"" + executable + L"\"";
    return command;
}

} // namespace win32
