// The update as one unit. Until the commit point (files installed, the
// merge done, its registry writes made) every change the run makes to the
// client's files can be undone: a file about to be replaced is renamed
// aside in its own directory (no room needed), a file the run creates is
// noted, a carry-over rename is noted, and the main database changes under
// the engine's transaction. What is done is written to the run journal,
// and the journal flushed, before it is done, so the rollback reads
// everything it needs from the disk, even after a power loss: a run that
// fails or is cancelled rolls back through it, and a run that was killed
// is rolled back by the next start of the program, or at the next start
// of Windows by a copy of the program registered under RunOnce. Format
// and choices: docs/run.md.
#include "install/install.h"

#include <stdio.h>
#include <string.h>
#include "clientdb/clientdb.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

namespace {

const char kJournalName[] = "ZOVUNDO.JNL";
const char kUndoProgram[] = "ZOVUNDO.EXE";
const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char kRunOnceValue[] = "ZOVUndo";
const char kMagic[] = "Z ZOVRUN 1";   // the first line
const char kStageName[] = "ZOVSTAGE.TMP";

enum {
    LINE_BUF = 2 * PATH_BUF + 8,
    // Staging directories the run has made or found, remembered so that a
    // package whose members take turns between directories does not ask
    // the system about one for every member.
    STAGE_MEMO = 32,
};

HANDLE journal = INVALID_HANDLE_VALUE;
int journal_unflushed;       // lines written since the last flush
uint32_t restart_before;     // restart_needed as the run found it
uint32_t aside_counter;
char stage_memo[STAGE_MEMO][PATH_BUF];
uint32_t stage_memo_count;   // entries used; past STAGE_MEMO the oldest go

int JournalPath(char *out, const char *name)
{
    return JoinPath(out, windows_dir, name, nullptr) != nullptr;
}

// One line, "K TEXT" or "K A|B", handed to the system. It is not on the
// disk before FlushJournal: a change it announces waits for that (a power
// loss may otherwise keep the change and lose the line). A flush per line
// would cost a third more installation time; the loop announces a group
// of members and flushes once.
int Note(char kind, const char *a, const char *b)
{
    if (journal == INVALID_HANDLE_VALUE)
        return 1;
    char line[LINE_BUF];
    int n = b ? snprintf(line, sizeof line, "%c %s|%s\r\n", kind, a, b)
              : snprintf(line, sizeof line, "%c %s\r\n", kind, a ? a : "");
    if (n < 0 || (size_t)n >= sizeof line)
        return 0;
    DWORD written = 0;
    journal_unflushed = 1;
    return WriteFile(journal, line, (DWORD)n, &written, nullptr) && written == (DWORD)n;
}

void SetRecoveryEntry(int on)
{
    HKEY key;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kRunOnceKey, &key) != ERROR_SUCCESS)
        return;
    if (on) {
        char program[PATH_BUF], command[PATH_BUF + 8];
        if (JournalPath(program, kUndoProgram) &&
            snprintf(command, sizeof command, "\"%s\" -U", program) < (int)sizeof command)
            RegSetValueExA(key, kRunOnceValue, 0, REG_SZ, (const BYTE *)command,
                           (DWORD)strlen(command) + 1);
    } else {
        RegDeleteValueA(key, kRunOnceValue);
    }
    RegCloseKey(key);
}

// The program image without its package, where the recovery can find it
// whatever became of the package's medium.
void WriteUndoProgram()
{
    char path[PATH_BUF];
    if (!JournalPath(path, kUndoProgram) || package_offset == 0 ||
        package_handle == INVALID_HANDLE_VALUE || package_handle == nullptr)
        return;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        LogMessage("Couldn't write %s", path);
        return;
    }
    FileEntry image;
    memset(&image, 0, sizeof image);
    image.size = image.packed_size = package_offset;
    uint16_t error = setup_error;
    // On the disk before the RunOnce entry that names it.
    if (!CopyMemberBytes(file, &image, nullptr, 0) || !FlushFileBuffers(file))
        LogMessage("Couldn't write %s", path);
    setup_error = error;
    CloseHandle(file);
}

