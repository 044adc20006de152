// Path and text operations. Paths are ANSI strings in the system code page
// of at most 259 characters; every scan moves a whole character at a time
// (CharNextA) so that the trail byte of a double-byte character is never
// taken for a backslash, a dot or any other searched byte.
//
// The file-system calls here get the ANSI path as it is: the Win32 calls
// take ANSI names, and converting to the OEM set first would create or
// look for a differently named file whenever a name holds a byte above 127.
#include "support/support.h"
#include "setup/setup.h"
#include "package/package.h"
#include "ui/ui.h"
#include "ui/resources/resource.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static inline const char *Next(const char *p) { return CharNextA(p); }

int CopyText(char *out, size_t size, const char *text)
{
    if (size == 0)
        return 0;
    size_t n = text ? strlen(text) : 0;
    int fits = n < size;
    if (!fits)
        n = size - 1;
    memcpy(out, text ? text : "", n);
    out[n] = '\0';
    return fits;
}

char *FindChar(const char *text, int byte)
{
    if (!text || byte == 0)
        return nullptr;
    for (const char *p = text; *p; p = Next(p))
        if ((unsigned char)*p == (unsigned char)byte)
            return (char *)p;
    return nullptr;
}

char *FindLastChar(const char *text, int byte)
{
    // A forward walk finds the same character starts that a walk back with
    // CharPrevA would, in one pass.
    if (!text || byte == 0)
        return nullptr;
    const char *last = nullptr;
    for (const char *p = text; *p; p = Next(p))
        if ((unsigned char)*p == (unsigned char)byte)
            last = p;
    return (char *)last;
}

char *FindSubstring(const char *text, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
    size_t plen = strlen(pattern);
    size_t tlen = strlen(text);
    if (tlen < plen)
        return nullptr;
    for (const char *p = text; *p; p = Next(p)) {
        if (memcmp(p, pattern, plen) == 0)
            return (char *)p;
        if (tlen - (size_t)(p - text) <= plen)
            break;
    }
    return nullptr;
}

char *DirectoryPart(char *out, const char *path)
{
    CopyText(out, PATH_BUF, path);
    char *slash = FindLastChar(out, '\\');
    if (slash)
        *slash = '\0';
    else
        out[0] = '\0';
    return out;
}

const char *FilePart(const char *path)
{
    const char *slash = FindLastChar(path, '\\');
    return slash ? slash + 1 : path;
}

char *ShortExtension(char *out, const char *path)
{
    const char *dot = FindLastChar(path, '.');
    if (dot && strlen(dot + 1) < 4) {
        strcpy(out, dot + 1);
        return out;
    }
    out[0] = '\0';
    return nullptr;
}

char *ShortBaseName(char *out, const char *path)
{
    const char *p = FilePart(path);
    size_t n = 0;
    while (*p && *p != '.') {
        const char *next = Next(p);
        size_t len = (size_t)(next - p);
        if (n + len > 8)
            break;
        memcpy(out + n, p, len);
        n += len;
        p = next;
    }
    out[n] = '\0';
    return out;
}

void StripTrailingBackslash(char *path)
{
    if (!path || !*path)
        return;
    char *last = path;
    for (char *p = path; *p; p = (char *)Next(p))
        last = p;
    if (*last == '\\')
        *last = '\0';
}

char *JoinPath(char *out, ...)
{
    char work[PATH_BUF];
    size_t len = 0;
    work[0] = '\0';
    bool too_long = false;

    va_list parts;
    va_start(parts, out);
    for (const char *part; (part = va_arg(parts, const char *)) != nullptr;) {
        if (!*part || too_long)
            continue;
        size_t plen = strlen(part);
        size_t need = len + (len ? 1 : 0) + plen;
        if (need >= sizeof work) {
            too_long = true;
            continue;
        }
        if (len)
            work[len++] = '\\';
        memcpy(work + len, part, plen + 1);
        StripTrailingBackslash(work);
        len = strlen(work);
    }
    va_end(parts);

    if (too_long) {
        if (out)
            out[0] = '\0';
        return nullptr;
    }
    if (!out)
        out = (char *)AllocBlock(len + 1);
    memcpy(out, work, len + 1);
    return out;
}

int CreateDirectoryChain(const char *path)
{
    char work[PATH_BUF];
    if (!CopyText(work, sizeof work, path))
        return 0;
    char *scan = (work[0] && work[1] == ':') ? work + 3 : work;
    if (scan > work + strlen(work))
        return 0;
    int result = 0;
    for (;;) {
        char *slash = FindChar(scan, '\\');
        if (slash)
            *slash = '\0';
        result = CreateDirectoryA(work, nullptr) ? 1 : 0;
        if (!slash)
            break;
        *slash = '\\';
        scan = slash + 1;
        if (!*scan)
            break;
    }
    return result;
}

int FileExists(const char *path)
{
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    CloseHandle(h);
    return 1;
}

