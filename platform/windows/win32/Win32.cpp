#include "Win32.h"

#include "ReplacementCommand.h"

#include <windows.h>

#include <restartmanager.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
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

std::wstring readRegistryString(HKEY root, const std::wstring &subKey,
                                const std::wstring &valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};

    std::wstring text;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS
        && type == REG_SZ) {
        // Room for an odd byte too; only whole characters are kept.
        std::wstring data((size + 1) / sizeof(wchar_t), L'\0');
        DWORD read = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE *>(data.data()), &read)
            == ERROR_SUCCESS) {
            data.resize(read / sizeof(wchar_t));
            text = data.substr(0, data.find(L'\0'));
        }
    }
    RegCloseKey(key);
    return text;
}

std::string wideToNarrow(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), length, narrow.data(), size, nullptr, nullptr);
    return narrow.substr(0, narrow.find('\0'));
}

void *startProgram(const std::wstring &program, const std::wstring &parameters, bool show)
{
    SHELLEXECUTEINFOW start = {};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS;
    start.lpFile = program.c_str();
    start.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    start.nShow = show ? SW_SHOW : SW_HIDE;
    if (!ShellExecuteExW(&start))
        return nullptr;
    return start.hProcess;
}

bool waitForProgram(void *process, unsigned milliseconds, unsigned long *exitCode)
{
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    *exitCode = code;
    return true;
}

void closeProgram(void *process)
{
    CloseHandle(process);
}

bool startUpdaterReplacement(const std::wstring &newFile, const std::wstring &executable,
                             bool restart)
{
    const DWORD size = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    if (size == 0)
        return false;
    std::wstring comspec(size, L'\0');
    comspec.resize(GetEnvironmentVariableW(L"COMSPEC", comspec.data(), size));
    if (comspec.empty())
        return false;

    std::wstring commandLine = replacementCommand(comspec, newFile, executable, restart);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

void shellOpen(const std::wstring &target)
{
    ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOW);
}

namespace {

// "Varn (hl2.exe)": the name the Restart Manager knows the program by, and its file.
std::wstring describe(const RM_PROCESS_INFO &info)
{
    const std::wstring name = info.strAppName;
    std::wstring file;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     info.Process.dwProcessId)) {
        wchar_t path[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        if (QueryFullProcessImageNameW(process, 0, path, &length)) {
            const std::wstring full(path, length);
            file = full.substr(full.find_last_of(L'\\') + 1);
        }
        CloseHandle(process);
    }
    if (file.empty() || name == file)
        return name;
    return name.empty() ? file : name + L" (" + file + L")";
}

} // namespace

std::vector<std::wstring> programsUsing(const std::vector<std::wstring> &files)
{
    DWORD session = 0;
    wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
    if (files.empty() || RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return {};
    std::vector<LPCWSTR> names;
    for (const std::wstring &file : files)
        names.push_back(file.c_str());
    std::vector<RM_PROCESS_INFO> processes;
    UINT count = 0;
    if (RmRegisterResources(session, UINT(names.size()), names.data(), 0, nullptr, 0, nullptr)
        == ERROR_SUCCESS) {
        // The list can grow between asking for its length and fetching it.
        DWORD status = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 5 && status == ERROR_MORE_DATA; ++attempt) {
            UINT needed = 0;
            DWORD reasons = 0;
            count = UINT(processes.size());
            status = RmGetList(session, &needed, &count, processes.data(), &reasons);
            if (status == ERROR_MORE_DATA)
                processes.resize(needed);
        }
        if (status != ERROR_SUCCESS)
            count = 0;
    }
    RmEndSession(session);
    std::vector<std::wstring> programs;
    for (UINT i = 0; i < count; ++i) {
        const std::wstring program = describe(processes[i]);
        if (!program.empty() && std::find(programs.begin(), programs.end(), program) == programs.end())
            programs.push_back(program);
    }
    return programs;
}

std::wstring firstFileInUse(const std::vector<std::wstring> &files)
{
    for (const std::wstring &file : files) {
        HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return file;
    }
    return {};
}

} // namespace win32