void RemoveStageDirectory(const char *dir)
{
    char search[PATH_BUF];
    if (!JoinPath(search, dir, "*.*", nullptr))
        return;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(search, &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            char path[PATH_BUF];
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                JoinPath(path, dir, found.cFileName, nullptr))
                DeleteFileA(path);
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(dir);
}

char *MainDatabasePath(char *out, const char *dir)
{
    return JoinPath(out, dir, "IDB", "MAIN.IDX", nullptr);
}

// The journal's lines, read from the disk: a block (FreeBlock) whose lines
// are cut at their ends; `lines` gets up to `max` starts, `*count` their
// number. Null when the journal is not one of ours.
char *ReadLines(HANDLE file, char ***lines, uint32_t *count)
{
    *count = 0;
    *lines = nullptr;
    DWORD size = GetFileSize(file, nullptr);
    if (size == INVALID_FILE_SIZE || size > 64u * 1024 * 1024)
        return nullptr;
    char *text = (char *)AllocBlock(size + 1);
    DWORD got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file, text, size, &got, nullptr)) {
        FreeBlock(text);
        return nullptr;
    }
    text[got] = 0;
    SetFilePointer(file, 0, nullptr, FILE_END);
    uint32_t max = 1;
    for (DWORD i = 0; i < got; i++)
        max += text[i] == '\n';
    *lines = (char **)AllocBlock(max * sizeof(char *));
    for (char *p = text; *p && *count < max;) {
        char *end = strchr(p, '\n');
        // A line cut short by the end of the process announced nothing done.
        if (!end)
            break;
        *end = 0;
        if (end > p && end[-1] == '\r')
            end[-1] = 0;
        (*lines)[(*count)++] = p;
        p = end + 1;
    }
    if (*count == 0 || strcmp((*lines)[0], kMagic) != 0) {
        FreeBlock(*lines);
        FreeBlock(text);
        *lines = nullptr;
        return nullptr;
    }
    return text;
}

// "A|B" split in place; 0 when there is no bar.
int SplitPair(char *text, char **second)
{
    char *bar = strchr(text, '|');
    if (!bar)
        return 0;
    *bar = 0;
    *second = bar + 1;
    return 1;
}

// Whether the run had reached its commit point: the last of the commit
// and abort markers is a commit.
int Committed(char **lines, uint32_t count)
{
    for (uint32_t i = count; i-- > 1;) {
        if (lines[i][0] == 'K')
            return 1;
        if (lines[i][0] == 'A')
            return 0;
    }
    return 0;
}

// An old file that was read-only keeps that attribute aside: it is cleared
// before the delete. One that still cannot go (held open by another
// program) stays under its aside name; the update has committed all the same.
void DeleteAside(const char *aside)
{
    if (DeleteFileA(aside) || !PathExists(aside))
        return;
    SetFileAttributesA(aside, FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(aside))
        LogMessage("Couldn't remove %s", aside);
}

// Past the commit point: the files moved aside and the staging
// directories go. `database` also drops the main database's journal (a
// later process finishing a commit its run began).
void FinishForward(char **lines, uint32_t count, int database)
{
    for (uint32_t i = 1; i < count; i++) {
        char kind = lines[i][0];
        char *text = lines[i] + (lines[i][1] ? 2 : 1);
        char *second = nullptr;
        if (kind == 'M' && SplitPair(text, &second)) {
            // The new files' bytes are not flushed first: that costs half
            // the installation's time again (docs/run.md, "The run journal").
            DeleteAside(text);
        } else if (kind == 'T') {
            RemoveStageDirectory(text);
        } else if (kind == 'B' && database) {
            char jnl[PATH_BUF];
            if (DbJournalPath(jnl, text))
                DeleteFileA(jnl);
        }
    }
}

