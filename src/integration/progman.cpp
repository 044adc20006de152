// The Program Manager item. The program talks to the shell's DDE service
// "PROGMAN" with the raw DDE window messages: a hidden window of class
// "DDEClient" holds the conversation, its 4 bytes of window data the
// partner's window handle. One command at a time, each waited for.
#include "integration/integration.h"
#include "support/support.h"

#include <dde.h>
#include <stdio.h>

static const char DDE_CLIENT_CLASS[] = "DDEClient";
static const char PROGMAN_SERVICE[] = "PROGMAN";   // service and topic alike
static const char PROGMAN_CLASS[] = "PROGMAN";     // Program Manager's main window

// Set while the initiate broadcast runs: the acknowledgements that arrive
// then carry atoms, not a packed status.
static bool initiating;
// How long one window may take to answer the initiate.
static const UINT INITIATE_TIMEOUT_MS = 5000;

static HWND Partner(HWND client) { return (HWND)(LONG_PTR)GetWindowLongA(client, 0); }
static void SetPartner(HWND client, HWND partner) { SetWindowLongA(client, 0, (LONG)(LONG_PTR)partner); }

int RegisterDdeClientClass()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DdeClientWndProc;
    wc.cbWndExtra = sizeof(LONG);
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = DDE_CLIENT_CLASS;
    return RegisterClassA(&wc) != 0;
}

void UnregisterDdeClientClass()
{
    UnregisterClassA(DDE_CLIENT_CLASS, GetModuleHandleA(nullptr));
}

// Formats one command into `out` (DDE_COMMAND_BUF bytes). A command that
// does not fit is refused rather than cut: a cut command would be another
// command (a different group, title or path).
static int FormatCommand(char *out, const char *format, const char *a, const char *b)
{
    int n = snprintf(out, DDE_COMMAND_BUF, format, a, b ? b : "");
    return n >= 0 && n < DDE_COMMAND_BUF;
}

int AddProgmanItem(const char *group, const char *title, const char *command_line,
                   int delete_items)
{
    // No items are ever deleted: the flag is accepted for the callers' sake.
    (void)delete_items;

    char create_group[DDE_COMMAND_BUF], add_item[DDE_COMMAND_BUF], show_group[DDE_COMMAND_BUF];
    if (!FormatCommand(create_group, "[CreateGroup(%s)]", group, nullptr) ||
        !FormatCommand(add_item, "[AddItem(%s,%s)]", command_line, title) ||
        !FormatCommand(show_group, "[ShowGroup(%s,7)]", group, nullptr)) {
        // Checked before anything is sent, so that an item is never added
        // to whatever group happens to be current.
        LogMessage("Program Manager command too long, item not added");
        return 0;
    }

    ATOM service = GlobalAddAtomA(PROGMAN_SERVICE);
    ATOM topic = GlobalAddAtomA(PROGMAN_SERVICE);
    HWND client = CreateWindowA(DDE_CLIENT_CLASS, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr),
                                (LPVOID)(ULONG_PTR)MAKELONG(service, topic));
    GlobalDeleteAtom(service);
    GlobalDeleteAtom(topic);
    if (!client) {
        LogMessage("Couldn't create DDE client window");
        return 0;
    }

    HWND progman = FindWindowA(PROGMAN_CLASS, nullptr);
    if (!progman) {
        LogMessage("Couldn't find PM window");
        DestroyWindow(client);
        return 0;
    }
    if (IsIconic(progman))
        ShowWindow(progman, SW_RESTORE);
    // The user must not change the group while our commands run.
    EnableWindow(progman, FALSE);

    int result = 1;
    if (!DdeExecute(client, create_group)) {
        LogMessage("CreateGroup failed");
        result = 0;
    }
    if (!DdeExecute(client, add_item)) {
        LogMessage("AddItem failed");
        result = 0;
    }
    if (!DdeExecute(client, show_group)) {
        LogMessage("ShowGroup failed");
        result = 0;
    }

    DestroyWindow(client);
    EnableWindow(progman, TRUE);
    Sleep(500);
    return result;
}

