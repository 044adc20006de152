// The update sequence: which copy of the client is updated (in place, as a
// continuation of an earlier disk, or found and confirmed interactively),
// whether its drive has room, then files, databases, deletions and the
// Program Manager item, in that order.
#include "install/install.h"

#include "clientdb/clientdb.h"
#include "integration/integration.h"
#include "locate/locate.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

#include <stdio.h>
#include <string.h>

// The drive index (0 = A) of a directory's first character.
static int DriveIndexOf(const char *directory)
{
    char letter = directory[0];
    if (letter >= 'a' && letter <= 'z')
        letter = (char)(letter - 'a' + 'A');
    return letter - 'A';
}

// ---- deletions ------------------------------------------------------------------------

void DeleteByPattern(const char *directory, char **patterns, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++) {
        char search[PATH_BUF];
        if (!patterns || !patterns[i] || !JoinPath(search, directory, patterns[i], (char *)NULL))
            continue;
        char where[PATH_BUF];
        CopyText(where, sizeof where, search);
        char *cut = FindLastChar(where, '\\');
        if (cut)
            *cut = '\0';
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA(search, &found);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        const char *wanted = FilePart(search);
        do {
            // Directories (among them "." and "..") are not deleted, and the
            // system also matched the pattern against short aliases: only a
            // file whose own name matches goes.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                !MatchesWildcard(found.cFileName, wanted))
                continue;
            char path[PATH_BUF];
            if (!JoinPath(path, where, found.cFileName, (char *)NULL))
                continue;
            DeleteFileA(path);
            LogMessage("Deleted file %s", path);
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
}

void DeleteListedFiles()
{
    DeleteByPattern(windows_dir, windows_dir_deletes.column[0], windows_dir_deletes.count);
    DeleteByPattern(client_dir, client_dir_deletes.column[0], client_dir_deletes.count);
    // The version-conditional list (version_delete_files) would act only
    // when the installed copy's version were known; nothing in the run
    // determines it, so those patterns never delete anything.
}

// ---- the update proper ----------------------------------------------------------------

int PerformUpdate()
{
    if (!InstallFiles())
        return 0;
    // The merge's changes stay under the run's transaction: its commit is
    // the update's commit point, after the merge's registry writes.
    if (!JournalDatabase()) {
        setup_error = ERR_DB_OPEN;
        CleanUpInstalledFiles();
        return 0;
    }
    if (!MergeDatabases()) {
        CleanUpInstalledFiles();
        return 0;
    }
    if (!CommitRun())
        return 0;
    DeleteListedFiles();
    if (progman_item_program[0]) {
        char program[PATH_BUF];
        if (JoinPath(program, client_dir, progman_item_program, (char *)NULL) && quiet_finish != 1)
            AddProgmanItem(progman_group, progman_item_title, program, 0);
    }
    return 1;
}

// ---- choosing the directory -----------------------------------------------------------

int ChooseClientDirectory(UINT dialog, const char *text)
{
    char candidate[PATH_BUF];
    CopyText(candidate, sizeof candidate, client_dir);
    for (;;) {
        int r = ShowDirectoryDialog(dialog, candidate, text);
        if (r == CMD_CANCEL)
            return 0;
        if (r == CMD_RESTORE) {
            CopyText(candidate, sizeof candidate, client_dir);
            continue;
        }
        // client_dir is held without a closing backslash, except at a drive
        // root: "C:" alone would name the drive's current directory.
        if (!IsDriveRoot(candidate))
            StripTrailingBackslash(candidate);
        if (!IsValidPath(candidate) || !PathExists(candidate) || !CheckCopyDirectory(candidate)) {
            ShowErrorBox(LoadMessage(1, IDS_BAD_DIRECTORY));
            continue;
        }
        if (!CheckDiskSpace(DriveIndexOf(candidate), candidate, NULL)) {
            ShowErrorBox(LoadMessage(1, IDS_DRIVE_TOO_SMALL));
            continue;
        }
        CopyText(client_dir, sizeof client_dir, candidate);
        return 1;
    }
}

int ConfirmUpdateSpace()
{
    for (;;) {
        uint64_t needed = 0;
        if (CheckDiskSpace(DriveIndexOf(client_dir), client_dir, &needed))
            return 1;
        // The message has room for a 32-bit count only.
        unsigned long shown = needed > 0xFFFFFFFFu ? 0xFFFFFFFFul : (unsigned long)needed;
        if (!AskRetryCancel(LoadMessage(3, IDS_NEED_SPACE, IDS_FREE_SPACE_HINT, IDS_CANCEL_EXITS),
                            shown))
            return 0;
    }
}

// ---- the three modes ------------------------------------------------------------------

// The file this update was started from. In the copy relaunched from the
// temporary directory (-T and -X, which only the relaunch writes together)
// that is the package file, the original program; otherwise the program's
// own file.
static void StartedFrom(char *out)
{
    if (explicit_package && offset_given && package_path[0]) {
        CopyText(out, PATH_BUF, package_path);
        return;
    }
    DWORD n = GetModuleFileNameA(NULL, out, PATH_BUF);
    if (n == 0 || n >= PATH_BUF)
        out[0] = '\0';
}

static int RunInPlace()
{
    // The program lies in a subdirectory of the client: its parent's parent
    // is client_dir.
    char own[PATH_BUF];
    StartedFrom(own);
    for (int cut = 0; cut < 2; cut++) {
        char *slash = FindLastChar(own, '\\');
        if (slash)
            *slash = '\0';
    }
    CopyText(client_dir, sizeof client_dir, own);

    if (snprintf(restsys_path, sizeof restsys_path, "%s\\%s", client_dir, "restsys.bat") >=
        (int)sizeof restsys_path)
        restsys_path[0] = '\0';
    // The batch file is the run's first change: it is undone with the rest.
    if (!BeginRunJournal())
        return 0;
    restsys_handle = restsys_path[0] && JournalReplace(restsys_path)
        ? CreateFileA(restsys_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN, NULL)
        : INVALID_HANDLE_VALUE;
    if (restsys_handle != INVALID_HANDLE_VALUE) {
        static const char header[] = "@echo off\r\n\r\n";
        DWORD written;
        WriteFile(restsys_handle, header, sizeof header - 1, &written, NULL);
    }
    return PerformUpdate();
}

static int RunContinuation()
{
    CopyText(client_dir, sizeof client_dir, continuation_dir);
    if (!ConfirmUpdateSpace()) {
        quit_flag = 1;
        return 0;
    }
    return PerformUpdate();
}

static int RunInteractive()
{
    if (later_disk_tag[0] || later_disk_tag_2[0]) {
        int r = ShowErrorBox(LoadMessage(1, IDS_NOT_FIRST_DISK));
        quit_flag = 1;
        return r;
    }
    int found = FindInstalledCopy(client_dir);
    if (quit_flag)
        return found;
    if (!client_dir[0] && !ChooseClientDirectory(IDD_NOT_FOUND, not_found_text)) {
        quit_flag = 1;
        return 0;
    }
    for (;;) {
        int r = ShowDialog(IDD_WELCOME, welcome_text);
        if (r == CMD_UPDATE) {
            if (ConfirmUpdateSpace())
                return PerformUpdate();
            quit_flag = 1;
            return 0;
        }
        if (r == CMD_REVIEW) {
            if (ChooseClientDirectory(IDD_REVIEW, NULL))
                return PerformUpdate();
            continue;
        }
        int left = ConfirmExit(NULL);
        if (left)
            return left;
    }
}

int RunUpdate()
{
    if (in_place_update)
        return RunInPlace();
    if (continuation)
        return RunContinuation();
    return RunInteractive();
}
