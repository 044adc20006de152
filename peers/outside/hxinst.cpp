// hxinst32.dll as the client ships it, with a chosen set of its three
// exports (HX_DO_NOT_REBOOT, HX_INSTALL_ZOVMAC, HX_CHECK_REBOOT_FLAG). Each
// export records its call in C:\peers.log and returns the number that the
// settings file hxinst32.ini beside the library gives under [hxinst] (0
// when absent). Loading records the current directory.
#include "common.h"

static HMODULE self;

[[maybe_unused]] static int Result(const char *key)
{
    char settings[MAX_PATH];
    PeerSettingsPath(self, settings, sizeof settings);
    return (int)GetPrivateProfileIntA("hxinst", key, 0, settings);
}

extern "C" {
#if defined(HX_DO_NOT_REBOOT)
__declspec(dllexport) int __cdecl do_not_reboot(int flag)
{
    char text[64];
    snprintf(text, sizeof text, "do_not_reboot %d", flag);
    PeerRecord("hxinst32", text);
    return Result("do_not_reboot");
}
#endif
#if defined(HX_INSTALL_ZOVMAC)
__declspec(dllexport) int __cdecl install_zovmac(HWND owner)
{
    char text[64];
    snprintf(text, sizeof text, "install_zovmac %s", IsWindow(owner) ? "window" : "no window");
    PeerRecord("hxinst32", text);
    return Result("install_zovmac");
}
#endif
#if defined(HX_CHECK_REBOOT_FLAG)
__declspec(dllexport) int __cdecl check_reboot_flag(void)
{
    PeerRecord("hxinst32", "check_reboot_flag");
    return Result("check_reboot_flag");
}
#endif
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        PeerRecord("hxinst32", "loaded");
    }
    return TRUE;
}
