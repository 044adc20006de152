// The search for the installed copy: the registry, then win.ini, then a
// depth-first walk of every fixed disk with dialog 202 on the screen.
#include "locate/locate.h"
#include "clientdb/clientdb.h"
#include "install/install.h"
#include "integration/integration.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

#include <string.h>

uint32_t search_abort;
uint32_t recent_stamp;
char recent_dir[COPY_DIR_BUF];
HWND search_dialog;

static const char DATABASE_DIR[] = "IDB";
static const char MAIN_DATABASE_TEST[] = "idb\\main.idx";

// The dialog's directory field, looked up once per search.
static HWND search_location;

// The walk shows where it is only as fast as a person can read (`now` 0):
// redrawing the text for every directory would cost more than looking into
// the directory.
static void ShowSearchLocation(const char *text, int now)
{
    if (search_location)
        ShowTextSoon(search_location, text, now);
}

UINT GetDriveTypeByIndex(int index)
{
    char root[4] = {(char)('A' + index), ':', '\\', '\0'};
    return GetDriveTypeA(root);
}

// 1 when "<directory>\idb\main.idx" names a file that can be opened for
// reading. A directory too long to join names no file.
static int HasMainDatabase(const char *directory)
{
    char test[PATH_BUF];
    return JoinPath(test, directory, MAIN_DATABASE_TEST, (const char *)nullptr) && FileExists(test);
}

int ReadRegisteredAppPath(HKEY root, const char *key, const char *value, char *path)
{
    char text[REGISTRY_VALUE_BUF];
    path[0] = '\0';
    if (ReadRegistryString(root, key, value, text) != ERROR_SUCCESS)
        return 0;
    // A value cut to fit would name another directory: it is not taken.
    if (!CopyText(path, COPY_DIR_BUF, text)) {
        path[0] = '\0';
        return 0;
    }
    return HasMainDatabase(path);
}

int CheckCandidate(const char *directory)
{
    char database_dir[PATH_BUF], database[PATH_BUF];
    if (!JoinPath(database_dir, directory, DATABASE_DIR, (const char *)nullptr))
        return 0;
    if (!DbFindFile(database, database_dir, DB_KIND_MAIN))
        return 0;
    if (!CheckClientMatch(client_check_value, client_check_byte, database))
        return 0;

    // From here on the directory holds a matching copy.
    uint32_t stamp = GetFileDosStamp(database);
    if (stamp == 0)
        return 1;   // matching, but without a time it can never be chosen
    LogMessage("CFA:Time for %s = %lu", database, (unsigned long)stamp);
    if (!CopyVerdict(database))
        return 1;
    // Equal stamps keep the copy examined first. A directory that does not
    // fit the buffer would be remembered cut, as another directory.
    if (stamp > recent_stamp && strlen(directory) < COPY_DIR_BUF) {
        recent_stamp = stamp;
        lstrcpyA(recent_dir, directory);
    }
    return 1;
}

int CheckCopyDirectory(const char *directory)
{
    recent_stamp = 0;
    return CheckCandidate(directory) && recent_stamp != 0;
}

// Directories of one level, collected before any of them is entered.
struct SubdirList {
    char *names;        // NUL-separated
    size_t used, size;
};

static void AddSubdir(SubdirList *list, const char *name)
{
    size_t n = strlen(name) + 1;
    if (list->used + n > list->size) {
        size_t bigger = list->size ? list->size * 2 : 1024;
        while (bigger < list->used + n)
            bigger *= 2;
        char *grown = (char *)AllocBlock(bigger);
        if (list->used)
            memcpy(grown, list->names, list->used);
        if (list->names)
            FreeBlock(list->names);
        list->names = grown;
        list->size = bigger;
    }
    memcpy(list->names + list->used, name, n);
    list->used += n;
}

static const DWORD PUMP_INTERVAL_MS = 10;

// "<directory>\<name>" into `out` (PATH_BUF bytes); 0 when it would not
// fit (the entry is then skipped: a cut path would be another one). Only a
// drive root ("C:\") ends in a backslash among the walk's directories.
static int ChildPath(char *out, const char *directory, size_t directory_length, const char *name)
{
    bool root = directory_length == 3 && directory[1] == ':' && directory[2] == '\\';
    size_t name_length = strlen(name);
    size_t total = directory_length + (root ? 0 : 1) + name_length;
    if (total >= PATH_BUF)
        return 0;
    memcpy(out, directory, directory_length);
    size_t at = directory_length;
    if (!root)
        out[at++] = '\\';
    memcpy(out + at, name, name_length + 1);
    return 1;
}

