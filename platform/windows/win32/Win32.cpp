#include "Win32.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <vector>

namespace win32 {

std::wstring appDataFolder()
{
    wchar_t buffer[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                SHGFP_TYPE_CURRENT, buffer)))
        return {};
    return buffer;
}

std::wstring productVersion(const std::wstring &file)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return {};
    void *fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return {};
    const auto *info = static_cast<const VS_FIXEDFILEINFO *>(fixed);
    return std::to_wstring(HIWORD(info->dwProductVersionMS)) + L'.'
           + std::to_wstring(LOWORD(info->dwProductVersionMS)) + L'.'
           + std::to_wstring(HIWORD(info->dwProductVersionLS)) + L'.'
           + std::to_wstring(LOWORD(info->dwProductVersionLS));
}

void shellOpen(const std::wstring &target)
{
    ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOW);
}

} // namespace win32
