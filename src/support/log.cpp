// update.log. Lines are collected in memory and written when the run ends
// (the client directory, the log's home, usually does not exist yet when
// the run starts). In crash mode every line goes straight to a file on the
// first fixed drive, so the file is complete up to the last line at any
// moment.
#include "support/support.h"
#include "setup/setup.h"

#include <stdarg.h>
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
        if (*p >= 32 && *p < 127) {
            if (n + 1 > limit)
                break;
            out[n++] = (char)*p;
            continue;
        }
        char piece[5];
        size_t len;
        if (*p == '\n') {
            piece[0] = '\\'; piece[1] = 'n'; len = 2;
        } else if (*p == '\r') {
            piece[0] = '\\'; piece[1] = 'r'; len = 2;
        } else {
            piece[0] = '\\';
            piece[1] = (char)('0' + *p / 100);
            piece[2] = (char)('0' + *p / 10 % 10);
            piece[3] = (char)('0' + *p % 10);
            len = 4;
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

// Appends one character while there is room (the last byte stays for the
// NUL); a longer line is cut, its start being more use to a reader than
// nothing.
struct LineOut {
    char *buf;
    size_t size, used;
    void Put(char c)
    {
        if (used + 1 < size)
            buf[used++] = c;
    }
};

static void PutPadded(LineOut *out, const char *text, size_t len, int width, bool left, char pad)
{
    for (int i = (int)len; !left && i < width; i++)
        out->Put(pad);
    for (size_t i = 0; i < len; i++)
        out->Put(text[i]);
    for (int i = (int)len; left && i < width; i++)
        out->Put(' ');
}

size_t FormatLogLine(char *out, size_t size, const char *format, va_list args)
{
    // The wvsprintfA subset the program's formats use: flags '-' and '0', a
    // width, the size prefixes 'l' and 'h', and s c d i u x X %. A log line
    // is formatted for every record a merge copies, where the C library's
    // general formatter costs more than the copying itself.
    LineOut line = {out, size, 0};
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            line.Put(*f);
            continue;
        }
        const char *start = f++;
        bool left = false;
        char pad = ' ';
        for (; *f == '-' || *f == '0'; f++) {
            if (*f == '-')
                left = true;
            else
                pad = '0';
        }
        int width = 0;
        for (; *f >= '0' && *f <= '9'; f++)
            width = width * 10 + (*f - '0');
        while (*f == 'l' || *f == 'h')
            f++;
        char digits[12];
        char *end = digits + sizeof digits, *p = end;
        switch (*f) {
        case 's': {
            const char *text = va_arg(args, const char *);
            if (!text)
                text = "(null)";
            PutPadded(&line, text, strlen(text), width, left, ' ');
            continue;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            PutPadded(&line, &c, 1, width, left, ' ');
            continue;
        }
        case 'd':
        case 'i': {
            int32_t v = va_arg(args, int32_t);
            uint32_t magnitude = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            do {
                *--p = (char)('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude);
            if (v < 0) {
                if (pad == '0' && !left) {
                    line.Put('-');
                    width = width > 0 ? width - 1 : 0;
                } else {
                    *--p = '-';
                }
            }
            break;
        }
        case 'u': {
            uint32_t v = va_arg(args, uint32_t);
            do {
                *--p = (char)('0' + v % 10);
                v /= 10;
            } while (v);
            break;
        }
        case 'x':
        case 'X': {
            const char *hex = *f == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            uint32_t v = va_arg(args, uint32_t);
            do {
                *--p = hex[v & 15];
                v >>= 4;
            } while (v);
            break;
        }
        case '%':
            line.Put('%');
            continue;
        default:
            // Not a conversion the program uses: shown as written.
            for (; start <= f && *start; start++)
                line.Put(*start);
            if (!*f)
                f--;
            continue;
        }
        PutPadded(&line, p, (size_t)(end - p), width, left, left ? ' ' : pad);
    }
    out[line.used] = '\0';
    return line.used;
}

void LogMessage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    FormatLogLine(formatted_line, sizeof formatted_line, format, args);
    va_end(args);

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
