/* keepdll DLL FLAG: a process that keeps DLL loaded. It loads the DLL,
   then writes FLAG ("loaded") and keeps running until FLAG is deleted (at
   most two minutes), so that others see the module in use meanwhile. Exit
   code 0, or 2 when the DLL could not be loaded. */
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    HMODULE held = LoadLibraryA(argv[1]);
    if (!held)
        return 2;
    HANDLE flag = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (flag != INVALID_HANDLE_VALUE) {
        DWORD n;
        WriteFile(flag, "loaded", 6, &n, NULL);
        CloseHandle(flag);
    }
    for (int i = 0; i < 1200 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES; i++)
        Sleep(100);
    FreeLibrary(held);
    return 0;
}
