// The installation loop: every member of the file table, in table order,
// copied out of the package into a temporary archive in the staging
// directory of its destination, expanded there by the decompression
// library, checked against the table's size, put in place, and handed on
// when it is a system file.
#include "install/install.h"

#include <string.h>
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

uint32_t carry_over_mode;
char merge_source_dir[CLIENT_DIR_BUF];

namespace {

const char kMergeMember[] = "IDB\\MERGE.DB";
// Messages are looked at between members at most this often (ms): a
// member can take less time than a look at the queue, and a Cancel click
// still takes effect within a hundredth of a second.
const DWORD PUMP_INTERVAL_MS = 10;
// A member of at least this many stored bytes has its name shown at once.
const uint32_t LARGE_MEMBER = 1024 * 1024;

enum {
    GAUGE_SCALE_LIMIT = 10000000,    // above this many bytes the gauge counts tens
    DISPLAY_LIMIT = 30,              // longer destination paths are shown shortened
    DISPLAY_TAIL = 24,
    LOOP_PATH_BUF = 512,             // client_dir (400) plus a table name
};

// Library results the loop tells apart.
enum : uint32_t {
    UNZIP_OK = 0,
    UNZIP_OK_TOO = 49,
    UNZIP_NO_MEMORY = 4,
    UNZIP_NO_MEMORY_2 = 5,
    UNZIP_DISK_FULL = 28,
    UNZIP_DISK_FULL_2 = 50,
};

// 1000 + the library's code, kept inside the 16-bit error code.
uint16_t DecompressorError(uint32_t result)
{
    return result > 0xFFFFu - ERR_DECOMP_BASE ? 0xFFFFu : (uint16_t)(ERR_DECOMP_BASE + result);
}

// Format "%s\%s" into out (LOOP_PATH_BUF bytes); empty when it does not fit.
void JoinTwo(char *out, const char *dir, const char *name)
{
    size_t a = strlen(dir), b = strlen(name);
    if (a + 1 + b >= LOOP_PATH_BUF) {
        out[0] = 0;
        return;
    }
    memcpy(out, dir, a);
    out[a] = '\\';
    memcpy(out + a + 1, name, b + 1);
}

}  // namespace

// Where entry `name` goes. Returns 1 for a system file (staged in
// client_dir; InstallSystemFile moves it).
int PlanDestination(const char *name, char *unzip_dir, char *dest, char *short_text)
{
    char dir[PATH_BUF];
    DirectoryPart(dir, name);
    const char *file = FilePart(name);
    if (lstrcmpiA(dir, "SYSTEM") == 0) {
        CopyText(unzip_dir, LOOP_PATH_BUF, client_dir);
        JoinTwo(dest, client_dir, file);
        CopyText(short_text, LOOP_PATH_BUF, file);
        return 1;
    }
    if (lstrcmpiA(dir, "WINDOWS") == 0) {
        CopyText(unzip_dir, LOOP_PATH_BUF, windows_dir);
        JoinTwo(dest, windows_dir, file);
        CopyText(short_text, LOOP_PATH_BUF, file);
        return 0;
    }
    ClientPath(unzip_dir, dir);
    ClientPath(dest, name);
    size_t len = strlen(dest);
    if (len > DISPLAY_LIMIT) {
        // The tail starts at a whole character: at most DISPLAY_TAIL bytes,
        // one fewer when a double-byte character straddles the cut.
        const char *tail = dest;
        while (*tail && (size_t)(tail - dest) < len - DISPLAY_TAIL)
            tail = CharNextA(tail);
        memcpy(short_text, "...", 3);
        CopyText(short_text + 3, LOOP_PATH_BUF - 3, tail);
    } else {
        CopyText(short_text, LOOP_PATH_BUF, dest);
    }
    return 0;
}

