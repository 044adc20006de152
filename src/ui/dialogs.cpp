// Modal and modeless dialogs and the message pump. Modal dialogs end with
// the id of the command that closed them (400..418, or 406 for the
// system-menu Close); up to four modeless dialogs stay open while work goes
// on, kept alive by PumpMessages between the work's steps.
#include "ui/ui.h"
#include "locate/locate.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>

// Text for control 503, and the edit field's directory: shared by whichever
// dialog is open (one at a time is filled).
static char dialog_text[DIALOG_TEXT_BUF];
static char directory_buffer[PATH_BUF];

enum {
    DIRECTORY_FIELD_MAX = 256,   // 255 characters and the NUL
    PROMPT_BUF = 256,
};

struct ModelessSlot {
    UINT id;                     // 0 = free
    HWND window;
    DLGPROC procedure;
    // Controls looked up once: a lookup by id asks the window system for
    // the dialog's children, and progress loops send to the same two
    // controls thousands of times.
    HWND gauge;
    HWND text;
};
static ModelessSlot modeless[MODELESS_SLOTS];

// The latest text given to ShowTextSoon that is not on the screen yet.
static HWND pending_control;
static char pending_text[PATH_BUF];
static DWORD last_text_shown;

static int IsEndCommand(WPARAM wparam)
{
    return wparam >= CMD_FIRST && wparam <= CMD_LAST;
}

static int IsCloseCommand(UINT message, WPARAM wparam)
{
    return message == WM_SYSCOMMAND && (wparam & 0xFFF0) == SC_CLOSE;
}

INT_PTR CALLBACK GenericDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        if (dialog_text[0])
            SetDlgItemTextA(dialog, IDC_TEXT, dialog_text);
        if (next_disk_label[0]) {
            char prompt[PROMPT_BUF];
            snprintf(prompt, sizeof prompt, LoadMessage(1, IDS_INSERT_DISK), next_disk_label);
            SetDlgItemTextA(dialog, IDC_DISK_PROMPT, prompt);
        }
        return TRUE;
    case WM_COMMAND:
        // The whole word: a notification other than a click is no command.
        if (IsEndCommand(wparam)) {
            EndDialog(dialog, (INT_PTR)wparam);
            return TRUE;
        }
        return FALSE;
    case WM_SYSCOMMAND:
        if (IsCloseCommand(message, wparam)) {
            EndDialog(dialog, CMD_CANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

INT_PTR CALLBACK DirectoryDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextA(dialog, IDC_DIRECTORY, directory_buffer);
        if (dialog_text[0])
            SetDlgItemTextA(dialog, IDC_TEXT, dialog_text);
        return TRUE;
    case WM_COMMAND:
        if (IsEndCommand(wparam)) {
            GetDlgItemTextA(dialog, IDC_DIRECTORY, directory_buffer, DIRECTORY_FIELD_MAX);
            EndDialog(dialog, (INT_PTR)wparam);
            return TRUE;
        }
        return FALSE;
    case WM_SYSCOMMAND:
        if (IsCloseCommand(message, wparam)) {
            EndDialog(dialog, CMD_CANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

INT_PTR CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == CMD_CANCEL) {
            // The installation loop tests the flag after each file.
            if (AskYesNo(LoadMessage(1, IDS_CONFIRM_CANCEL)))
                cancel_request = 1;
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

INT_PTR CALLBACK SearchDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == CMD_EXIT) {
            // The search dialog hides while the question is open; the
            // walk stops at its next directory when the user leaves.
            if (ConfirmExit(dialog))
                search_abort = 1;
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

int ShowDialog(UINT id, const char *text)
{
    CopyText(dialog_text, sizeof dialog_text, text);
    return (int)DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), frame_window,
                                GenericDialogProc, 0);
}

int ShowDirectoryDialog(UINT id, char *directory, const char *text)
{
    CopyText(dialog_text, sizeof dialog_text, text);
    CopyText(directory_buffer, sizeof directory_buffer, directory);
    int result = (int)DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), frame_window,
                                      DirectoryDialogProc, 0);
    if (result == CMD_OK && directory)
        CopyText(directory, PATH_BUF, directory_buffer);
    return result;
}

