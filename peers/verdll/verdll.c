/* A DLL that does nothing; what matters is its version resource (or its
   lack of one), for the system-file replacement rules. */
#include <windows.h>

__declspec(dllexport) int VersionProbe(void) { return 1; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance; (void)reason; (void)reserved;
    return TRUE;
}