namespace {

// The name goes up at once for a member large enough to take a while;
// the names of small members, hundreds a second, only as fast as a person
// could read them.
void ShowCurrentFile(HWND dialog, const char *dest, const char *short_text, int now)
{
    if (!dialog)
        return;
    char text[LOOP_PATH_BUF];
    CopyText(text, sizeof text, strlen(dest) > DISPLAY_LIMIT ? short_text : dest);
    CharUpperA(text);
    ShowTextSoon(DialogItem(dialog, IDC_TEXT), text, now);
}

// Expands the archive into the staging directory, asking the user again
// while memory or disk space is short. 1 when expanded; 0 with the setup
// error code set.
int ExpandMember(HWND dialog, const char *archive, const char *stage_dir, const char *staged)
{
    for (;;) {
        // A copy left by an earlier attempt would make the library stop.
        if (PathExists(staged))
            DeleteFileA(staged);
        uint32_t r = UnzipToDirectory(dialog, archive, stage_dir);
        if (r == UNZIP_OK || r == UNZIP_OK_TOO)
            return 1;
        LogMessage("Decompression of %s returned %lu", archive, (unsigned long)r);
        if (r == UNZIP_NO_MEMORY || r == UNZIP_NO_MEMORY_2) {
            if (AskRetryCancel(LoadMessage(1, IDS_NO_MEMORY)))
                continue;
        } else if (r == UNZIP_DISK_FULL || r == UNZIP_DISK_FULL_2) {
            if (AskRetryCancel(LoadMessage(1, IDS_NO_DISK_SPACE)))
                continue;
            if (fallback_program[0])
                offer_fallback = 1;
        }
        setup_error = DecompressorError(r);
        return 0;
    }
}

// Checked members wait in their staging directories and take their
// places in groups: the journal lines of a group are written and flushed
// once, then its files are moved. No change to a file comes before its
// line is on the disk, and a group costs one flush instead of one per
// member (a third more installation time). A staged member takes the
// room its placed copy will: the estimate counts every member and no
// credit for the files they replace, so waiting costs no room.
enum { PLACE_GROUP = 32 };

struct Staged {
    char staged[LOOP_PATH_BUF];
    char dest[LOOP_PATH_BUF];
    int system;
};
Staged group[PLACE_GROUP];
uint32_t group_count;

int InGroup(const char *staged)
{
    for (uint32_t i = 0; i < group_count; i++)
        if (lstrcmpiA(group[i].staged, staged) == 0)
            return 1;
    return 0;
}

// Every waiting member into its place, the old file of its name renamed
// aside until the commit point, and the system files handed on. 1 when
// all are in place; 0 with the setup error set, or with cancel_request
// set when the user stopped at a system file's prompt.
int PlaceGroup()
{
    char asides[PLACE_GROUP][PATH_BUF];
    uint32_t count = group_count;
    group_count = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!AnnounceReplace(group[i].dest, asides[i])) {
            setup_error = ERR_TARGET_CREATE;
            return 0;
        }
    }
    if (!FlushJournal()) {
        setup_error = ERR_TARGET_CREATE;
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        const Staged &item = group[i];
        if (!MoveAside(item.dest, asides[i]) || !MovePath(item.staged, item.dest)) {
            LogMessage("Couldn't move %s into place", item.dest);
            setup_error = ERR_TARGET_CREATE;
            return 0;
        }
        if (item.system && !InstallSystemFile(item.dest)) {
            setup_error = ERR_SYSTEM_FILE;
            return 0;
        }
        if (cancel_request)
            return 0;
    }
    return 1;
}

// The loop's one temporary archive: every member is copied into it in
// turn, over the previous one, and the library expands it from there.
// Creating and deleting a file per member cost more than the copy itself:
// a file system looks past every recently deleted file each time it
// creates one, so the cost of a create grew with the members done. It
// lives in the client directory's staging directory (the drive the space
// estimate counts it on; the rollback and the commit remove it with the
// directory) and is deleted after the loop.
char temp_archive[LOOP_PATH_BUF];

int IsEntryFileName(const char *name)
{
    for (uint16_t i = 0; i < file_count; i++)
        if (lstrcmpiA(FilePart(file_table[i]->name), name) == 0)
            return 1;
    return 0;
}

// dec<4 hex digits>.TMP, as the system's temporary-name service forms
// them, with the first number no member's file has: the staged copy of a
// member of that name would otherwise land on the archive.
int TemporaryArchive()
{
    if (temp_archive[0])
        return 1;
    char stage[PATH_BUF], file[16];
    if (!StagingDirectory(stage, client_dir))
        return 0;
    for (unsigned n = 1; n <= 0xFFFFu; n++) {
        wsprintfA(file, "dec%04X.TMP", n);
        if (!IsEntryFileName(file)) {
            JoinTwo(temp_archive, stage, file);
            return temp_archive[0] != 0;
        }
    }
    return 0;
}

void DropTemporaryArchive()
{
    if (temp_archive[0])
        DeleteFileA(temp_archive);
    temp_archive[0] = 0;
}