// What follows a line's kind letter and its blank.
const char *LineText(const char *line)
{
    return line + (line[0] && line[1] ? 2 : 1);
}

// Whether line `other` names a path that line `failed` names ("A|B" or
// one path, the kind letter first).
int SharesPath(const char *failed, const char *other)
{
    char a[LINE_BUF], b[LINE_BUF];
    CopyText(a, sizeof a, LineText(failed));
    CopyText(b, sizeof b, LineText(other));
    char *a2 = nullptr, *b2 = nullptr;
    SplitPair(a, &a2);
    SplitPair(b, &b2);
    const char *as[2] = {a, a2}, *bs[2] = {b, b2};
    for (const char *x : as)
        for (const char *y : bs)
            if (x && y && lstrcmpiA(x, y) == 0)
                return 1;
    return 0;
}

// One step undone; 0 when it could not be. Each step checks what is on
// the disk first, so a step that was already undone (a rollback that
// stopped part way and is tried again) does nothing.
int UndoStep(char kind, char *text)
{
    char *second = nullptr;
    switch (kind) {
    case 'B': {
        // No journal beside the database: nothing of it to put back (the
        // engine's own rollback or an earlier try finished it).
        char jnl[PATH_BUF];
        if (!DbJournalPath(jnl, text) || !PathExists(jnl))
            return 1;
        if (DbRecover(text))
            return 1;
        LogMessage("Couldn't restore %s", text);
        return 0;
    }
    case 'T':
        RemoveStageDirectory(text);
        if (!PathExists(text))
            return 1;
        LogMessage("Couldn't remove %s", text);
        return 0;
    case 'C':
        if (!PathExists(text))
            return 1;
        if (DeleteFileA(text)) {
            LogMessage("Removed %s", text);
            return 1;
        }
        LogMessage("Couldn't remove %s", text);
        return 0;
    case 'M':   // aside|original; no aside: already put back, or never moved
        if (!SplitPair(text, &second) || !PathExists(text))
            return 1;
        // The new file must go first: the old one is never renamed over it.
        if ((!PathExists(second) || DeleteFileA(second)) && MovePath(text, second)) {
            LogMessage("Restored %s", second);
            return 1;
        }
        LogMessage("Couldn't restore %s", second);
        return 0;
    case 'R':   // from|to
        if (!SplitPair(text, &second) || !PathExists(second) || PathExists(text))
            return 1;
        if (MovePath(second, text)) {
            LogMessage("Rename undone: %s", text);
            return 1;
        }
        LogMessage("Couldn't undo the rename of %s", text);
        return 0;
    default:
        return 1;
    }
}

// A step undone is marked in the journal (its kind becomes DONE), so that
// a later try after a partial rollback skips it: a file the user has put
// at a created file's name since is not taken for the run's.
const char DONE = '-';

