// pmserver: a small Program Manager for the tests. It registers a window
// class ("PROGMAN" unless told otherwise), answers DDE initiates for service
// and topic "PROGMAN", acknowledges or refuses the commands it is sent, and
// writes every event as one line into a record file.
//
//   pmserver.exe RECORD [class=NAME] [refuse=TEXT]... [vanish=TEXT]
//                       [minimized] [life=SECONDS] [hang=SECONDS]
//
//   class=NAME    the main window's class (another name: no Program Manager
//                 window, but still a DDE server)
//   refuse=TEXT   refuse (negative acknowledgement) commands containing TEXT
//   vanish=TEXT   on a command containing TEXT, end at once without answer
//   minimized     show the main window minimised
//   life=SECONDS  end by itself after that long (default 120)
//   hang=SECONDS  once the window exists, stop answering messages that long
//
// Record lines:
//   READY hwnd=<n>                      the window exists; answering from now
//   INITIATE <service> <topic>          an initiate for us (answered)
//   EXECUTE <command> enabled=<0|1> iconic=<0|1>
//   ACK <+|-> <command>
//   TERMINATE from=<n>
//   ENABLE <0|1>                        the window was enabled or disabled
#include <windows.h>
#include <dde.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

static std::string record_path;
static std::string class_name = "PROGMAN";
static std::vector<std::string> refused;
static std::string vanish_on;
static bool minimized;
static int life_seconds = 120;
static int hang_seconds;

static void Record(const std::string &line)
{
    HANDLE h = CreateFileA(record_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(h, 0, nullptr, FILE_END);
    std::string text = line + "\r\n";
    DWORD written;
    WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(h);
}

static std::string AtomText(ATOM atom)
{
    if (!atom)
        return "*";
    char name[256] = "";
    GlobalGetAtomNameA(atom, name, sizeof name);
    return name;
}

static bool Wanted(ATOM atom)
{
    return !atom || lstrcmpiA(AtomText(atom).c_str(), "PROGMAN") == 0;
}

static LRESULT CALLBACK ServerWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DDE_INITIATE: {
        ATOM service = LOWORD(lparam), topic = HIWORD(lparam);
        if (!Wanted(service) || !Wanted(topic))
            return 0;
        // Atom names keep the case of whoever added them first.
        std::string names = AtomText(service) + " " + AtomText(topic);
        CharUpperA(&names[0]);
        Record("INITIATE " + names);
        SendMessageA((HWND)wparam, WM_DDE_ACK, (WPARAM)window,
                     MAKELPARAM(GlobalAddAtomA("PROGMAN"), GlobalAddAtomA("PROGMAN")));
        return 0;
    }
    case WM_DDE_EXECUTE: {
        HGLOBAL block = (HGLOBAL)lparam;
        std::string command;
        if (const char *text = (const char *)GlobalLock(block)) {
            command = text;
            GlobalUnlock(block);
        }
        char state[64];
        wsprintfA(state, " enabled=%d iconic=%d", IsWindowEnabled(window) ? 1 : 0,
                  IsIconic(window) ? 1 : 0);
        Record("EXECUTE " + command + state);
        if (!vanish_on.empty() && command.find(vanish_on) != std::string::npos) {
            Record("VANISH");
            ExitProcess(3);
        }
        bool accept = true;
        for (const std::string &r : refused)
            if (command.find(r) != std::string::npos)
                accept = false;
        Record(std::string("ACK ") + (accept ? "+ " : "- ") + command);
        PostMessageA((HWND)wparam, WM_DDE_ACK, (WPARAM)window,
                     PackDDElParam(WM_DDE_ACK, accept ? 0x8000 : 0, (UINT_PTR)block));
        return 0;
    }
    case WM_DDE_TERMINATE: {
        char line[64];
        wsprintfA(line, "TERMINATE from=%lu", (unsigned long)(ULONG_PTR)wparam);
        Record(line);
        PostMessageA((HWND)wparam, WM_DDE_TERMINATE, (WPARAM)window, 0);
        return 0;
    }
    case WM_ENABLE:
        Record(wparam ? "ENABLE 1" : "ENABLE 0");
        return 0;
    case WM_TIMER:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    if (__argc < 2)
        return 2;
    record_path = __argv[1];
    for (int i = 2; i < __argc; i++) {
        std::string a = __argv[i];
        if (a.rfind("class=", 0) == 0)
            class_name = a.substr(6);
        else if (a.rfind("refuse=", 0) == 0)
            refused.push_back(a.substr(7));
        else if (a.rfind("vanish=", 0) == 0)
            vanish_on = a.substr(7);
        else if (a == "minimized")
            minimized = true;
        else if (a.rfind("life=", 0) == 0)
            life_seconds = atoi(a.c_str() + 5);
        else if (a.rfind("hang=", 0) == 0)
            hang_seconds = atoi(a.c_str() + 5);
    }

    WNDCLASSA wc = {};
    wc.lpfnWndProc = ServerWndProc;
    wc.hInstance = instance;
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = class_name.c_str();
    if (!RegisterClassA(&wc))
        return 1;
    HWND window = CreateWindowA(class_name.c_str(), "Program Manager", WS_OVERLAPPEDWINDOW,
                                10, 10, 300, 200, nullptr, nullptr, instance, nullptr);
    if (!window)
        return 1;
    ShowWindow(window, minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNOACTIVATE);
    SetTimer(window, 1, (UINT)life_seconds * 1000, nullptr);
    char line[64];
    wsprintfA(line, "READY hwnd=%lu", (unsigned long)(ULONG_PTR)window);
    Record(line);
    if (hang_seconds)
        Sleep((DWORD)hang_seconds * 1000);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
