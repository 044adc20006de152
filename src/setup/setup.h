#pragma once
// Setup control: the process-wide run state, the command-line settings and
// the driver's operations. Settings read from the package header live in
// package/package.h; this header holds what the command line sets and what
// the driver owns. All values start at zero.
#include <windows.h>
#include <stdint.h>
#include "setup/errors.h"

// ---- Buffer sizes fixed by the program's formats ------------------------
enum {
    PATH_BUF = 260,              // a path of at most 259 characters
    CLIENT_DIR_BUF = 400,        // client_dir and continuation_dir
    OFFSET_TEXT_BUF = 20,        // the -T text, at most 19 characters
};

// ---- Setup error code (written by the part that fails, cleared only by
// the driver) ---------------------------------------------------------------
extern uint16_t setup_error;

// ---- Run flags (32-bit, all clear at start) -----------------------------
extern uint32_t quit_flag;
extern uint32_t cancel_request;
extern uint32_t restart_needed;
extern uint32_t next_disk_started;
extern uint32_t windows_ending;
extern uint32_t offer_fallback;

// ---- Run values ----------------------------------------------------------
extern char client_dir[CLIENT_DIR_BUF];   // no trailing backslash
extern char windows_dir[PATH_BUF];
extern int installed_msie_build;
extern HANDLE restsys_handle;              // INVALID_HANDLE_VALUE or 0 = closed
extern char restsys_path[PATH_BUF];
extern HINSTANCE app_instance;

// ---- Command-line settings (cmdline.cpp) --------------------------------
extern uint32_t crash_mode;          // -C
extern uint32_t quiet_finish;        // -D (the header may also set it)
extern uint32_t skip_modem;          // -M
extern uint32_t continuation;        // -P
extern char continuation_dir[CLIENT_DIR_BUF];
extern uint32_t system_check;        // -S
extern uint32_t offset_given;        // -T
extern uint32_t given_offset;        // the -T value
extern uint32_t write_version_inf;   // -V (the header replaces it)
extern uint32_t explicit_package;    // -X
extern char package_path[PATH_BUF];

// ---- cmdline.cpp -----------------------------------------------------------
void ParseCommandLine(const char *text);

// ---- the driver --------------------------------------------------------------
// Registers the client to start with Windows when launch_client is set; also
// run by the frame window when Windows asks to shut down.
void AddClientToRunLine();

// ---- driver.cpp: outside programs, the relaunch, the end of run --------------
enum {
    RUN_LINE_BUF = 256,          // "%s %s" of an outside program
    RELAUNCH_LINE_BUF = 512,     // "%s -T %lu -X %s %s" of the temporary copy
    RUN_VALUE_BUF = 500,         // win.ini [windows] run=
    MSIE_BUILD_BUF = 16,         // the browser's "Build" text
};
// Starts `path` with the command line "path arguments" (DETACHED_PROCESS,
// shown `show`). Returns the process handle (the caller closes it), or null
// when the program cannot be started or the line would not fit 256 bytes.
HANDLE RunProgram(const char *path, const char *arguments, int show);
// RunProgram, then waits in 500 ms steps, pumping messages, until the
// program has ended or windows_ending is set. 1 when the program started.
int RunAndWait(const char *path, const char *arguments);
int WindowClassExists(const char *class_name);
int IsCdRomDrive(int drive);
// Writes the program image without its package as "setupthp.exe" into
// C:\RECYCLED\ or the temporary directory; `out` (260 bytes) gets its path.
int MakeTemporaryCopy(char *out);
// Reads the browser's "Build" value; on success its leading digits become
// installed_msie_build. 1 when the value was read.
int ReadBrowserBuild();
void ReleasePackage();
// The command-line text as this instance received it (for the relaunch).
extern const char *original_command_line;

// Steps of the run, in the order WinMain calls them.
int CheckOtherInstances();           // 0: this instance must end now
int RelaunchFromTemporaryCopy();     // 1: the copy runs, this instance ends
void CheckHardware();
void CheckBrowser();
void CheckPlatform();
void AbortBranch();
void EndOfRun();
// The deferred replacement of system files: restsys.bat is registered to
// run at the next start of Windows. 1 when it was registered.
int ScheduleRestsysBatch();

// ---- postupdate.cpp: after the update proper ---------------------------------
// 0 when Windows is shutting down and the run must end at once.
int RunPostUpdateActions();
void CallInstallLibrary();
// Starts client_dir\zov.exe (WinExec, shown); the end of an in-place run
// does so whatever launch_client says.
void RunClientProgram();
// RunClientProgram when launch_client is set.
void StartClient();
