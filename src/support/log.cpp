// update.log. Lines are collected in memory and written when the run ends
// (the client directory, the log's home, usually does not exist yet when
// the run starts). In crash mode every line goes straight to a file on the
// first fixed drive, so the file is complete up to the last line at any
// moment.
#include "support/support.h"
#include "setup/setup.h"

#include <stdarg.h>
#include <string.h>

// Two bytes more than a formatted line: a plain line gets its CR LF there.
static char formatted_line[LOG_LINE_BUF + 2];
static char escaped_line[LOG_ESCAPED_BUF];
static char *log_text;              // the text block; null until the first line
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

// The output of FormatLogLine: text goes in while there is room (the last
// byte stays for the NUL); a longer line is cut, its start being more use
// to a reader than nothing. The position is a local pointer, not a field
// written through the buffer, so the compiler keeps it in a register.
struct LineOut {
    char *at;
    char *last;
};

static inline void PutText(LineOut *out, const char *text, size_t len)
{
    size_t room = (size_t)(out->last - out->at);
    if (len > room)
        len = room;
    char *at = out->at;
    for (size_t i = 0; i < len; i++)
        at[i] = text[i];
    out->at = at + len;
}

static inline void PutRepeated(LineOut *out, char c, int count)
{
    for (; count > 0 && out->at < out->last; count--)
        *out->at++ = c;
}

static void PutPadded(LineOut *out, const char *text, size_t len, int width, bool left, char pad)
{
    int fill = width > (int)len ? width - (int)len : 0;
    if (!left)
        PutRepeated(out, pad, fill);
    PutText(out, text, len);
    if (left)
        PutRepeated(out, ' ', fill);
}

// "00", "01", ... "99" back to back.
static const char DIGIT_PAIRS[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v, written backwards to end just before `end`;
// returns where they start. Two digits per step: a million log lines with
// ten-digit GIDs otherwise wait on a chain of divisions each.
static char *DecimalDigits(uint32_t v, char *end)
{
    while (v >= 100) {
        uint32_t r = v % 100;
        v /= 100;
        end -= 2;
        end[0] = DIGIT_PAIRS[2 * r];
        end[1] = DIGIT_PAIRS[2 * r + 1];
    }
    if (v >= 10) {
        end -= 2;
        end[0] = DIGIT_PAIRS[2 * v];
        end[1] = DIGIT_PAIRS[2 * v + 1];
    } else {
        *--end = (char)('0' + v);
    }
    return end;
}

size_t FormatDecimal(char *out, uint32_t value)
{
    // Above 99999 the two halves are made apart: two short chains of
    // divisions the processor works on side by side instead of one long.
    char digits[10];
    char *start;
    if (value < 100000) {
        start = DecimalDigits(value, digits + sizeof digits);
    } else {
        uint32_t low = value % 100000;
        uint32_t thousands = low / 1000, tens = low % 1000 / 10;
        digits[5] = DIGIT_PAIRS[2 * thousands];
        digits[6] = DIGIT_PAIRS[2 * thousands + 1];
        digits[7] = DIGIT_PAIRS[2 * tens];
        digits[8] = DIGIT_PAIRS[2 * tens + 1];
        digits[9] = (char)('0' + low % 10);
        start = DecimalDigits(value / 100000, digits + 5);
    }
    size_t n = (size_t)(digits + sizeof digits - start);
    for (size_t i = 0; i < n; i++)
        out[i] = start[i];
    return n;
}

size_t FormatLogLine(char *out, size_t size, const char *format, va_list args)
{
    // The wvsprintfA subset the program's formats use: flags '-' and '0', a
    // width, the size prefixes 'l' and 'h', and s c d i u x X %. The run
    // logs a great many lines (a merge one per record; they mostly come
    // through LogPlainLine), where the C library's general formatter costs
    // more than the work being logged.
    if (!size)
        return 0;
    LineOut line = {out, out + size - 1};
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            // A run of plain format text, copied as it is scanned.
            char *at = line.at;
            for (; *f && *f != '%'; f++)
                if (at < line.last)
                    *at++ = *f;
            line.at = at;
            f--;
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
            p = DecimalDigits(v < 0 ? 0u - (uint32_t)v : (uint32_t)v, end);
            if (v < 0) {
                if (pad == '0' && !left) {
                    PutText(&line, "-", 1);
                    width = width > 0 ? width - 1 : 0;
                } else {
                    *--p = '-';
                }
            }
            break;
        }
        case 'u': {
            p = DecimalDigits(va_arg(args, uint32_t), end);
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
            PutText(&line, "%", 1);
            continue;
        default:
            // Not a conversion the program uses: shown as written.
            PutText(&line, start, (size_t)(f - start) + (*f ? 1 : 0));
            if (!*f)
                f--;
            continue;
        }
        PutPadded(&line, p, (size_t)(end - p), width, left, left ? ' ' : pad);
    }
    *line.at = '\0';
    return (size_t)(line.at - out);
}

