#include "../../platform/windows/win32/Win32.h"
#include "check.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring readWide(const std::wstring &path)
{
    std::wstring text;
    if (FILE *in = _wfopen(path.c_str(), L"rb")) {
        wchar_t c;
        while (std::fread(&c, sizeof c, 1, in) == 1)
            text += c;
        std::fclose(in);
    }
    return text;
}

bool endsWith(const std::wstring &text, const std::wstring &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

int main()
{
    const std::wstring parameters =
        L"x -y -o\"C:\\Games\\Steam\\steamapps\\sourcemods\\\" \"C:\\Users\\me\\Varn\\VarnUpdate-2.1.7z\"";
    DeleteFileW(check::besideMe(L"command_line.txt").c_str());

    void *process = win32::startProgram(check::besideMe(L"echo_command_line.exe"), parameters, false);
    check::that(process != nullptr, "program started");
    unsigned long exitCode = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i)
        ended = win32::waitForProgram(process, 50, &exitCode);
    check::that(ended, "program ended");
    check::that(exitCode == 3, "its exit code");
    win32::closeProgram(process);
    const std::wstring line = readWide(check::besideMe(L"command_line.txt"));
    check::that(endsWith(line, L" " + parameters), "the parameter text arrives as given");

    check::that(win32::startProgram(check::besideMe(L"missing.exe"), L"", false) == nullptr,
                "a missing program is not started");
    return check::summary();
}
