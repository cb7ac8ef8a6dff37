#pragma once

// A minimal check harness for the Win32 tests: they run under Wine, without Qt.

#include <windows.h>

#include <cstdio>
#include <string>

namespace check {

// A file in the test executable's own folder.
inline std::wstring besideMe(const std::wstring &fileName)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + fileName;
}

inline int passed = 0;
inline int failed = 0;

inline void equal(const std::wstring &actual, const std::wstring &expected, const char *what)
{
    if (actual == expected) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL: %s\n  actual:   \"%ls\"\n  expected: \"%ls\"\n", what, actual.c_str(),
                expected.c_str());
}

inline void that(bool condition, const char *what)
{
    if (condition) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL: %s\n", what);
}

inline int summary()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace check
