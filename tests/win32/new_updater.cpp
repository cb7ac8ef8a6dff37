// Stands in for a downloaded updater: when started it leaves "started.txt" beside itself,
// holding its own path.
#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path = self;
    const std::wstring mark = path.substr(0, path.find_last_of(L'\\') + 1) + L"started.txt";
    if (FILE *out = _wfopen(mark.c_str(), L"wb")) {
        std::fwrite(path.data(), sizeof(wchar_t), path.size(), out);
        std::fclose(out);
    }
    return 0;
}
