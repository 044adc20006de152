// Opening and closing client databases: a file of its own (DbOpen, which
// first applies a journal left beside it) or one stored inside the install
// package (DbOpenEmbedded), the handle's life, and the companion file that
// a close deletes.
#include "clientdb/engine.h"
#include "setup/setup.h"
#include "support/support.h"

int SeekTo(HANDLE file, uint32_t offset)
{
    LONG high = 0;
    DWORD low = SetFilePointer(file, (LONG)offset, &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

uint32_t ReadSome(HANDLE file, void *buffer, uint32_t count)
{
    DWORD got = 0;
    if (!ReadFile(file, buffer, count, &got, nullptr))
        return 0;
    return got;
}

static void FreeHandle(DbHandle *db)
{
    for (int k = 0; k < db->chunk_count; k++)
        FreeBlock(db->chunks[k]);
    if (db->slots)
        FreeBlock(db->slots);
    if (db->odd)
        FreeBlock(db->odd);
    if (db->window)
        FreeBlock(db->window);
    FreePatches(db);
    FreeStash(db);
    FreeBlock(db);
}

// The path with the text after its last '.' replaced by "ind". Empty when
// the file's own name has no dot (the last dot would be a directory's) or
// when the result would name the database itself: DbClose deletes the
// companion, and it must never take a database with it.
static void MakeCompanionPath(char *out, const char *path)
{
    out[0] = '\0';
    const char *name = FilePart(path);
    const char *dot = FindLastChar(name, '.');
    if (!dot)
        return;
    size_t keep = (size_t)(dot + 1 - path);
    if (keep + 4 > DB_PATH_BUF)
        return;
    memcpy(out, path, keep);
    memcpy(out + keep, "ind", 4);
    if (lstrcmpiA(out, path) == 0)
        out[0] = '\0';
}

static DbHandle *NewHandle(HANDLE file, int form, const char *path)
{
    DbHandle *db = (DbHandle *)AllocBlock(sizeof(DbHandle));
    db->file = file;
    db->form = form;
    db->limit = NO_LIMIT;
    CopyText(db->path, sizeof db->path, path);
    return db;
}

int DbOpen(const char *path, DbHandle **handle)
{
    *handle = nullptr;
    if (!path || strlen(path) >= DB_PATH_BUF)
        return 2;
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 2;
    // A journal left by a writer that did not finish is applied before
    // anything is read.
    DbJournal *journal = nullptr;
    if (!JournalAtOpen(path, file, &journal)) {
        CloseHandle(file);
        return 2;
    }
    int form = DbProbeForm(file);
    DbHandle *db = NewHandle(file, form, path);
    db->journal = journal;
    MakeCompanionPath(db->companion, path);
    LONG high = 0;
    uint32_t pos = SetFilePointer(file, 0, &high, FILE_CURRENT);
    if (!BuildIndex(db, pos, 1)) {
        DbClose(db);
        return 1;
    }
    *handle = db;
    return 0;
}

int DbOpenEmbedded(const char *name, DbHandle **handle, uint32_t start, uint32_t length,
                   HANDLE file)
{
    *handle = nullptr;
    HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(process, file, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return 1;
    // The region must lie inside the file: its records are read from there
    // and nowhere else (never from the members that follow it).
    DWORD size_high = 0;
    DWORD size = GetFileSize(copy, &size_high);
    uint64_t end = (uint64_t)start + length;
    if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || size_high ||
        end > size || (uint64_t)start + DB_FILE_HEADER_CURRENT > end) {
        CloseHandle(copy);
        return 1;
    }
    DbHandle *db = NewHandle(copy, DB_FORM_CURRENT, name);
    db->embedded = 1;
    db->limit = (uint32_t)end;
    BuildIndex(db, start + DB_FILE_HEADER_CURRENT, 0);
    *handle = db;
    return 0;
}

// The end of a handle's changes: the held-back ones are written, and what
// was written reaches the disk before the journal that could undo it goes
// (or, in a transaction, before its commit may delete it). A failure rolls
// the file back (outside a transaction). 1 when every change is in the file.
static int EndChanges(DbHandle *db)
{
    int ok = WritePendingPatches(db);
    if (db->journal)
        ok = FlushFileBuffers(db->file) && ok;
    // The flush still running beside the writes is joined once the last
    // one has begun: the two wait for the disk side by side.
    if (!JoinEarlyFlush(&db->early)) {
        db->failed = 1;
        ok = 0;
    }
    if (!db->journal)
        return ok;
    ok = JournalEnd(db->journal, db->file, ok);
    db->journal = nullptr;
    return ok;
}

int DbClose(DbHandle *db)
{
    if (!db)
        return 0;
    int ok = EndChanges(db);
    if (db->file && db->file != INVALID_HANDLE_VALUE)
        CloseHandle(db->file);
    if (db->companion[0])
        DeleteFileA(db->companion);
    FreeHandle(db);
    return ok;
}

void DbReleaseIndex(DbHandle *db)
{
    if (!db)
        return;
    EndChanges(db);
    // An embedded database's file handle is the engine's own duplicate;
    // the caller's handle stays open.
    if (db->embedded && db->file)
        CloseHandle(db->file);
    FreeHandle(db);
}

int DbForm(DbHandle *db) { return db ? db->form : DB_FORM_CURRENT; }

const char *DbPath(DbHandle *db) { return db ? db->path : ""; }
