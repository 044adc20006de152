// The program's entry point: one run, in order. The steps live in
// driver.cpp (start-up, checks, end of run), in the update sequence
// (install/update.cpp) and in the post-update actions (postupdate.cpp).
#include "setup/setup.h"

#include "install/install.h"
#include "integration/integration.h"
#include "package/package.h"
#include "support/support.h"
#include "ui/ui.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int)
{
    Sleep(750);
    next_disk_started = 0;
    app_instance = instance;
    GetWindowsDirectoryA(windows_dir, 257);
    // The relaunch passes this instance's options on unchanged.
    original_command_line = command_line ? command_line : "";
    ParseCommandLine(original_command_line);
    // An update that ended before its commit point (the process killed,
    // Windows shut down) is undone before anything else. -U is the copy
    // that Windows starts for that alone. One that cannot be undone yet
    // (a file in the way) is reported and stops this run: a new update
    // over it would write a journal of its own in place of the one the
    // next try needs.
    int recovered = RecoverInterruptedUpdate(recover_only);
    if (!recovered)
        setup_error = ERR_UNDO_INCOMPLETE;
    if (recover_only) {
        FlushLog();
        return recovered ? 0 : ERR_UNDO_INCOMPLETE;
    }
    if (!recovered) {
        quit_flag = 1;
        EndOfRun();
        return 0;
    }
    if (!CheckOtherInstances())
        return 0;

    if (crash_mode)
        LogMessage("Opt: Crash mode");
    if (skip_modem)
        LogMessage("Opt: Skip modem");
    if (explicit_package && package_path[0])
        LogMessage("Opt: Install file = %s", package_path);
    RegisterDdeClientClass();

    if (OpenPackage() && !quit_flag && ReadPackageHeader()) {
        if (RelaunchFromTemporaryCopy())
            return 0;
        if (CreateFrame(frame_title)) {
            if (system_check && !quit_flag)
                CheckHardware();
            if (!quit_flag) {
                CheckBrowser();
                CheckPlatform();
            }
            if (!quit_flag)
                RunUpdate();
        }
    }
    ReleasePackage();

    if (quit_flag != 1 && cancel_request != 1) {
        if (!RunPostUpdateActions())
            return 0;   // Windows is ending: no end of run
    } else {
        AbortBranch();
    }
    EndOfRun();
    return 0;
}