int SearchDirectoryTree(const char *directory, const char *file_name)
{
    if (search_abort)
        return 0;
    ShowSearchLocation(directory, 0);

    // One enumeration serves both questions: is the client program here,
    // and which subdirectories are there. The program file is then opened
    // only where the listing shows it, instead of being tried in every
    // directory of the disk.
    size_t directory_length = strlen(directory);
    size_t name_length = strlen(file_name);
    char pattern[PATH_BUF];
    SubdirList subdirs = {};
    bool program_listed = false;
    if (ChildPath(pattern, directory, directory_length, "*.*")) {
        WIN32_FIND_DATAA entry;
        HANDLE find = FindFirstFileA(pattern, &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    if (entry.cFileName[0] != '.')
                        AddSubdir(&subdirs, entry.cFileName);
                } else if ((strlen(entry.cFileName) == name_length &&
                            lstrcmpiA(entry.cFileName, file_name) == 0) ||
                           (strlen(entry.cAlternateFileName) == name_length &&
                            lstrcmpiA(entry.cAlternateFileName, file_name) == 0)) {
                    program_listed = true;
                }
            } while (FindNextFileA(find, &entry));
            FindClose(find);
        }
    }

    int found = 0;
    char path[PATH_BUF];
    if (program_listed && ChildPath(path, directory, directory_length, file_name) && FileExists(path))
        found = CheckCandidate(directory);

    // This is where an Exit click is acted on. Looking at the queue is a
    // round trip to the window system, dearer than a small directory, so
    // it is looked at when a person could have done something since: a
    // click still takes effect within a hundredth of a second.
    PumpMessagesEvery(PUMP_INTERVAL_MS);

    if (!found) {
        for (size_t at = 0; at < subdirs.used && !search_abort; at += strlen(subdirs.names + at) + 1) {
            if (ChildPath(path, directory, directory_length, subdirs.names + at))
                SearchDirectoryTree(path, file_name);
        }
    }
    if (subdirs.names)
        FreeBlock(subdirs.names);
    return search_abort ? 0 : 1;
}

int FindInstalledCopy(char *directory)
{
    directory[0] = '\0';
    search_dialog = OpenModelessDialog(IDD_SEARCH, SearchDialogProc);
    if (!search_dialog)
        return 0;
    focus_target = search_dialog;
    search_location = GetDlgItem(search_dialog, IDC_DIRECTORY);

    search_abort = 0;
    recent_stamp = 0;

    int registered = ReadRegisteredAppPath(HKEY_LOCAL_MACHINE, ZOV_CLIENT_KEY, ZOV_APPPATH_VALUE,
                                           recent_dir);
    if (registered) {
        LogMessage("AppPath = %s", recent_dir);
        ShowSearchLocation(recent_dir, 1);
        CheckCandidate(recent_dir);
    } else {
        recent_dir[0] = '\0';
        // The profile is asked only when the registry names no database. A
        // value that fills the buffer was cut and would name another
        // directory: it is not taken, as a registry value too long is not.
        char text[COPY_DIR_BUF + 1];
        DWORD n = GetProfileStringA(ZOV_PROFILE_SECTION, ZOV_APPPATH_VALUE, "", text, sizeof text);
        if (n < COPY_DIR_BUF)
            CopyText(recent_dir, sizeof recent_dir, text);
        if (recent_dir[0] && HasMainDatabase(recent_dir)) {
            LogMessage("AppPath = %s", recent_dir);
            ShowSearchLocation(recent_dir, 1);
            CheckCandidate(recent_dir);
        }
    }

    if (recent_stamp == 0) {
        recent_dir[0] = '\0';
        const char *program = LoadShortString(IDS_CLIENT_MODULE);
        char file_name[64];
        CopyText(file_name, sizeof file_name, program);
        for (int drive = 0; drive < 26 && !search_abort; drive++) {
            if (GetDriveTypeByIndex(drive) != DRIVE_TYPE_SEARCHED)
                continue;
            char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
            SearchDirectoryTree(root, file_name);
        }
    }

    focus_target = nullptr;
    CloseModelessDialog(IDD_SEARCH);
    search_dialog = nullptr;
    search_location = nullptr;

    if (search_abort) {
        LogMessage("User aborted disk search");
        return 0;
    }
    if (recent_stamp == 0) {
        LogMessage("No previous ver found");
        return 0;
    }
    LogMessage("Most recent = %s", recent_dir);
    CopyText(directory, COPY_DIR_BUF, recent_dir);
    return 1;
}
