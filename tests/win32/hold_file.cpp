// Holds the file named by its argument open without sharing, as a running game holds its files,
// until it is ended. Prints "held" once the file is open (or "not held" and exits with 1).
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2)
        return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::puts(file == INVALID_HANDLE_VALUE ? "not held" : "held");
    std::fflush(stdout);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    Sleep(INFINITE);
    return 0;
}
