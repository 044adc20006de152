// The outside programs UPDATE.EXE starts, as small stand-ins. Each records
// its command line (see common.h) and then does what its settings file
// NAME.ini, section [peer], asks:
//   build=TEXT     writes the browser's "Build" value (HKLM) - an installer
//   restart=TEXT   writes win.ini [DIZO] Restart=TEXT - an add-on installer
//   sleep=MS       waits this long before ending
//   exit=N         ends with this exit code
//   argv=1         also records each argument as its C runtime split the
//                  command line: "argv N TEXT", one line each
// The client (zov.exe) with -frame or -frame25 shows a window of class
// "ZOV Frame" or "ZOV Frame25" until it is closed (or for sleep= ms, 120 s
// by default). holddll.exe PATH loads the library PATH and keeps it loaded
// until it is ended (or for sleep= ms).
#include "common.h"

static char settings[MAX_PATH];

static int Setting(const char *key, char *out, DWORD size)
{
    return GetPrivateProfileStringA("peer", key, "", out, size, settings) > 0;
}

static void DoSettings()
{
    char text[256];
    if (Setting("build", text, sizeof text)) {
        HKEY key;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", &key) ==
            ERROR_SUCCESS) {
            RegSetValueExA(key, "Build", 0, REG_SZ, (const BYTE *)text, (DWORD)strlen(text) + 1);
            RegCloseKey(key);
        }
    }
    if (Setting("restart", text, sizeof text))
        WriteProfileStringA("DIZO", "Restart", text);
}

static DWORD SleepSetting(DWORD fallback)
{
    char text[32];
    return Setting("sleep", text, sizeof text) ? (DWORD)atoi(text) : fallback;
}

#if defined(PEER_ROLE_CLIENT)
static LRESULT CALLBACK ClientWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

static void ShowClientFrame(HINSTANCE instance, const char *class_name)
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = ClientWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = class_name;
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    RegisterClassA(&wc);
    HWND window = CreateWindowA(class_name, "ZOV", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                                200, NULL, NULL, instance, NULL);
    PeerRecord("zov", window ? "frame shown" : "frame failed");
    SetTimer(window, 1, SleepSetting(120000), NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_TIMER)
            DestroyWindow(window);
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
#endif

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR args, int)
{
    char name[64];
    PeerName(NULL, name, sizeof name);
    PeerSettingsPath(NULL, settings, sizeof settings);
    PeerRecord(name, GetCommandLineA());
    char want_argv[8];
    if (Setting("argv", want_argv, sizeof want_argv)) {
        for (int i = 0; i < __argc; i++) {
            char line[1024];
            snprintf(line, sizeof line, "argv %d %s", i, __argv[i]);
            PeerRecord(name, line);
        }
    }
    DoSettings();
#if defined(PEER_ROLE_CLIENT)
    if (strstr(args, "-frame25"))
        ShowClientFrame(instance, "ZOV Frame25");
    else if (strstr(args, "-frame"))
        ShowClientFrame(instance, "ZOV Frame");
#elif defined(PEER_ROLE_HOLDER)
    while (*args == ' ')
        args++;
    HMODULE held = LoadLibraryA(args);
    PeerRecord(name, held ? "loaded" : "load failed");
    Sleep(SleepSetting(120000));
#endif
#if !defined(PEER_ROLE_HOLDER)
    if (DWORD pause = SleepSetting(0))
        Sleep(pause);
#endif
    char code[16];
    return Setting("exit", code, sizeof code) ? atoi(code) : 0;
}