void MarkDone(HANDLE file, uint32_t offset)
{
    DWORD written = 0;
    if (SetFilePointer(file, (LONG)offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
        WriteFile(file, &DONE, 1, &written, nullptr);
}

// Before the commit point: everything undone, newest first. A step that
// fails leaves the older steps on its paths alone (they build on it: an
// old file is put back only once the file over it is gone); the others
// go on. `text` is the block the lines were read into, at the journal's
// offset 0. Returns the number of steps that failed.
uint32_t UndoBackward(HANDLE file, const char *text, char **lines, uint32_t count)
{
    uint32_t *failed = (uint32_t *)AllocBlock(count * sizeof(uint32_t));
    uint32_t failures = 0;
    for (uint32_t i = count; i-- > 1;) {
        char kind = lines[i][0];
        if (kind == 0 || kind == DONE || !strchr("BTCMR", kind))
            continue;
        int blocked = 0;
        for (uint32_t f = 0; f < failures && !blocked; f++)
            blocked = SharesPath(lines[failed[f]], lines[i]);
        if (blocked) {
            failed[failures++] = i;
            continue;
        }
        char line[LINE_BUF];
        CopyText(line, sizeof line, lines[i]);
        if (UndoStep(kind, line + (LineText(line) - line)))
            MarkDone(file, (uint32_t)(lines[i] - text));
        else
            failed[failures++] = i;
    }
    FreeBlock(failed);
    return failures;
}

// Commits or rolls back what the journal in `file` records, then ends it.
// `database`: the main database's journal is dropped here too when the
// commit is finished (a process other than the run's, whose engine holds
// no transaction). A rollback that could not undo every step keeps the
// journal, the copy of the program and the RunOnce entry (written again:
// Windows removes it before it starts it), so that the next start tries
// again; 0 then.
int Settle(HANDLE file, int database, int forward_wanted)
{
    char **lines = nullptr;
    uint32_t count = 0;
    uint32_t failures = 0;
    char *text = ReadLines(file, &lines, &count);
    if (text) {
        if (forward_wanted < 0)
            forward_wanted = Committed(lines, count);
        if (forward_wanted)
            FinishForward(lines, count, database);
        else
            failures = UndoBackward(file, text, lines, count);
        FreeBlock(lines);
        FreeBlock(text);
    }
    CloseHandle(file);
    if (failures) {
        LogMessage("The update could not be undone completely (%u left)", (unsigned)failures);
        SetRecoveryEntry(1);
        return 0;
    }
    char path[PATH_BUF];
    if (JournalPath(path, kJournalName))
        DeleteFileA(path);
    SetRecoveryEntry(0);
    // Fails harmlessly when this process is the recovery program itself.
    if (JournalPath(path, kUndoProgram))
        DeleteFileA(path);
    return 1;
}

// Ends this process's run: committed (`forward`) or rolled back; 0 when
// the rollback left steps to the next start.
int EndRun(int forward)
{
    HANDLE file = journal;
    journal = INVALID_HANDLE_VALUE;
    return Settle(file, 0, forward);
}

}  // namespace

int BeginRunJournal()
{
    if (journal != INVALID_HANDLE_VALUE)
        return 1;
    update_committed = 0;
    restart_before = restart_needed;
    stage_memo_count = 0;
    journal_unflushed = 0;
    char path[PATH_BUF];
    if (JournalPath(path, kJournalName))
        journal = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (journal == INVALID_HANDLE_VALUE || !Note('Z', kMagic + 2, nullptr) ||
        !Note('D', client_dir, nullptr) || !FlushJournal()) {
        LogMessage("Couldn't write the run journal");
        if (journal != INVALID_HANDLE_VALUE)
            CloseHandle(journal);
        journal = INVALID_HANDLE_VALUE;
        setup_error = ERR_TARGET_CREATE;
        return 0;
    }
    WriteUndoProgram();
    SetRecoveryEntry(1);
    return 1;
}

// A free name in the directory of `dest` for its old file.
static int MakeAside(char *out, const char *dest)
{
    char dir[PATH_BUF];
    DirectoryPart(dir, dest);
    for (int tries = 0; tries < 1000; tries++) {
        char name[16];
        wsprintfA(name, "ZV%06lX.OLD", (unsigned long)(aside_counter++ & 0xFFFFFF));
        if (!JoinPath(out, dir, name, nullptr))
            return 0;
        if (!PathExists(out))
            return 1;
    }
    return 0;
}

int FlushJournal()
{
    if (journal == INVALID_HANDLE_VALUE || !journal_unflushed)
        return 1;
    if (!FlushFileBuffers(journal)) {
        LogMessage("Couldn't write the run journal");
        return 0;
    }
    journal_unflushed = 0;
    return 1;
}

int AnnounceReplace(const char *dest, char *aside)
{
    aside[0] = 0;
    if (!PathExists(dest))
        return Note('C', dest, nullptr);
    return MakeAside(aside, dest) && Note('M', aside, dest);
}

int MoveAside(const char *dest, const char *aside)
{
    if (!aside[0] || MovePath(dest, aside))
        return 1;
    LogMessage("Couldn't move %s aside", dest);
    return 0;
}

int JournalReplace(const char *dest)
{
    char aside[PATH_BUF];
    return AnnounceReplace(dest, aside) && FlushJournal() && MoveAside(dest, aside);
}

int JournalRename(const char *from, const char *to)
{
    char aside[PATH_BUF];
    if (!AnnounceReplace(to, aside) || !Note('R', from, to) || !FlushJournal())
        return 0;
    return MoveAside(to, aside) && MovePath(from, to);
}

int StagingDirectory(char *out, const char *dir)
{
    if (!JoinPath(out, dir, kStageName, nullptr))
        return 0;
    uint32_t known = stage_memo_count < (uint32_t)STAGE_MEMO ? stage_memo_count : (uint32_t)STAGE_MEMO;
    for (uint32_t i = 0; i < known; i++)
        if (lstrcmpiA(out, stage_memo[i]) == 0)
            return 1;
    if (!PathExists(out)) {
        if (!Note('T', out, nullptr) || !FlushJournal() || !CreateDirectoryA(out, nullptr))
            return 0;
    }
    CopyText(stage_memo[stage_memo_count++ % STAGE_MEMO], PATH_BUF, out);
    return 1;
}

int JournalDatabase()
{
    char path[PATH_BUF];
    if (!MainDatabasePath(path, client_dir))
        return 0;
    DbBeginTransaction();
    return Note('B', path, nullptr) && FlushJournal();
}

int CommitRun()
{
    if (journal == INVALID_HANDLE_VALUE)
        return 1;
    if (!Note('K', "commit", nullptr) || !FlushJournal()) {
        RollBackRun();
        return 0;
    }
    if (DbInTransaction() && !DbCommitTransaction()) {
        // The engine has put the database back; the files follow it.
        Note('A', "abort", nullptr);
        setup_error = ERR_DB_OPEN;
        RollBackRun();
        return 0;
    }
    EndRun(1);
    update_committed = 1;
    LogMessage("Update committed");
    return 1;
}

void RollBackRun()
{
    if (journal == INVALID_HANDLE_VALUE)
        return;
    LogMessage("Cleaning up");
    // The library may be one of the files put back.
    UnloadDecompressor();
    // The batch file is the run's own first change: closed, so that the
    // rollback can remove it (or put an earlier one back), and forgotten,
    // so that the end of the run neither finishes nor deletes what is
    // there now.
    if (restsys_handle != nullptr && restsys_handle != INVALID_HANDLE_VALUE)
        CloseHandle(restsys_handle);
    restsys_handle = nullptr;
    restsys_path[0] = 0;
    // A database the engine could not put back keeps its journal, which
    // the run journal's rollback then applies (or leaves to the next start).
    if (DbInTransaction())
        DbRollbackTransaction();
    if (!EndRun(0))
        setup_error = ERR_UNDO_INCOMPLETE;
    restart_needed = restart_before;
    update_committed = 0;
}

int RecoverInterruptedUpdate(int take_client_dir)
{
    char path[PATH_BUF];
    if (!JournalPath(path, kJournalName))
        return 1;
    // A run that is still going holds its journal: opening it alone fails.
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    char **lines = nullptr;
    uint32_t count = 0;
    char *text = ReadLines(file, &lines, &count);
    int forward = text ? Committed(lines, count) : 0;
    if (text && count > 1 && lines[1][0] == 'D' && take_client_dir)
        CopyText(client_dir, sizeof client_dir, lines[1] + 2);
    if (text) {
        FreeBlock(lines);
        FreeBlock(text);
    }
    LogMessage(forward ? "Finishing an interrupted update" : "Rolling back an interrupted update");
    return Settle(file, 1, forward);
}