// The high bit of each byte of w that lies outside 32..126 (the bytes that
// need an escape), four bytes at a time; 0 when there are none.
static inline uint32_t OutsideBytes(uint32_t w)
{
    const uint32_t ones = 0x01010101u, highs = 0x80808080u;
    uint32_t below_32 = (w - ones * 32) & ~w & highs;
    uint32_t above_126 = ((w + ones) | w) & highs;
    return below_32 | above_126;
}

static inline uint32_t OutsideByte(unsigned char c)
{
    return (unsigned char)(c - 32) >= 95;
}

// Copies n bytes of text to `to` (which may be null: nothing is copied);
// true when no byte needs an escape. A log line per record copied makes
// this worth doing a word at a time.
static bool CopyPlainText(char *to, const char *text, size_t n)
{
    uint32_t outside = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, text + i, 4);
        outside |= OutsideBytes(w);
        if (to)
            memcpy(to + i, &w, 4);
    }
    for (; i < n; i++) {
        outside |= OutsideByte((unsigned char)text[i]);
        if (to)
            to[i] = text[i];
    }
    return !outside;
}

// True when no byte of the text needs an escape.
static bool IsPlainText(const char *text, size_t n) { return CopyPlainText(nullptr, text, n); }

// Writes the text collected to the log file and empties the block, which
// stays for the lines to come: a merge logging a line per record fills it
// hundreds of times, and a fresh block each time is zeroed again.
static void WriteLogText()
{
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
    log_length = 0;
    log_text[0] = '\0';
}

// Adds a finished line (escaped, with its CR LF) to the log.
static void AddLine(const char *line, size_t n)
{
    if (crash_mode) {
        WriteCrashLine(line, n);
        return;
    }

    // The block holds as much text as is ever collected before a flush:
    // grown in small steps, it would be copied over again a dozen times
    // per flush, which a merge logging a line per record pays for at
    // every step.
    if (log_text && (size_t)log_length + n >= LOG_FLUSH_LIMIT)
        WriteLogText();
    if (!log_text) {
        log_text = (char *)AllocBlock(LOG_FLUSH_LIMIT);
        log_length = 0;
    }
    // A line is at most 1023 bytes, so after a flush it always fits with
    // its NUL. Lines are short: copied here rather than through a library
    // call per line.
    char *to = log_text + log_length;
    for (size_t i = 0; i < n; i++)
        to[i] = line[i];
    to[n] = '\0';
    log_length = (uint16_t)(log_length + n);
}

// Room left in the text block for the longest line, its CR LF and the NUL,
// without reaching the flush threshold.
static bool RoomForAnyLine()
{
    return log_text && (size_t)log_length + LOG_LINE_BUF + 2 < LOG_FLUSH_LIMIT;
}

// Ends a plain line of `length` bytes already at the end of the text block.
static void EndLineInBlock(size_t length)
{
    char *end = log_text + log_length + length;
    end[0] = '\r';
    end[1] = '\n';
    end[2] = '\0';
    log_length = (uint16_t)(log_length + length + 2);
}

void LogMessage(const char *format, ...)
{
    // The common plain line is formatted where it goes, at the end of the
    // text block, and needs nothing more than its CR LF.
    bool direct = !crash_mode && RoomForAnyLine();
    char *out = direct ? log_text + log_length : formatted_line;
    va_list args;
    va_start(args, format);
    size_t length = FormatLogLine(out, LOG_LINE_BUF, format, args);
    va_end(args);
    bool plain = IsPlainText(out, length);
    if (direct && plain) {
        EndLineInBlock(length);
        return;
    }
    if (direct) {
        // Escaped from the line buffer; the block's end gets its NUL back.
        for (size_t i = 0; i <= length; i++)
            formatted_line[i] = out[i];
        out[0] = '\0';
    }
    if (plain) {
        formatted_line[length] = '\r';
        formatted_line[length + 1] = '\n';
        AddLine(formatted_line, length + 2);
    } else {
        AddLine(escaped_line, EscapeLogLine(formatted_line, escaped_line, sizeof escaped_line));
    }
}

void LogPlainLine(const char *text, size_t length)
{
    // Checked as it is copied to the end of the text block. A line that
    // needs escaping after all, one too long, or one that finds no room
    // goes LogMessage's way.
    if (length < LOG_LINE_BUF && !crash_mode && RoomForAnyLine()) {
        if (CopyPlainText(log_text + log_length, text, length)) {
            EndLineInBlock(length);
            return;
        }
        log_text[log_length] = '\0';
    }
    LogMessage("%s", text);
}

char *PlainLineSpace()
{
    if (crash_mode)
        return nullptr;
    if (!RoomForAnyLine()) {
        if (log_text)
            WriteLogText();
        else
            log_text = (char *)AllocBlock(LOG_FLUSH_LIMIT);
    }
    return log_text + log_length;
}

void EndPlainLine(size_t length) { EndLineInBlock(length); }

void WriteOutLog()
{
    if (log_text && log_length)
        WriteLogText();
}

void FlushLog()
{
    if (crash_file != INVALID_HANDLE_VALUE) {
        CloseHandle(crash_file);
        crash_file = INVALID_HANDLE_VALUE;
    }
    if (!log_text)
        return;
    WriteLogText();
    FreeBlock(log_text);
    log_text = nullptr;
}
