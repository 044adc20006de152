// Carry-over renaming: before any package file is written, files of the
// client's previous contents that a rule names get a new name or a new
// extension, descending into subdirectories (one rule appended per
// directory found, visited later in the same pass).
//
// Where the pass reads from: client_dir. The rules name files of the
// client's previous contents, and those are in client_dir; the merge source
// directory is not known yet when the pass runs (it is set only when
// IDB\MERGE.DB is installed, and then it is client_dir too). Searching
// relative to the process's current directory instead would rename files
// wherever the program happened to be started (a CD-ROM, the temporary
// directory, a download directory), outside the places the package names.
#include "install/install.h"

#include <string.h>
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

namespace {

const char kMove[] = "move";

// A replacement name or extension must stay one name in its directory.
int IsPlainName(const char *text)
{
    if (!text[0] || strcmp(text, ".") == 0 || FindSubstring(text, ".."))
        return 0;
    for (const char *p = text; *p; p = CharNextA(p))
        if (*p == '\\' || *p == '/' || *p == ':')
            return 0;
    return 1;
}

// Appends a rule (pattern, new name) to carry_over_files: both column
// arrays grow by one; the old arrays are released. The texts are new blocks.
void AppendRule(char *pattern, const char *new_name)
{
    uint16_t count = carry_over_files.count;
    if (count == 0xFFFF) {
        FreeBlock(pattern);
        return;
    }
    size_t len = strlen(new_name);
    char *name_copy = (char *)AllocBlock(len + 1);
    memcpy(name_copy, new_name, len + 1);
    for (int c = 0; c < 2; c++) {
        char **grown = (char **)AllocBlock((count + 1) * sizeof(char *));
        if (carry_over_files.column[c]) {
            memcpy(grown, carry_over_files.column[c], count * sizeof(char *));
            FreeBlock(carry_over_files.column[c]);
        }
        grown[count] = c == 0 ? pattern : name_copy;
        carry_over_files.column[c] = grown;
    }
    carry_over_files.count = count + 1;
}

// The name a found file gets under the rule's new name ("*.EXT" or a name).
void NewFileName(const char *found, const char *rule_name, char *out, size_t size)
{
    if (rule_name[0] != '*') {
        CopyText(out, size, rule_name);
        return;
    }
    const char *dot = FindChar(found, '.');
    if (!dot) {
        CopyText(out, size, found);
        return;
    }
    const char *ext = strlen(rule_name) >= 2 ? rule_name + 2 : "";
    size_t keep = (size_t)(dot - found) + 1;
    if (keep >= size) {
        out[0] = 0;
        return;
    }
    memcpy(out, found, keep);
    CopyText(out + keep, size - keep, ext);
}

void RenameMatches(uint16_t index, const char *source)
{
    const char *pattern = carry_over_files.column[0][index];
    const char *rule_name = carry_over_files.column[1][index];
    if (!pattern || !IsSafeRelativeName(pattern, NAME_PATTERN)) {
        LogMessage("Carry-over pattern refused: %s", pattern ? pattern : "");
        return;
    }
    const char *checked = rule_name[0] == '*' ? (strlen(rule_name) > 2 ? rule_name + 2 : "x")
                                              : rule_name;
    if (strcmp(rule_name, kMove) != 0 && !IsPlainName(checked)) {
        LogMessage("Carry-over name refused: %s", rule_name);
        return;
    }
    char search[PATH_BUF], pattern_dir[PATH_BUF];
    if (!JoinPath(search, source, pattern, nullptr))
        return;
    DirectoryPart(pattern_dir, pattern);

    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(search, &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const char *name = found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (name[0] == '.' || strcmp(rule_name, kMove) == 0)
                continue;
            char *sub_pattern = JoinPath(nullptr, pattern_dir, name, "*.*", nullptr);
            if (!sub_pattern)
                continue;
            char dir[CLIENT_DIR_BUF];
            CreateDirectoryChain(ClientPath(dir, sub_pattern));
            AppendRule(sub_pattern, rule_name);
            continue;
        }
        if (strcmp(rule_name, kMove) == 0)
            continue;
        char new_name[MAX_PATH], from[PATH_BUF], to[PATH_BUF];
        NewFileName(name, rule_name, new_name, sizeof new_name);
        if (!new_name[0] || !JoinPath(from, source, pattern_dir, name, nullptr) ||
            !JoinPath(to, client_dir, pattern_dir, new_name, nullptr))
            continue;
        // A file that keeps its name (no extension to replace, or one it
        // already has) is left alone: deleting the "destination" first
        // would delete the file itself.
        if (lstrcmpiA(from, to) == 0)
            continue;
        LogMessage("Rename: %s -> %s", from, to);
        // An existing file of the new name goes aside, and the rename is
        // noted: both are undone when the update does not commit.
        if (!JournalRename(from, to))
            LogMessage("Rename failed");
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

}  // namespace

void CarryOverFiles(int pass)
{
    if (pass != CARRY_OVER_RENAME || !client_dir[0] || !carry_over_files.column[1])
        return;
    char source[CLIENT_DIR_BUF];
    CopyText(source, sizeof source, client_dir);
    // The count is read afresh: rules appended for subdirectories are
    // visited after all earlier ones.
    for (uint16_t i = 0; i < carry_over_files.count; i++) {
        const char *rule_name = carry_over_files.column[1][i];
        if (!rule_name || !rule_name[0])
            continue;   // a preserve rule
        RenameMatches(i, source);
    }
}
