#pragma once

// The command line that swaps a downloaded updater in for the running one on Windows. Plain
// C++ without Windows headers, so that it is tested as text on every system.

#include <string>

namespace win32 {

// The command interpreter pauses about a second (the updater ends meanwhile), moves the new
// file over the running executable's path, and with `restart` starts it from there. An updater
// that takes longer to end keeps its file locked: while the new file is still there, the move
// is tried again after 2, 4 and 8 more seconds, so that a slow exit does not start the old
// version again. (Wine's interpreter runs both sides of "||", so each retry asks "if exist".)
inline std::wstring replacementCommand(const std::wstring &comspec, const std::wstring &newFile,
                                       const std::wstring &executable, bool restart = true)
{
    const std::wstring move = L"Move /y \"" + newFile + L"\" \"" + executable + L"\"";
    std::wstring command = comspec + L" /c ping -n 2 localhost > nul & " + move;
    for (const wchar_t *pings : {L"3", L"5", L"9"})
        command += std::wstring(L" & (if exist \"") + newFile + L"\" (ping -n " + pings
                   + L" localhost > nul & " + move + L"))";
    if (restart)
        command += L" & Start \"\" \"" + executable + L"\"";
    return command;
}

} // namespace win32
