#include "../../platform/windows/win32/Win32.h"
#include "check.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void writeFile(const std::wstring &path)
{
    if (FILE *out = _wfopen(path.c_str(), L"wb")) {
        std::fputs("game data", out);
        std::fclose(out);
    }
}

// The holder, started on `file`, once it says it holds it; its process handle.
HANDLE startHolder(const std::wstring &file)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + check::besideMe(L"hold_file.exe") + L"\" \"" + file + L"\"";
    const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    char said[16] = {};
    DWORD read = 0;
    if (started)
        ReadFile(readEnd, said, sizeof said - 1, &read, nullptr);
    CloseHandle(readEnd);
    check::that(started && std::string(said).rfind("held", 0) == 0, "the holder holds its file");
    if (started)
        CloseHandle(process.hThread);
    return started ? process.hProcess : nullptr;
}

} // namespace

int main()
{
    const std::wstring free = check::besideMe(L"game_free.bin");
    const std::wstring held = check::besideMe(L"game held ü.bin");
    writeFile(free);
    writeFile(held);
    const std::vector<std::wstring> files{free, held, check::besideMe(L"missing.bin")};

    check::equal(win32::firstFileInUse(files), L"", "no file is in use before the game starts");
    check::that(win32::programsUsing(files).empty(), "no program holds a file before the game starts");

    HANDLE holder = startHolder(held);
    check::equal(win32::firstFileInUse(files), held, "the file the game holds");
    check::that(MoveFileExW(held.c_str(), (held + L".moved").c_str(), 0) == FALSE,
                "the held file cannot be renamed");
    // The Restart Manager names the holder on Windows; Wine's names nobody.
    for (const std::wstring &program : win32::programsUsing(files))
        check::that(program.find(L"hold_file.exe") != std::wstring::npos, "the program named is the holder");

    if (holder) {
        TerminateProcess(holder, 0);
        WaitForSingleObject(holder, 10000);
        CloseHandle(holder);
    }
    check::equal(win32::firstFileInUse(files), L"", "no file is in use once the game has ended");
    DeleteFileW(free.c_str());
    DeleteFileW(held.c_str());
    return check::summary();
}
