// The command line. Most options are written by the program itself when it
// starts another copy of itself (relaunch: -T -X; next disk: -R -P).
#include "setup/setup.h"

uint32_t crash_mode;
uint32_t quiet_finish;
uint32_t skip_modem;
uint32_t continuation;
char continuation_dir[CLIENT_DIR_BUF];
uint32_t system_check;
uint32_t offset_given;
uint32_t given_offset;
uint32_t write_version_inf;
uint32_t explicit_package;
char package_path[PATH_BUF];

static const char *SkipBlanks(const char *p)
{
    while (*p == ' ')
        p++;
    return p;
}

// Copies up to the next blank (or, with whole_rest, to the end of the
// text) into a buffer of `size` bytes. An argument that does not fit is cut
// at the buffer's end: a cut path then names a file that is not there,
// which fails cleanly later ("cannot open"), whereas refusing the option
// would silently read a different package (the program's own).
static const char *CopyArgument(const char *p, char *out, size_t size, bool whole_rest)
{
    size_t n = 0;
    while (*p && (whole_rest || *p != ' ')) {
        if (n + 1 < size)
            out[n++] = *p;
        p++;
    }
    out[n] = '\0';
    return p;
}

// A path argument: in double quotes it may hold blanks (the relaunch writes
// it so); without quotes it ends at the next blank, as older callers write
// it. The closing quote is passed over; a missing one ends at the text's end.
static const char *CopyPathArgument(const char *p, char *out, size_t size)
{
    if (*p != '"')
        return CopyArgument(p, out, size, false);
    size_t n = 0;
    for (p++; *p && *p != '"'; p++) {
        if (n + 1 < size)
            out[n++] = *p;
    }
    out[n] = '\0';
    return *p == '"' ? p + 1 : p;
}

// Leading blanks and sign, then decimal digits; stops at the first other
// character, as the C runtime's conversion does. Wraps like a 32-bit value.
static uint32_t ParseDecimal(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = (*s++ == '-');
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (uint32_t)(*s++ - '0');
    return negative ? (uint32_t)(0u - v) : v;
}

void ParseCommandLine(const char *text)
{
    if (!text || !*text)
        return;
    continuation = 0;
    quiet_finish = 0;
    write_version_inf = 0;
    system_check = 0;

    const char *p = text;
    while (*p) {
        p = SkipBlanks(p);
        if (*p == '-' || *p == '/') {
            p++;
            char letter = *p;
            if (letter)
                p++;
            if (letter >= 'a' && letter <= 'z')
                letter = (char)(letter - 'a' + 'A');
            switch (letter) {
            case 'C': crash_mode = 1; break;
            case 'D': quiet_finish = 1; break;
            case 'M': skip_modem = 1; break;
            case 'R': restart_needed = 1; break;
            case 'S': system_check = 1; break;
            case 'V': write_version_inf = 1; break;
            case 'P':
                continuation = 1;
                p = CopyArgument(SkipBlanks(p), continuation_dir, sizeof continuation_dir, true);
                break;
            case 'T': {
                char number[OFFSET_TEXT_BUF];
                offset_given = 1;
                p = CopyArgument(SkipBlanks(p), number, sizeof number, false);
                given_offset = ParseDecimal(number);
                break;
            }
            case 'X':
                explicit_package = 1;
                p = CopyPathArgument(SkipBlanks(p), package_path, sizeof package_path);
                break;
            default:
                break;  // unknown letters, and a lone '-' at the end
            }
        }
        // Whatever is glued to an option letter (-Sxyz), and a word that
        // starts with neither '-' nor '/', is skipped up to the next blank.
        while (*p && *p != ' ')
            p++;
    }
}