int DdeExecute(HWND client, const char *command)
{
    size_t size = lstrlenA(command) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_DDESHARE | GMEM_MOVEABLE, size);
    if (!block)
        return 0;
    char *text = (char *)GlobalLock(block);
    if (!text) {
        GlobalFree(block);
        return 0;
    }
    memcpy(text, command, size);
    GlobalUnlock(block);

    int result = (int)SendMessageA(client, DDECLIENT_EXECUTE, 0, (LPARAM)block);
    GlobalFree(block);
    return result;
}

// Waits for the partner's acknowledgement of the command just posted,
// taking only WM_DDE_ACK (and a terminate) out of the queue; other
// messages wait. There is no time-out while the partner lives: a server
// may take its time. A partner that ends the conversation or whose window
// is gone will never answer, and waiting for it would hang the update.
static int WaitForAck(HWND client)
{
    for (;;) {
        MSG msg;
        if (PeekMessageA(&msg, client, WM_DDE_ACK, WM_DDE_ACK, PM_REMOVE)) {
            UINT_PTR status = 0, data = 0;
            UnpackDDElParam(WM_DDE_ACK, msg.lParam, &status, &data);
            FreeDDElParam(WM_DDE_ACK, msg.lParam);
            return (status & 0x8000) != 0;   // fAck
        }
        HWND partner = Partner(client);
        if (PeekMessageA(&msg, client, WM_DDE_TERMINATE, WM_DDE_TERMINATE, PM_REMOVE)) {
            DispatchMessageA(&msg);
            if ((HWND)msg.wParam == partner) {
                LogMessage("DDE partner ended the conversation");
                return 0;
            }
            continue;
        }
        if (!IsWindow(partner)) {
            LogMessage("DDE partner went away");
            SetPartner(client, nullptr);
            return 0;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 500, QS_POSTMESSAGE | QS_SENDMESSAGE);
    }
}

LRESULT CALLBACK DdeClientWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE: {
        const CREATESTRUCTA *create = (const CREATESTRUCTA *)lparam;
        SetPartner(window, nullptr);
        // Every server answers with WM_DDE_ACK before the broadcast returns.
        // A hung window of some other program is passed over rather than
        // waited for: it would hold the end of the update for ever.
        initiating = true;
        DWORD_PTR ignored;
        SendMessageTimeoutA(HWND_BROADCAST, WM_DDE_INITIATE, (WPARAM)window,
                            (LPARAM)(ULONG_PTR)create->lpCreateParams, SMTO_ABORTIFHUNG,
                            INITIATE_TIMEOUT_MS, &ignored);
        initiating = false;
        return Partner(window) ? 0 : -1;
    }
    case WM_DDE_ACK: {
        HWND sender = (HWND)wparam;
        if (initiating) {
            // The answer to an initiate carries the server's own atoms,
            // which the receiver releases.
            if (LOWORD(lparam))
                GlobalDeleteAtom(LOWORD(lparam));
            if (HIWORD(lparam))
                GlobalDeleteAtom(HIWORD(lparam));
            if (!Partner(window))
                SetPartner(window, sender);
            else
                PostMessageA(sender, WM_DDE_TERMINATE, (WPARAM)window, 0);
        } else {
            // An acknowledgement nobody waits for: release its parameter.
            FreeDDElParam(WM_DDE_ACK, lparam);
        }
        return 0;
    }
    case DDECLIENT_EXECUTE: {
        HWND partner = Partner(window);
        if (!partner)
            return 0;
        if (!PostMessageA(partner, WM_DDE_EXECUTE, (WPARAM)window, lparam))
            return 0;
        return WaitForAck(window);
    }
    case WM_DDE_TERMINATE: {
        // Only the partner's terminate ends the conversation: a second
        // server told to go away answers with one of its own.
        HWND partner = Partner(window);
        if (partner && (HWND)wparam == partner) {
            PostMessageA(partner, WM_DDE_TERMINATE, (WPARAM)window, 0);
            SetPartner(window, nullptr);
        }
        return 0;
    }
    case WM_DESTROY: {
        HWND partner = Partner(window);
        if (partner) {
            PostMessageA(partner, WM_DDE_TERMINATE, (WPARAM)window, 0);
            SetPartner(window, nullptr);
        }
        return 0;
    }
    case WM_DDE_DATA:
        // Never requested; a stray one is released and dropped.
        FreeDDElParam(WM_DDE_DATA, lparam);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}
