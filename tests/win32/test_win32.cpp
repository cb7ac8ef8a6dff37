#include "../../platform/windows/win32/Win32.h"
#include "check.h"

#include <windows.h>

namespace {

std::wstring ownPath()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

void productVersionComesFromTheVersionResource()
{
    // This executable: product version 2.0.0.56, file version 2.0.0.57.
    check::equal(win32::productVersion(ownPath()), L"2.0.0.56", "product, not file version");
    check::equal(win32::productVersion(check::besideMe(L"release_resource.exe")), L"2.0.0.56",
                 "the release's resource script");
    check::equal(win32::productVersion(check::besideMe(L"wide_version_resource.exe")), L"65535.0.300.0",
                 "numbers up to 65535, zeros written as 0");
    check::equal(win32::productVersion(check::besideMe(L"no_version_resource.exe")), L"",
                 "no version resource");
    check::equal(win32::productVersion(check::besideMe(L"missing.exe")), L"", "no such file");
}

void appDataFolderExists()
{
    const std::wstring folder = win32::appDataFolder();
    check::that(!folder.empty(), "application data folder known");
    check::that(!folder.empty() && folder.back() != L'\\', "no trailing backslash");
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    check::that(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY),
                "application data folder exists");
}

} // namespace

int main()
{
    productVersionComesFromTheVersionResource();
    appDataFolderExists();
    return check::summary();
}
