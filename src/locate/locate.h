#pragma once
// Client location: finding and accepting the installed copy of the client.
// A directory holds a copy when its IDB directory has a main database whose
// check records match the package's client check settings; a copy is
// accepted when the build in its version record is an accepted build and
// its database has a readable last-write time. Where the registry or
// win.ini names no accepted copy, every fixed disk is searched and the
// accepted copy whose database was written last wins.
#include <windows.h>
#include <stdint.h>

enum {
    COPY_DIR_BUF = 257,          // the most recent copy's directory
    DRIVE_TYPE_SEARCHED = DRIVE_FIXED,
};

// The client's registry key (HKEY_LOCAL_MACHINE), value and profile key.
#define ZOV_APPPATH_VALUE "AppPath"
#define ZOV_PROFILE_SECTION "DIZO"

// ---- search.cpp: the search --------------------------------------------------
// Cleared when a search starts; set by SearchDialogProc when the user
// confirms Exit in dialog 202. The walk stops at the next directory.
extern uint32_t search_abort;
// The best accepted copy so far: its database stamp (0 = none) and its
// directory. The directory buffer also receives the AppPath values read.
extern uint32_t recent_stamp;
extern char recent_dir[COPY_DIR_BUF];
// Dialog 202 while a search runs, else null.
extern HWND search_dialog;

// 1 with the accepted copy's directory in `directory` (at least
// COPY_DIR_BUF bytes), else 0 (the quit flag tells whether the user left
// through Exit). Shows dialog 202 meanwhile.
int FindInstalledCopy(char *directory);
// 1 when `directory` holds an accepted copy with a non-zero stamp; the
// directory is then the most recent copy. For a directory the user typed.
int CheckCopyDirectory(const char *directory);
// 1 when `directory` holds a matching main database; makes an accepted,
// later one the most recent copy.
int CheckCandidate(const char *directory);
// Depth first below `directory`, not below a matching copy, never into
// names beginning with '.'. 0 when the search was aborted, else 1.
int SearchDirectoryTree(const char *directory, const char *file_name);
// 1 when the value was read and "<value>\idb\main.idx" can be opened for
// reading. The value stays in `path` (COPY_DIR_BUF bytes) either way; a
// value too long for it is not taken (path empty, 0).
int ReadRegisteredAppPath(HKEY root, const char *key, const char *value, char *path);
// GetDriveTypeA of the drive 'A' + index.
UINT GetDriveTypeByIndex(int index);

// ---- verdict.cpp: what a candidate's database says ---------------------------
// 1 (yes) when the build in the version record is one of accepted_builds.
int CopyVerdict(const char *db_path);
// 1 (match) when the database's check records fit the package's check
// value and check byte.
int CheckClientMatch(int32_t check_value, uint8_t check_byte, const char *db_path);
// The rule of CheckClientMatch on values already read: A (-1 when the
// record is missing) and B (255 when missing).
int ClientCheckMatches(int32_t check_value, uint8_t check_byte, int32_t a, uint8_t b);
// The rule of CopyVerdict on a version already read.
int BuildAccepted(uint8_t major, uint8_t minor);
