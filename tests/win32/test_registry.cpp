#include "../../platform/windows/win32/Win32.h"
#include "check.h"

#include <windows.h>

#include <string>

namespace {

const std::wstring testKey = L"Software\\VarnUpdaterTests";

void store(const wchar_t *name, DWORD type, const void *data, DWORD size)
{
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, testKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size);
    RegCloseKey(key);
}

void storeText(const wchar_t *name, DWORD type, const std::wstring &text, bool terminated = true)
{
    const DWORD size = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
    store(name, type, text.c_str(), size);
}

std::wstring read(const wchar_t *name)
{
    return win32::readRegistryString(HKEY_CURRENT_USER, testKey, name);
}

} // namespace

int main()
{
    RegDeleteTreeW(HKEY_CURRENT_USER, testKey.c_str());
    check::equal(read(L"SteamPath"), L"", "absent key");

    storeText(L"Other", REG_SZ, L"x");
    check::equal(read(L"SteamPath"), L"", "absent value");

    storeText(L"Expand", REG_EXPAND_SZ, L"%USERPROFILE%\\Steam");
    check::equal(read(L"Expand"), L"", "REG_EXPAND_SZ is not a plain string");

    const DWORD number = 42;
    store(L"Number", REG_DWORD, &number, sizeof number);
    check::equal(read(L"Number"), L"", "REG_DWORD");

    storeText(L"Terminator", REG_SZ, L"");
    check::equal(read(L"Terminator"), L"", "only a terminator");

    storeText(L"SteamPath", REG_SZ, L"c:/program files (x86)/steam");
    check::equal(read(L"SteamPath"), L"c:/program files (x86)/steam",
                 "forward slashes and lower-case drive kept");

    storeText(L"Unterminated", REG_SZ, L"c:/steam", false);
    check::equal(read(L"Unterminated"), L"c:/steam", "no terminator: the whole text");

    const wchar_t embedded[] = L"abc\0def";
    store(L"Embedded", REG_SZ, embedded, sizeof embedded);
    check::equal(read(L"Embedded"), L"abc", "cut at the first NUL");

    store(L"Odd", REG_SZ, L"abcd", 5);
    check::that(read(L"Odd").size() <= 2, "odd size of five bytes: at most two characters");
    check::equal(read(L"Odd"), L"ab", "odd size of five bytes: the whole characters");

    storeText(L"Cyrillic", REG_SZ, L"C:\\Users\\\x0418\x0433\x043E\x0440\x044C\\Steam");
    check::equal(read(L"Cyrillic"), L"C:\\Users\\\x0418\x0433\x043E\x0440\x044C\\Steam",
                 "a Cyrillic path comes back as it is stored");

    check::equal(win32::readRegistryString(HKEY_CURRENT_USER, L"Software\\Wine\\NoSuchKey", L"x"),
                 L"", "absent key under an existing one");

    RegDeleteTreeW(HKEY_CURRENT_USER, testKey.c_str());

    check::that(win32::wideToNarrow(L"").empty(), "wideToNarrow of nothing");
    check::that(win32::wideToNarrow(L"2.0.0.56") == "2.0.0.56", "wideToNarrow of ASCII");
    return check::summary();
}
