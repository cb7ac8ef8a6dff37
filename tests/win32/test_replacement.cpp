#include "../../platform/windows/win32/Win32.h"
#include "check.h"

#include <windows.h>

#include <string>

namespace {

long long sizeOf(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main()
{
    // The running updater under a name and folder of its own, the download in the updater's
    // folder.
    const std::wstring folder = check::besideMe(L"replacement test");
    const std::wstring running = folder + L"\\My Updater.exe";
    const std::wstring appFolder = folder + L"\\Varn";
    const std::wstring download = appFolder + L"\\VarnUpdater.exe";
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW(appFolder.c_str(), nullptr);
    DeleteFileW((folder + L"\\started.txt").c_str());
    CopyFileW(check::besideMe(L"no_version_resource.exe").c_str(), running.c_str(), FALSE);
    CopyFileW(check::besideMe(L"new_updater.exe").c_str(), download.c_str(), FALSE);

    // Without COMSPEC nothing is started.
    wchar_t comspec[MAX_PATH] = {};
    GetEnvironmentVariableW(L"COMSPEC", comspec, MAX_PATH);
    SetEnvironmentVariableW(L"COMSPEC", nullptr);
    check::that(!win32::startUpdaterReplacement(download, running), "COMSPEC unset: not started");
    SetEnvironmentVariableW(L"COMSPEC", comspec);
    Sleep(1500);
    check::that(exists(download), "COMSPEC unset: the download stays");

    check::that(comspec[0] != L'\0', "COMSPEC is set");
    check::that(win32::startUpdaterReplacement(download, running), "interpreter started");
    for (int i = 0; i < 300 && !exists(folder + L"\\started.txt"); ++i)
        Sleep(50);
    check::that(exists(folder + L"\\started.txt"), "the new updater was started");
    check::that(!exists(download), "the download was moved away");
    check::that(sizeOf(running) == sizeOf(check::besideMe(L"new_updater.exe")),
                "the new updater took the running one's place");
    return check::summary();
}
