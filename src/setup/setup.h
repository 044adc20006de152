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
