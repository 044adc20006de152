// A shared system library with a version resource (sysfile.rc), built in
// two versions: the installed one and the newer one a package carries.
#include <windows.h>

extern "C" __declspec(dllexport) int __cdecl sysfile_version(void)
{
    return SYSFILE_VERSION;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
