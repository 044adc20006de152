#pragma once
// Installation engine: getting members out of the package and through the
// decompression library, installing them file by file, system files and the
// deferred-replacement batch file, the disk-space estimate, carry-over
// renaming and the DOS game program information file. Grouped by file.
#include <windows.h>
#include <stdint.h>

struct FileEntry;   // package/package.h

// ---- extract.cpp: members and the decompression library --------------------
enum {
    COPY_CHUNK = 32768,          // bytes per member-copy step (copy_buffer)
    UNZIP_RECORD_SIZE = 142,     // the request record handed to dunzip
};
// 1 when the table's first entry was the library and has been written out;
// the installation loop and the space estimate start at this index.
extern uint16_t skip_first;
int ExtractDecompressor();
int LoadDecompressor();
// Frees the library (the setup driver's ReleasePackage calls it).
void UnloadDecompressor();
// Plain form: `dialog` may be null (no gauge); positions are start + copied.
int CopyMemberBytes(HANDLE file, const FileEntry *entry, HWND dialog, uint32_t start);
// Scaled form: positions are (start + copied) / scale.
int CopyMemberBytes(HANDLE file, const FileEntry *entry, HWND dialog, uint32_t start,
                    uint32_t scale);
// Reads the member's own ZIP directory from the package before anything is
// written for it: exactly one file, stored under the entry's file name (in
// the central and the local header) with the table's size. 0 with setup
// error 35 when not (7 or 8 when the package cannot be read).
int CheckMemberArchive(const FileEntry *entry);
// Returns the library's result code unchanged.
uint32_t UnzipToDirectory(HWND dialog, const char *archive, const char *directory);
// The request record as last filled (for inspection by the program's tests).
const uint8_t *UnzipRecord();

// ---- installfiles.cpp: the installation loop --------------------------------
extern uint32_t carry_over_mode;     // set by PrepareDestination, never cleared
extern char merge_source_dir[400];   // client_dir once IDB\MERGE.DB is reached
int InstallFiles();
// Where entry `name` goes: the directory it expands into, its destination
// and the text shown for it (a long path keeps its tail, cut at a whole
// character). 1 for a system file, staged in client_dir. Each out: 512 bytes.
int PlanDestination(const char *name, char *unzip_dir, char *dest, char *short_text);
void PrepareDestination();
int IsPreserved(const char *name);
void CleanUpInstalledFiles();
// client_dir, a backslash and `name` (client_dir alone for an empty name).
char *ClientPath(char *out, const char *name);   // out: 400 bytes

// ---- sysfile.cpp: system files and restsys.bat ------------------------------
enum VersionOrder {
    VERSION_EQUAL = 0,           // replace
    VERSION_PACKAGED_NEWER = 1,  // replace
    VERSION_EXISTING_NEWER = 2,  // keep
    VERSION_PACKAGED_NONE = 10,  // keep
    VERSION_EXISTING_NONE = 11,  // replace
    VERSION_NEITHER = 12,        // decided by the DOS stamps
};
int InstallSystemFile(const char *staged_path);
int CompareFileVersions(const char *packaged, const char *existing);
void GetFileVersionPair(const char *path, uint32_t *high, uint32_t *low);
int IsModuleInUse(const char *name);
uint32_t GetFileDosStamp(const char *path);
uint32_t GetFileSizeByName(const char *path);

// ---- diskspace.cpp: the space estimate --------------------------------------
// Sizes are 64-bit so that a drive with more than 4 GiB free never wraps
// into a false "does not fit".
int CheckDiskSpace(int drive, const char *directory, uint64_t *needed_out);
uint64_t PackageSpaceNeeded(uint32_t cluster);
uint64_t ReplacedFilesCredit(uint32_t cluster, const char *directory);
uint64_t RoundToCluster(uint64_t size, uint32_t cluster);
// The largest member's archive, rounded: staged beside its destination.
uint64_t LargestArchive(uint32_t cluster);

// ---- carryover.cpp: carry-over renaming -------------------------------------
enum { CARRY_OVER_RENAME = 1 };
void CarryOverFiles(int pass);

// ---- gamepif.cpp: DOSGAME.PIF -----------------------------------------------
enum { GAME_PIF_SIZE = 545 };
int WriteGamePif();
// Fills the 545 bytes for the given program path; 0 when it does not fit
// the 63-byte program-path field.
int BuildGamePif(uint8_t *out, const char *program_path);

// ---- update.cpp: the update sequence -------------------------------------------
// The whole update: in place (in_place_update), as a continuation (-P), or
// interactive (search, Welcome, Review). Non-zero when it ran to its end;
// the driver acts on the flags, client_dir and the setup error it leaves.
int RunUpdate();
// Files, databases, deletion lists, Program Manager item; needs client_dir.
int PerformUpdate();
// Dialog 215 (no copy found, `text` = not_found_text) or 208 (Review): 1
// when a valid directory with an accepted copy and room was taken into
// client_dir, 0 when the user left with Exit/Cancel.
int ChooseClientDirectory(UINT dialog, const char *text);
// Retry/Cancel until the drive of client_dir has room; 0 = Cancel.
int ConfirmUpdateSpace();
void DeleteListedFiles();
// Deletes every match of each pattern under `directory`, one log line each.
void DeleteByPattern(const char *directory, char **patterns, uint16_t count);

// ---- runjournal.cpp: the update as one unit ------------------------------------
// Every change before the commit point is noted in the run journal
// (ZOVUNDO.JNL in the Windows directory) before it is made; see docs/run.md.
// Before the first change: the journal, the recovery program and its RunOnce
// entry. 0 (setup error set) when the journal cannot be written.
int BeginRunJournal();
// No change to a file is made before the journal line that announces it is
// on the disk: a change waits for FlushJournal after its line.
// Before `dest` is written: an existing file is renamed aside in its
// directory, a missing one is noted as created; the line is flushed. 0
// when that failed.
int JournalReplace(const char *dest);
// The same in two halves, for a group of files announced with one flush:
// the line for `dest` (its aside name into `aside`, 260 bytes, empty for a
// file that does not exist), then, after FlushJournal, the move aside.
int AnnounceReplace(const char *dest, char *aside);
int MoveAside(const char *dest, const char *aside);
// The lines written so far onto the disk; 0 when that failed.
int FlushJournal();
// A rename the run makes (carry-over), undone by the rollback.
int JournalRename(const char *from, const char *to);
// The staging directory of `dir` (made and noted once, then remembered) into
// `out` (260 bytes).
int StagingDirectory(char *out, const char *dir);
// The main database's changes from here on are under the engine's
// transaction, committed or rolled back with the run.
int JournalDatabase();
// The commit point: 1 when committed (moved-aside files deleted, the
// recovery entry removed); 0 when the database would not commit (rolled back).
int CommitRun();
// Undoes every change the journal records, newest first; nothing when no
// run is open. A step that cannot be undone sets ERR_UNDO_INCOMPLETE and
// leaves the journal (and the recovery) to the next start.
void RollBackRun();
// At start: a journal left by a run that ended before finishing is rolled
// back (or, past its commit point, finished). 0 when a step could not be
// undone (the journal stays for the next start); 1 otherwise, also when
// there was none or a running run holds it.
// `take_client_dir`: client_dir becomes the journal's (for the log).
int RecoverInterruptedUpdate(int take_client_dir);
