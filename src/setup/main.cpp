// The program's entry point.
#include "setup/setup.h"
#include "support/support.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int)
{
    app_instance = instance;
    GetWindowsDirectoryA(windows_dir, sizeof windows_dir);
    ParseCommandLine(command_line);
    if (crash_mode)
        LogMessage("Opt: Crash mode");
    if (skip_modem)
        LogMessage("Opt: Skip modem");
    if (package_path[0])
        LogMessage("Opt: Install file = %s", package_path);
    LogMessage("Peak handles = %u", (unsigned)PeakBlockCount());
    FlushLog();
    return 0;
}