// One entry; 1 when it is in place, 0 when the loop must stop (setup error
// set, or the user asked to stop). `done` is the bytes of earlier entries.
int InstallEntry(HWND dialog, const FileEntry *entry, uint32_t done, uint32_t scale)
{
    char unzip_dir[LOOP_PATH_BUF], dest[LOOP_PATH_BUF];
    char short_text[LOOP_PATH_BUF];
    const char *name = entry->name;

    if (lstrcmpiA(name, kMergeMember) == 0)
        CopyText(merge_source_dir, sizeof merge_source_dir, client_dir);
    if (dialog)
        SendMessageA(DialogItem(dialog, IDC_GAUGE), GAUGE_SETPOS, 0, (LPARAM)(done / scale));

    // The archive must hold this entry's file and size before anything is
    // written for it: the library writes what the archive says.
    int raw = raw_member_name[0] && lstrcmpiA(name, raw_member_name) == 0;
    if (!raw && !CheckMemberArchive(entry))
        return 0;

    int system = PlanDestination(name, unzip_dir, dest, short_text);
    if (!dest[0] || !unzip_dir[0]) {
        setup_error = ERR_TARGET_CREATE;   // a path too long for the system
        return 0;
    }
    if (lstrcmpiA(name, LoadShortString(IDS_GAME_MEMBER)) == 0)
        WriteGamePif();
    CreateDirectoryChain(unzip_dir);
    // The member is written and checked in a staging directory beside its
    // destination (same drive: moving it into place costs no room). A new
    // file too: the library writes a temporary file of its own beside its
    // output, which only the staging directory's removal is sure to take.
    char stage[PATH_BUF], staged[LOOP_PATH_BUF];
    if (!StagingDirectory(stage, unzip_dir)) {
        setup_error = ERR_TARGET_CREATE;
        return 0;
    }
    JoinTwo(staged, stage, FilePart(dest));
    // A member of a name already waiting (the same file twice in the table)
    // would be written over it: the waiting ones go first.
    if (InGroup(staged) && !PlaceGroup())
        return 0;
    ShowCurrentFile(dialog, dest, short_text, entry->packed_size >= LARGE_MEMBER);

    // The raw member is written as it is stored; any other goes through
    // the archive, cut to this member's length (the library finds the
    // archive's directory at its end).
    const char *target = raw ? staged : TemporaryArchive() ? temp_archive : "";
    HANDLE file = target[0] && staged[0]
        ? CreateFileA(target, GENERIC_WRITE, 0, nullptr, raw ? CREATE_ALWAYS : OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr)
        : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        setup_error = ERR_TARGET_CREATE;
        return 0;
    }
    int copied = CopyMemberBytes(file, entry, dialog, done, scale);
    if (copied && !SetEndOfFile(file)) {
        setup_error = ERR_COPY_WRITE;
        copied = 0;
    }
    int closed = CloseHandle(file);
    // A stop leaves nothing behind in the staging directory (the archive
    // goes after the loop).
    if (!copied) {
        if (raw)
            DeleteFileA(staged);
        return 0;
    }
    if (!closed) {
        setup_error = ERR_TARGET_CLOSE;
        return 0;
    }
    PumpMessagesEvery(PUMP_INTERVAL_MS);
    if (cancel_request) {
        if (raw)
            DeleteFileA(staged);
        return 0;
    }
    if (!raw) {
        if (!ExpandMember(dialog, temp_archive, stage, staged))
            return 0;
        // A file that is not there (or a directory) has no size, not size 0.
        DWORD attributes = GetFileAttributesA(staged);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            GetFileSizeByName(staged) != entry->size) {
            LogMessage("Size of %s differs from the package", dest);
            DeleteFileA(staged);
            setup_error = ERR_SIZE_MISMATCH;
            return 0;
        }
    }
    Staged &item = group[group_count++];
    CopyText(item.staged, sizeof item.staged, staged);
    CopyText(item.dest, sizeof item.dest, dest);
    item.system = system;
    return group_count < PLACE_GROUP || PlaceGroup();
}

// A database named by merge_list_a or merge_list_b: the package stores it
// as it is and the merge passes read it in place from the package; it is no
// file of the client's directory (the space estimate and the gauge range
// leave it out too). Expanding it would fail, as it is no archive.
int IsMergeMember(const char *name)
{
    const TextList *lists[] = {&merge_list_a, &merge_list_b};
    for (const TextList *list : lists)
        for (uint16_t i = 0; i < list->count; i++)
            if (list->column[0] && list->column[0][i] && lstrcmpiA(list->column[0][i], name) == 0)
                return 1;
    return 0;
}

}  // namespace

char *ClientPath(char *out, const char *name)
{
    if (!name || !name[0]) {
        CopyText(out, CLIENT_DIR_BUF, client_dir);
        return out;
    }
    size_t a = strlen(client_dir), b = strlen(name);
    if (a + 1 + b >= CLIENT_DIR_BUF) {
        out[0] = 0;   // refused rather than cut into another file's name
        return out;
    }
    memcpy(out, client_dir, a);
    out[a] = '\\';
    memcpy(out + a + 1, name, b + 1);
    return out;
}