HWND OpenModelessDialog(UINT id, DLGPROC procedure)
{
    ModelessSlot *slot = nullptr;
    for (ModelessSlot &s : modeless) {
        if (s.id == 0) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        ShowErrorBox(LoadMessage(1, IDS_TOO_MANY_DIALOGS));
        return nullptr;
    }
    slot->procedure = procedure;
    slot->gauge = nullptr;
    slot->text = nullptr;
    if (!procedure) {
        ShowErrorBox(LoadMessage(1, IDS_NO_DIALOG_PROC), id);
        return nullptr;
    }
    slot->window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), frame_window,
                                      procedure, 0);
    if (!slot->window) {
        // The slot stays free.
        ShowErrorBox(LoadMessage(1, IDS_DIALOG_FAILED), id);
        return nullptr;
    }
    slot->id = id;
    return slot->window;
}

int CloseModelessDialog(UINT id)
{
    for (ModelessSlot &s : modeless) {
        if (id != 0 && s.id == id) {
            // Freed first: destroying the window may pump messages.
            s.id = 0;
            HWND window = s.window;
            s.window = nullptr;
            if (pending_control && GetParent(pending_control) == window)
                pending_control = nullptr;
            s.gauge = s.text = nullptr;
            DestroyWindow(window);
            return 1;
        }
    }
    ShowErrorBox(LoadMessage(1, IDS_NO_SUCH_DIALOG));
    return 0;
}

void ForgetClosedModelessDialogs()
{
    for (ModelessSlot &s : modeless) {
        if (s.id != 0 && !IsWindow(s.window)) {
            s.id = 0;
            s.window = nullptr;
            s.gauge = s.text = nullptr;
        }
    }
}

int IsModelessDialogMessage(MSG *message)
{
    for (ModelessSlot &s : modeless)
        if (s.id != 0 && s.window && IsDialogMessageA(s.window, message))
            return 1;
    return 0;
}

int PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT)
            return 0;
        if (!IsModelessDialogMessage(&message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return 1;
}

HWND DialogItem(HWND dialog, int id)
{
    if (!dialog)
        return nullptr;
    for (ModelessSlot &s : modeless) {
        if (s.id == 0 || s.window != dialog || (id != IDC_GAUGE && id != IDC_TEXT))
            continue;
        HWND *cached = id == IDC_GAUGE ? &s.gauge : &s.text;
        if (!*cached)
            *cached = GetDlgItem(dialog, id);
        return *cached;
    }
    return GetDlgItem(dialog, id);
}

void ShowTextSoon(HWND control, const char *text, int now)
{
    DWORD tick = GetTickCount();
    if (!now && tick - last_text_shown < TEXT_INTERVAL_MS) {
        pending_control = control;
        CopyText(pending_text, sizeof pending_text, text);
        return;
    }
    pending_control = nullptr;
    last_text_shown = tick;
    SetWindowTextA(control, text);
}

void ShowPendingText()
{
    HWND control = pending_control;
    pending_control = nullptr;
    if (control && IsWindow(control)) {
        last_text_shown = GetTickCount();
        SetWindowTextA(control, pending_text);
    }
}

int PumpMessagesEvery(DWORD interval)
{
    static DWORD last_pumped;
    DWORD now = GetTickCount();
    if (now - last_pumped < interval)
        return 1;
    last_pumped = now;
    return PumpMessages();
}

int ConfirmExit(HWND window)
{
    if (window)
        ShowWindow(window, SW_HIDE);
    if (ShowDialog(IDD_CONFIRM_EXIT, nullptr) == CMD_EXIT) {
        LogMessage("User exit");
        quit_flag = 1;
        return 1;
    }
    if (window)
        ShowWindow(window, SW_SHOW);
    return 0;
}
