// findcopy: runs the installed-copy search of UPDATE.EXE (the same code,
// linked from zovcore) in a test machine and reports what it found, so that
// scenarios and the benchmark can look at the search on its own, with the
// package's client check settings given on the command line.
//
//   findcopy.exe [--builds=CA8A,C98B,...] [--check=BYTE,VALUE] [--dir=PATH]
//   findcopy.exe --enumerate
//
// Without --dir it runs FindInstalledCopy (dialog 202 on the screen);
// with --dir it runs CheckCopyDirectory on PATH, as for a typed directory.
// Defaults: the shipped package's builds and check byte 46, value 5.
// --enumerate only walks every fixed disk with FindFirstFileA/FindNextFileA,
// nothing else: the floor under any search on this platform (benchmark).
// Output, one item a line:
//   RESULT <0|1> <directory>
//   QUIT <quit flag>
//   MS <milliseconds the search took>
//   LOG <line of update.log>...
#include "locate/locate.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void ParseBuilds(const char *text)
{
    accepted_builds.count = 0;
    while (*text && accepted_builds.count < WORDS_MAX) {
        char *end;
        unsigned long v = strtoul(text, &end, 16);
        if (end == text)
            break;
        accepted_builds.value[accepted_builds.count++] = (uint16_t)v;
        text = *end == ',' ? end + 1 : end;
    }
}

// A bare depth-first enumeration: what the platform's directory listing
// alone costs. Returns the number of directories.
static long Enumerate(const char *directory)
{
    long count = 1;
    char pattern[PATH_BUF];
    if (!JoinPath(pattern, directory, "*.*", (const char *)nullptr))
        return count;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE)
        return count;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && entry.cFileName[0] != '.') {
            char path[PATH_BUF];
            if (JoinPath(path, directory, entry.cFileName, (const char *)nullptr))
                count += Enumerate(path);
        }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return count;
}

static void PrintLog()
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    StripTrailingBackslash(temp);
    CopyText(client_dir, sizeof client_dir, temp);
    FlushLog();
    char path[PATH_BUF];
    JoinPath(path, temp, "update.log", (const char *)nullptr);
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    char line[2048];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        printf("LOG %s\n", line);
    }
    fclose(f);
    DeleteFileA(path);
}

int main(int argc, char **argv)
{
    app_instance = GetModuleHandleA(nullptr);
    ParseBuilds("CA8A,C98B,CB8A,CC8A,CD8A,CE8A,CF8A");
    client_check_byte = 46;
    client_check_value = 5;
    const char *dir = nullptr;
    bool enumerate = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--builds=", 9) == 0) {
            ParseBuilds(argv[i] + 9);
        } else if (strncmp(argv[i], "--check=", 8) == 0) {
            client_check_byte = (uint8_t)atoi(argv[i] + 8);
            const char *comma = strchr(argv[i], ',');
            client_check_value = comma ? atoi(comma + 1) : -1;
        } else if (strcmp(argv[i], "--enumerate") == 0) {
            enumerate = true;
        } else if (strncmp(argv[i], "--dir=", 6) == 0) {
            dir = argv[i] + 6;
        } else {
            fprintf(stderr, "findcopy: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    char found[COPY_DIR_BUF] = "";
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    int result;
    if (enumerate) {
        long count = 0;
        for (int drive = 0; drive < 26; drive++) {
            char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
            if (GetDriveTypeA(root) == DRIVE_FIXED)
                count += Enumerate(root);
        }
        result = count > 0;
        snprintf(found, sizeof found, "%ld directories", count);
    } else if (dir) {
        result = CheckCopyDirectory(dir);
        if (result)
            CopyText(found, sizeof found, recent_dir);
    } else {
        result = FindInstalledCopy(found);
    }
    QueryPerformanceCounter(&end);

    printf("RESULT %d %s\n", result, found);
    printf("QUIT %lu\n", (unsigned long)quit_flag);
    printf("MS %.1f\n", (double)(end.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart);
    PrintLog();
    fflush(stdout);
    return 0;
}