int InstallFiles()
{
    // A code set before the installation (a temporary copy that could not
    // be written) is reported at the end; it does not undo this run.
    uint16_t earlier_error = setup_error;
    temp_archive[0] = 0;
    group_count = 0;
    if (!BeginRunJournal())
        return 0;
    PrepareDestination();
    if (!ExtractDecompressor() || !LoadDecompressor()) {
        RollBackRun();
        return 0;
    }
    LogMessage("Installing files");
    cancel_request = 0;

    UINT dialog_id = continuation ? IDD_INSTALL_PROGRESS : IDD_PROGRESS;
    HWND dialog = OpenModelessDialog(dialog_id, ProgressDialogProc);
    uint32_t range = package_total_size - merge_total_a - merge_total_b;
    uint32_t scale = range > GAUGE_SCALE_LIMIT ? 10 : 1;
    if (dialog)
        SendDlgItemMessageA(dialog, IDC_GAUGE, GAUGE_SETRANGE, 0, (LPARAM)(range / scale));

    uint32_t done = skip_first && file_count ? file_table[0]->size : 0;
    int failed = 0;
    for (uint16_t i = skip_first; i < file_count; i++) {
        const FileEntry *entry = file_table[i];
        if (carry_over_mode && IsPreserved(entry->name)) {
            LogMessage("Not installing %s (preserved)", entry->name);
            done += entry->size;
            continue;
        }
        if (IsMergeMember(entry->name)) {
            LogMessage("Not installing %s (merged from the package)", entry->name);
            continue;
        }
        if (!InstallEntry(dialog, entry, done, scale)) {
            failed = !cancel_request || setup_error != 0;
            break;
        }
        done += entry->size;
        PumpMessagesEvery(PUMP_INTERVAL_MS);
        if (cancel_request)
            break;
    }
    // The last members waiting; a stop leaves them to the rollback, which
    // removes the staging directories.
    if (!failed && !cancel_request && group_count && !PlaceGroup())
        failed = !cancel_request || setup_error != 0;
    group_count = 0;
    DropTemporaryArchive();
    if ((done == package_total_size || done == range) && dialog)
        SendDlgItemMessageA(dialog, IDC_GAUGE, GAUGE_SETPOS, 0, (LPARAM)(done / scale));
    if (dialog)
        CloseModelessDialog(dialog_id);

    // Nothing of a run that stops here stays: every mode rolls back before
    // anything is reported.
    if (failed || setup_error != earlier_error) {
        RollBackRun();
        return 0;
    }
    if (cancel_request) {
        LogMessage("User stopped install");
        RollBackRun();
        if (!continuation && !fallback_program[0])
            ShowDialog(IDD_USER_STOPPED, nullptr);
        return 0;
    }
    return 1;
}

void PrepareDestination()
{
    carry_over_mode = 1;
    LogMessage("Preparing dest dir");
    char path[CLIENT_DIR_BUF];
    for (uint16_t i = 0; i < dest_subdirs.count; i++) {
        const char *name = dest_subdirs.column[0][i];
        if (name && IsSafeMemberName(name))
            CreateDirectoryChain(ClientPath(path, name));
    }
    CarryOverFiles(CARRY_OVER_RENAME);
}

int IsPreserved(const char *name)
{
    char name_dir[PATH_BUF], name_base[16], name_ext[16];
    DirectoryPart(name_dir, name);
    ShortBaseName(name_base, name);
    ShortExtension(name_ext, name);
    for (uint16_t i = 0; i < carry_over_files.count; i++) {
        const char *pattern = carry_over_files.column[0][i];
        const char *new_name = carry_over_files.column[1] ? carry_over_files.column[1][i] : nullptr;
        if (!pattern || (new_name && new_name[0]))
            continue;
        char dir[PATH_BUF], base[16], ext[16];
        DirectoryPart(dir, pattern);
        if (lstrcmpiA(dir, name_dir) != 0)
            continue;
        ShortBaseName(base, pattern);
        if (base[0] != '*' && lstrcmpiA(base, name_base) != 0)
            continue;
        ShortExtension(ext, pattern);
        if (ext[0] == '*' || lstrcmpiA(ext, name_ext) == 0)
            return 1;
    }
    return 0;
}

void CleanUpInstalledFiles()
{
    // Only what the run journal names: the user's old files come back
    // under their names, the files the run created go.
    RollBackRun();
}