int PathExists(const char *path)
{
    return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int IsDriveRoot(const char *path)
{
    return path && IsCharAlphaA(path[0]) && path[1] == ':' && path[2] == '\\' && !path[3];
}

int IsValidPath(const char *path)
{
    static const char invalid[] = "*+=;:\"?/<>,";
    if (!path || strlen(path) < 3)
        return 0;
    if (!IsCharAlphaA(path[0]) || path[1] != ':' || path[2] != '\\')
        return 0;
    for (const char *p = path + 3; *p; p = Next(p))
        if (strchr(invalid, *p))
            return 0;
    return 1;
}

int MovePath(const char *from, const char *to)
{
    return MoveFileA(from, to) ? 1 : 0;
}

int AskMoreDiskSpace()
{
    return AskRetryCancel(LoadMessage(1, IDS_NO_DISK_SPACE));
}

int WriteWithRetry(HANDLE file, const void *buffer, uint32_t count)
{
    LONG high = 0;
    DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
    for (;;) {
        DWORD written = 0;
        if (WriteFile(file, buffer, count, &written, nullptr) && written == count)
            return 1;
        // Every retry rewrites the whole buffer from the same place.
        LONG h = high;
        SetFilePointer(file, (LONG)low, &h, FILE_BEGIN);
        if (!AskMoreDiskSpace())
            break;
    }
    cancel_request = 1;
    if (fallback_program[0])
        offer_fallback = 1;
    return 0;
}

char CurrentDriveLetter()
{
    char dir[PATH_BUF];
    DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir || dir[1] != ':')
        return '@';
    return (char)(ULONG_PTR)CharUpperA((LPSTR)(ULONG_PTR)(unsigned char)dir[0]);
}

const char *DriveCurrentDirectory(char letter)
{
    static char answer[256];
    DWORD n;
    if (letter == 0) {
        n = GetCurrentDirectoryA(sizeof answer, answer);
    } else {
        // "X:" alone names the current directory of drive X.
        char drive[3] = {letter, ':', '\0'};
        n = GetFullPathNameA(drive, sizeof answer, answer, nullptr);
        // Some systems answer with a closing backslash; the current
        // directory never has one except at the root.
        if (n > 3 && n < sizeof answer)
            StripTrailingBackslash(answer);
    }
    if (n == 0 || n >= sizeof answer)
        answer[0] = '\0';
    return answer;
}

int ChangeDrive(char letter)
{
    char drive[3] = {letter, ':', '\0'};
    return SetCurrentDirectoryA(drive) ? 0 : -1;
}

int ChangeDirectory(const char *path)
{
    if (!path)
        return 0;
    if (IsCharAlphaA(path[0]) && path[1] == ':' && ChangeDrive(path[0]) != 0)
        return 0;
    return SetCurrentDirectoryA(path) ? 1 : 0;
}

// One character of each, compared without regard to case; a double-byte
// character only equals the same two bytes.
static int SameCharacter(const char *a, const char *b, size_t length)
{
    if (length == 1)
        return CharUpperA((LPSTR)(ULONG_PTR)(unsigned char)*a) ==
               CharUpperA((LPSTR)(ULONG_PTR)(unsigned char)*b);
    return memcmp(a, b, length) == 0;
}

// Glob matching that goes back only to the last star: a pattern of many
// stars costs a few passes over the name, never one per way to split it.
static int MatchFrom(const char *name, const char *pattern)
{
    const char *star = nullptr, *star_name = nullptr;
    while (*name) {
        if (*pattern == '*') {
            while (*pattern == '*')
                pattern++;
            star = pattern;
            star_name = name;
            continue;
        }
        if (*pattern) {
            const char *next_name = Next(name), *next_pattern = Next(pattern);
            size_t n = (size_t)(next_name - name);
            if (*pattern == '?' ||
                (n == (size_t)(next_pattern - pattern) && SameCharacter(name, pattern, n))) {
                name = next_name;
                pattern = next_pattern;
                continue;
            }
        }
        if (!star)
            return 0;
        star_name = Next(star_name);
        name = star_name;
        pattern = star;
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == 0;
}

int EqualNames(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    while (*a && *b) {
        const char *next_a = Next(a), *next_b = Next(b);
        size_t n = (size_t)(next_a - a);
        if (n != (size_t)(next_b - b) || !SameCharacter(a, b, n))
            return 0;
        a = next_a;
        b = next_b;
    }
    return *a == *b;
}

int MatchesWildcard(const char *name, const char *pattern)
{
    if (!name || !pattern)
        return 0;
    if (MatchFrom(name, pattern))
        return 1;
    // As on the command line, "NAME.*" also names NAME without an extension
    // ("*.*" is every file).
    size_t n = strlen(pattern);
    if (n >= 2 && strcmp(pattern + n - 2, ".*") == 0 && !FindChar(name, '.')) {
        char shorter[PATH_BUF];
        if (n - 2 < sizeof shorter) {
            memcpy(shorter, pattern, n - 2);
            shorter[n - 2] = 0;
            return MatchFrom(name, shorter);
        }
    }
    return 0;
}

// ---- paths in lines that other programs read ------------------------------

static bool HasBlank(const char *text)
{
    return FindChar(text, ' ') != nullptr;
}

int QuotePath(char *out, size_t size, const char *path)
{
    int n = snprintf(out, size, "\"%s\"", path ? path : "");
    if (n < 0 || (size_t)n >= size) {
        if (size)
            out[0] = '\0';
        return 0;
    }
    return 1;
}

int DosLinePath(char *out, size_t size, const char *path, const char *tail)
{
    if (!tail)
        tail = "";
    char whole[2 * PATH_BUF];
    int n = snprintf(whole, sizeof whole, "%s%s", path, tail);
    if (n < 0 || (size_t)n >= sizeof whole) {
        out[0] = '\0';
        return 0;
    }
    if (!HasBlank(whole)) {
        if (CopyText(out, size, whole))
            return 1;
        out[0] = '\0';
        return 0;
    }
    // The short name exists only for what is on the disk: `path` itself,
    // not the tail (which may hold wildcards or name a file not there yet).
    char brief[PATH_BUF];
    DWORD got = GetShortPathNameA(path, brief, sizeof brief);
    if (got > 0 && got < sizeof brief && !HasBlank(brief) && !HasBlank(tail)) {
        n = snprintf(out, size, "%s%s", brief, tail);
        if (n >= 0 && (size_t)n < size)
            return 1;
        out[0] = '\0';
        return 0;
    }
    return QuotePath(out, size, whole);
}
