// Writes its own command line next to itself and exits with 3: the process tests read both.
#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"command_line.txt";
    if (FILE *out = _wfopen(path.c_str(), L"wb")) {
        const wchar_t *line = GetCommandLineW();
        std::fwrite(line, sizeof(wchar_t), wcslen(line), out);
        std::fclose(out);
    }
    return 3;
}
