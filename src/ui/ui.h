#pragma once
// User interface: the frame window and its gauge, dialogs, message boxes and
// the string-table loaders. Every dialog and message box is owned by the
// frame window (no owner while there is none). Texts live in the resources
// (ui/resources/update.rc) and are addressed by the ids of resource.h.
#include <windows.h>
#include <stdint.h>
#include "ui/resources/resource.h"

// ---- frame.cpp: the frame window -----------------------------------------------
// Owner of every dialog and message box; null before CreateFrame and after
// DestroyFrame.
extern HWND frame_window;
// 4, 8 or 24, set by ClassifyDisplay; palette mode is on only at 8.
extern int display_depth;
extern int palette_mode;
// The search dialog while the disk search has it open (the frame passes
// the focus on to it), else null.
extern HWND focus_target;

// Registers the classes, shows the frame maximised, initialises OLE.
// 1 = frame up and OLE usable; 0 otherwise (setup error 15, 16 or 17 when
// a class or the window could not be made).
int CreateFrame(const char *title);
// Destroys the frame (and every dialog it owns), the palette, OLE; 1 when
// both window classes were unregistered.
int DestroyFrame();
void ClassifyDisplay();
LRESULT CALLBACK FrameWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The frame's picture (gradient, title bitmap and its shadow) into any DC.
void PaintFrame(HDC dc, const RECT *client);

// ---- gauge.cpp: the progress gauge (control 502 of 200, 210, 220) --------------
// Window class "_ZOVSETUP_Gauge". A new gauge has range 100, position 0.
enum {
    GAUGE_SETPOS = WM_USER,          // lparam = position; repaints at once
    GAUGE_SETRANGE = WM_USER + 1,    // lparam = range; no repaint
};
LRESULT CALLBACK GaugeWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The gauge's picture: frame, blue fill to the split, "%3d%%" centred,
// white on the blue part and blue on the white part.
void PaintGauge(HDC dc, const RECT *client, uint32_t position, uint32_t range);
// The split x of a gauge whose inner rectangle ends at `inner_right`.
int GaugeSplit(int inner_right, uint32_t position, uint32_t range);

// ---- dialogs.cpp: modal and modeless dialogs, the message pump -----------------
enum {
    DIALOG_TEXT_BUF = 256,           // text for control 503
    MODELESS_SLOTS = 4,
};
// Runs template `id` modally with GenericDialogProc; `text` (may be null)
// goes into control 503. The command id that ended it, or -1 when the
// dialog could not be created (a template that is not in the resources).
int ShowDialog(UINT id, const char *text);
// Same with DirectoryDialogProc: `directory` (at least 260 bytes) is shown
// in edit field 501 and replaced by the edited text only on CMD_OK (408).
int ShowDirectoryDialog(UINT id, char *directory, const char *text);
// Up to 4 at once; null after telling the user why (too many, no
// procedure, template missing).
HWND OpenModelessDialog(UINT id, DLGPROC procedure);
// 1, or 0 after telling the user "No such dialog open".
int CloseModelessDialog(UINT id);
// True when an open modeless dialog consumed the message.
int IsModelessDialogMessage(MSG *message);
// Frees the slots of modeless dialogs whose windows are gone (the frame's
// destruction takes its dialogs with it).
void ForgetClosedModelessDialogs();
// Handles every waiting message without blocking; 0 when it met WM_QUIT.
int PumpMessages();
// GetDlgItem, remembered for the gauge and text controls of an open
// modeless dialog.
HWND DialogItem(HWND dialog, int id);
// Sets a control's text that may change faster than anyone can read (a
// name for every file of an installation): at once when `now` is set or
// when none was set in the last TEXT_INTERVAL_MS, else the text waits
// and the next call, ShowPendingText or a message box puts it up. Each
// setting is a round trip to the window system and a repaint.
enum { TEXT_INTERVAL_MS = 50 };
void ShowTextSoon(HWND control, const char *text, int now);
void ShowPendingText();
// PumpMessages, unless the last pump made through here was less than
// `interval` ms ago: for loops of many small steps, where looking at the
// queue would cost more than a step.
int PumpMessagesEvery(DWORD interval);
// Asks (dialog 205) whether the user really wants to leave; `window` (may
// be null) is hidden meanwhile and stays hidden on Exit. 1 = Exit (quit
// flag set, "User exit" logged), else 0.
int ConfirmExit(HWND window);
INT_PTR CALLBACK GenericDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK DirectoryDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// Dialogs 200 and 220: Cancel (406) asks 34006; Yes sets cancel_request.
INT_PTR CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// Dialog 202: Exit (403) asks ConfirmExit; Exit sets the search-abort flag.
INT_PTR CALLBACK SearchDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// ---- msgbox.cpp: message boxes and the string table ----------------------------
// The texts are formats (wvsprintfA conventions); the values for their
// placeholders follow. Each beeps, then shows a task-modal box captioned
// "Setup" (34304) owned by the frame. A format that fails shows nothing
// and gives 0.
int AskRetryCancel(const char *format, ...);   // true only for Retry
int AskYesNo(const char *format, ...);         // true only for Yes
int ShowErrorBox(const char *format, ...);     // the box's own result
// Joins `count` string-table entries (UINT ids) into the shared 512-byte
// buffer; a missing entry adds nothing. Valid until the next call.
const char *LoadMessage(int count, ...);
// One entry (at most 49 characters) in the shared 50-byte buffer.
const char *LoadShortString(UINT id);
