// update.log. Lines are collected in memory and written when the run ends
// (the client directory, the log's home, usually does not exist yet when
// the run starts). In crash mode every line goes straight to a file on the
// first fixed drive, so the file is complete up to the last line at any
// moment.
#include "support/support.h"
#include "setup/setup.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static char formatted_line[LOG_LINE_BUF];
static char escaped_line[LOG_ESCAPED_BUF];
static char *log_text;              // the text block; null until the first line
static uint16_t log_capacity;
static uint16_t log_length;         // bytes of text, without the NUL
static bool log_file_started;       // set by the first flush of the run
static HANDLE crash_file = INVALID_HANDLE_VALUE;
static char fixed_drive_path[16];

const char *FixedDriveLogPath()
{
    for (int drive = 0; drive < 26; drive++) {
        char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
        if (GetDriveTypeA(root) == DRIVE_FIXED) {
            wsprintfA(fixed_drive_path, "%c:\\update.log", 'a' + drive);
            return fixed_drive_path;
        }
    }
    lstrcpyA(fixed_drive_path, "update.log");
    return fixed_drive_path;
}

size_t EscapeLogLine(const char *text, char *out, size_t size)
{
    // Room for CR LF and the NUL is kept back; an escape that would not fit
    // ends the line, so a cut line never ends in half an escape.
    size_t limit = size - 3;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        char piece[5];
        size_t len;
        if (*p == '\n') {
            piece[0] = '\\'; piece[1] = 'n'; len = 2;
        } else if (*p == '\r') {
            piece[0] = '\\'; piece[1] = 'r'; len = 2;
        } else if (*p < 32 || *p >= 127) {
            piece[0] = '\\';
            piece[1] = (char)('0' + *p / 100);
            piece[2] = (char)('0' + *p / 10 % 10);
            piece[3] = (char)('0' + *p % 10);
            len = 4;
        } else {
            piece[0] = (char)*p; len = 1;
        }
        if (n + len > limit)
            break;
        memcpy(out + n, piece, len);
        n += len;
    }
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}

static HANDLE OpenForAppend(const char *path)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        SetFilePointer(h, 0, nullptr, FILE_END);
    return h;
}

static HANDLE CreateAnew(const char *path)
{
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

static void WriteCrashLine(const char *line, size_t n)
{
    const char *path = FixedDriveLogPath();
    if (crash_file == INVALID_HANDLE_VALUE) {
        crash_file = CreateAnew(path);
        if (crash_file == INVALID_HANDLE_VALUE)
            return;  // the line is lost; the run goes on
    }
    DWORD written;
    WriteFile(crash_file, line, (DWORD)n, &written, nullptr);
    // Closing after every line puts it on the disk before we go on; a
    // failed reopen loses lines until a later one succeeds.
    CloseHandle(crash_file);
    crash_file = OpenForAppend(path);
}

void LogMessage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = vsnprintf(formatted_line, sizeof formatted_line, format, args);
    va_end(args);
    if (count < 0)
        return;
    // A longer line has been cut at 767 bytes by vsnprintf: keeping its
    // start is more use to a reader than dropping it.

    size_t n = EscapeLogLine(formatted_line, escaped_line, sizeof escaped_line);

    if (crash_mode) {
        WriteCrashLine(escaped_line, n);
        return;
    }

    if (!log_text) {
        log_text = (char *)AllocBlock(LOG_BLOCK_STEP);
        log_capacity = LOG_BLOCK_STEP;
        log_length = 0;
    }
    if ((size_t)log_length + n >= LOG_FLUSH_LIMIT) {
        FlushLog();
        log_text = (char *)AllocBlock(LOG_BLOCK_STEP);
        log_capacity = LOG_BLOCK_STEP;
        log_length = 0;
    } else if ((size_t)log_length + n >= log_capacity) {
        uint16_t bigger = (uint16_t)(log_capacity + LOG_BLOCK_STEP);
        char *grown = (char *)AllocBlock(bigger);
        memcpy(grown, log_text, log_length);
        FreeBlock(log_text);
        log_text = grown;
        log_capacity = bigger;
    }
    // A line is at most 1023 bytes and the capacity grows in steps of 4000,
    // so after the steps above the line and its NUL always fit.
    memcpy(log_text + log_length, escaped_line, n + 1);
    log_length = (uint16_t)(log_length + n);
}

void FlushLog()
{
    if (crash_file != INVALID_HANDLE_VALUE) {
        CloseHandle(crash_file);
        crash_file = INVALID_HANDLE_VALUE;
    }
    if (!log_text)
        return;

    char target[PATH_BUF] = "";
    if (setup_error != 0)
        lstrcpyA(target, FixedDriveLogPath());
    else if (client_dir[0] && PathExists(client_dir))
        JoinPath(target, client_dir, "update.log", (const char *)nullptr);

    if (target[0]) {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (log_file_started)
            h = OpenForAppend(target);
        if (h == INVALID_HANDLE_VALUE)
            h = CreateAnew(target);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written;
            WriteFile(h, log_text, log_length, &written, nullptr);
            CloseHandle(h);
        }
    }
    log_file_started = true;
    FreeBlock(log_text);
    log_text = nullptr;
    log_capacity = 0;
    log_length = 0;
}
