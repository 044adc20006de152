// Which names a package may carry. Every name the package joins to a
// directory (member names, deletion patterns, programs to run, the
// Program Manager item) must stay inside that directory and name a plain
// file there: a package comes from a disk or a download and may have been
// made to write or delete elsewhere. The reader refuses a package with an
// unsafe name before anything is written; zovpack refuses to build one.
#include "package/package.h"

#include <string.h>

namespace {

// What each header text that names a file holds: a relative file name or
// a relative pattern (wildcards in its last part). Column 0 unless given.
struct NamedField {
    const char *field;
    int column;
    NameRule rule;
};
const NamedField kNamedFields[] = {
    {"progman_item_program", 0, NAME_FILE},
    {"next_disk_program", 0, NAME_FILE},
    {"fallback_program", 0, NAME_FILE},
    {"carry_over_files", 0, NAME_PATTERN},
    {"dest_subdirs", 0, NAME_FILE},
    {"windows_dir_deletes", 0, NAME_PATTERN},
    {"client_dir_deletes", 0, NAME_PATTERN},
    {"version_delete_files", 0, NAME_PATTERN},
    {"msie_installers", 0, NAME_FILE},
    {"setup_apps", 0, NAME_FILE},
    {"addon_apps", 0, NAME_FILE},
};

int UpperAscii(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Names the system takes for devices whatever directory or extension
// follows them: "con\x.txt" or "LPT1.DLL" open the device, and a path
// through CON\CON stops Windows 95 itself.
int IsDeviceName(const char *start, const char *end)
{
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    // The base name: up to the first dot, without trailing blanks.
    const char *stop = start;
    while (stop < end && *stop != '.')
        stop++;
    while (stop > start && stop[-1] == ' ')
        stop--;
    size_t n = (size_t)(stop - start);
    char base[8];
    if (n == 0 || n >= sizeof base)
        return 0;
    for (size_t i = 0; i < n; i++)
        base[i] = (char)UpperAscii((unsigned char)start[i]);
    base[n] = 0;
    for (const char *device : kDevices)
        if (strcmp(base, device) == 0)
            return 1;
    return n == 4 && (memcmp(base, "COM", 3) == 0 || memcmp(base, "LPT", 3) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

int IsSafeRelativeName(const char *name, NameRule rule)
{
    if (!name || !name[0])
        return 0;
    // Every component must be a real name: not empty, not made only of dots
    // and blanks ("..", and "..." which Windows 95 reads as two levels up),
    // not ending in a dot or blank (the system drops them, so the file would
    // get another name than the package gives), no device. The scan moves a
    // whole character at a time, as the path helpers do, so a double-byte
    // character whose trail byte is 0x5C is no separator.
    const char *p = name;
    for (;;) {
        const char *start = p;
        int only_dots = 1, wildcard = 0;
        char last = 0;
        while (*p && *p != '\\') {
            unsigned char c = (unsigned char)*p;
            const char *next = CharNextA(p);
            if (next == p + 1) {
                // A colon names a drive or a stream; a forward slash is a
                // separator to the system but not to the program's path
                // helpers; the others no file name may hold.
                if (c < 32 || c == ':' || c == '/' || c == '"' || c == '<' || c == '>' || c == '|')
                    return 0;
                if (c == '*' || c == '?')
                    wildcard = 1;
                if (c != '.' && c != ' ')
                    only_dots = 0;
                last = (char)c;
            } else {
                only_dots = 0;
                last = 'x';
            }
            p = next;
        }
        if (p == start || only_dots || last == '.' || last == ' ' || IsDeviceName(start, p))
            return 0;
        if (wildcard && (rule != NAME_PATTERN || *p))
            return 0;
        if (!*p)
            return 1;
        p++;
    }
}

int IsSafeMemberName(const char *name) { return IsSafeRelativeName(name, NAME_FILE); }

NameRule NameRuleOf(const char *field, int column)
{
    for (const NamedField &f : kNamedFields)
        if (f.column == column && strcmp(f.field, field) == 0)
            return f.rule;
    return NAME_NONE;
}

int IsSafeFieldText(const char *field, int column, const char *text)
{
    NameRule rule = NameRuleOf(field, column);
    // An empty text names nothing: no program, no item.
    return rule == NAME_NONE || !text || !text[0] || IsSafeRelativeName(text, rule);
}
