// uishow: puts the program's own frame, dialogs and message boxes on the
// screen, for scenarios that take screenshots and act as the user.
//
//   uishow frame [POSITION RANGE [DEPTH4]]
//       the frame (title "ZOV Update") with progress dialog 220 open and its
//       gauge at POSITION of RANGE (default 250 of 1000), until the frame
//       is closed, the Cancel question is answered Yes, or 120 seconds pass
//   uishow dialog ID [TEXT]      ShowDialog over the frame
//   uishow directory ID DIR      ShowDirectoryDialog over the frame
//   uishow error|yesno|retry TEXT   the message box with that text
//   uishow confirm               ConfirmExit over the search dialog 202
//
// Prints what came back ("result=408", "directory=C:\X", ...) on stdout and
// into uishow.txt in the current directory.
#include "ui/ui.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *report;

static void Report(const char *format, const char *text, long value)
{
    char line[600];
    snprintf(line, sizeof line, format, text ? text : "", value);
    printf("%s\n", line);
    fflush(stdout);
    if (report) {
        fprintf(report, "%s\n", line);
        fflush(report);
    }
}

static int ShowFrameWithProgress(uint32_t position, uint32_t range)
{
    HWND progress = OpenModelessDialog(IDD_INSTALL_PROGRESS, ProgressDialogProc);
    if (!progress)
        return 1;
    SetDlgItemTextA(progress, IDC_TEXT, "C:\\ZOV\\IDB\\MAIN.IDX");
    SendDlgItemMessageA(progress, IDC_GAUGE, GAUGE_SETRANGE, 0, (LPARAM)range);
    SendDlgItemMessageA(progress, IDC_GAUGE, GAUGE_SETPOS, 0, (LPARAM)position);
    Report("shown, depth=%s%ld", "", display_depth);
    HDC screen = GetDC(nullptr);
    char caps[80];
    snprintf(caps, sizeof caps, "screen bits=%d planes=%d colours=%d", GetDeviceCaps(screen, BITSPIXEL),
             GetDeviceCaps(screen, PLANES), GetDeviceCaps(screen, NUMCOLORS));
    ReleaseDC(nullptr, screen);
    Report("%s", caps, 0);
    DWORD end = GetTickCount() + 120000;
    while (IsWindow(frame_window) && !cancel_request && (LONG)(GetTickCount() - end) < 0) {
        if (!PumpMessages())
            break;
        Sleep(20);
    }
    Report("cancel_request=%s%ld", "", (long)cancel_request);
    return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    app_instance = instance;
    report = fopen("uishow.txt", "w");
    int argc = __argc;
    char **argv = __argv;
    if (argc < 2)
        return 2;
    const char *what = argv[1];
    if (!CreateFrame("ZOV Update")) {
        Report("frame failed, error %s%ld", "", setup_error);
        return 1;
    }
    int status = 0;
    if (!strcmp(what, "frame")) {
        uint32_t position = argc > 3 ? strtoul(argv[2], nullptr, 10) : 250;
        uint32_t range = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1000;
        status = ShowFrameWithProgress(position, range);
    } else if (!strcmp(what, "dialog") && argc > 2) {
        if (argc > 4)
            CopyText(next_disk_label, sizeof next_disk_label, argv[4]);
        Report("result=%s%ld", "", ShowDialog((UINT)atoi(argv[2]), argc > 3 ? argv[3] : nullptr));
    } else if (!strcmp(what, "directory") && argc > 3) {
        char directory[PATH_BUF];
        CopyText(directory, sizeof directory, argv[3]);
        Report("result=%s%ld", "", ShowDirectoryDialog((UINT)atoi(argv[2]), directory, nullptr));
        Report("directory=%s", directory, 0);
    } else if (!strcmp(what, "error") && argc > 2) {
        Report("result=%s%ld", "", ShowErrorBox("%s", argv[2]));
    } else if (!strcmp(what, "yesno") && argc > 2) {
        Report("result=%s%ld", "", AskYesNo("%s", argv[2]));
    } else if (!strcmp(what, "retry") && argc > 2) {
        Report("result=%s%ld", "", AskRetryCancel("%s", argv[2]));
    } else if (!strcmp(what, "confirm")) {
        HWND search = OpenModelessDialog(IDD_SEARCH, SearchDialogProc);
        SetDlgItemTextA(search, IDC_DIRECTORY, "C:\\");
        while (IsWindow(search) && !quit_flag && PumpMessages())
            Sleep(20);
        Report("quit=%s%ld", "", (long)quit_flag);
    } else {
        status = 2;
    }
    DestroyFrame();
    FlushLog();
    if (report)
        fclose(report);
    return status;
}
