// The undo journal of database files. Before the engine changes bytes a
// database file already holds, their old contents go into a journal file
// beside it and reach the disk; before the first change the journal holds
// the length the file had. Deleting the journal is the commit. A journal
// found when the file is opened again (its writer ended in the middle: a
// crash, a kill, Windows shutting down, power lost) is applied first: the
// file gets back exactly the bytes it had. The journal holds the bytes
// that were overwritten, never a copy of the file; appended records need
// only the original length.
//
// Without a transaction, each handle that changes a file commits at its
// DbClose (or rolls back when one of its writes failed). A transaction
// keeps every journal from DbBeginTransaction on, across any number of
// opens and closes, until DbCommitTransaction or DbRollbackTransaction: the
// update makes all of its database changes one unit that way.
#include "clientdb/engine.h"
#include "setup/setup.h"
#include "support/support.h"

#include <string.h>

namespace {

const char JOURNAL_MAGIC[8] = {'Z', 'O', 'V', 'J', 'R', 'N', 'L', '1'};
// Header: the magic, the file's original length, the journal's nonce, and
// a check of those 16 bytes.
const uint32_t JOURNAL_HEADER = 20;
// Block: the size of its entries, a check of them (seeded by the nonce, so
// that bytes of an earlier journal never pass); then the entries, each the
// offset and size of a saved range and its old bytes.
const uint32_t BLOCK_HEADER = 8;
const uint32_t ENTRY_HEADER = 8;
const uint32_t BLOCK_MAX = 1024 * 1024;

}  // namespace

struct DbJournal {
    char path[PATH_BUF];             // the journal file
    char db_path[PATH_BUF];          // the database, as a full path
    HANDLE file;                     // held exclusively while the journal lives
    uint32_t original_length;
    uint32_t nonce;
    uint32_t end;                    // journal bytes written
    uint8_t *block;                  // BLOCK_HEADER + BLOCK_MAX: the block being gathered
    uint32_t used;                   // its entry bytes
    int unsynced;                    // blocks written since the last flush
    EarlyFlush early;                // flushes beside the writes
    int failed;
    DbJournal *next;
};

namespace {

// The journals a transaction keeps, newest first.
DbJournal *kept;
int transaction_open;
int transaction_failed;

// Tells a torn or stale block from a whole one; a word at a time, since a
// large merge saves tens of megabytes.
uint32_t Check(uint32_t seed, const uint8_t *p, uint32_t n)
{
    uint32_t h = seed ^ 0x811C9DC5u;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        h = (h ^ Le32(p + i)) * 0x01000193u;
        h ^= h >> 15;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * 0x01000193u;
    return h ^ n;
}

int ReadExact(HANDLE file, uint32_t offset, void *buffer, uint32_t count)
{
    return SeekTo(file, offset) && ReadSome(file, buffer, count) == count;
}

int WriteExact(HANDLE file, uint32_t offset, const void *buffer, uint32_t count)
{
    DWORD written = 0;
    return SeekTo(file, offset) && WriteFile(file, buffer, count, &written, nullptr) &&
           written == count;
}

// The header of a journal file: 1 and its fields when it is whole.
int ReadHeader(HANDLE file, uint32_t *original_length, uint32_t *nonce)
{
    uint8_t header[JOURNAL_HEADER];
    if (!ReadExact(file, 0, header, sizeof header) || memcmp(header, JOURNAL_MAGIC, 8) != 0 ||
        Check(0, header, 16) != Le32(header + 16))
        return 0;
    *original_length = Le32(header + 8);
    *nonce = Le32(header + 12);
    return 1;
}

// Whether a file found at a journal's name is another program's: a journal
// starts with its magic, or, cut short while its header was written, with
// less than that or with zeros. Another file there is left alone, and no
// journal is made over it.
int IsForeign(HANDLE file)
{
    uint8_t head[8];
    uint32_t got = SeekTo(file, 0) ? ReadSome(file, head, sizeof head) : 0;
    if (got < sizeof head || memcmp(head, JOURNAL_MAGIC, 8) == 0)
        return 0;
    for (uint8_t b : head)
        if (b)
            return 1;
    return 0;
}

// The block at `at` into `payload` (BLOCK_MAX bytes): 1 and its size when
// it is whole. A block cut short or failing its check ends the journal:
// its writer had not flushed it, so none of its changes were made.
int ReadBlock(HANDLE file, uint32_t at, uint32_t nonce, uint8_t *payload, uint32_t *size)
{
    uint8_t header[BLOCK_HEADER];
    if (!ReadExact(file, at, header, sizeof header))
        return 0;
    uint32_t n = Le32(header);
    if (n == 0 || n > BLOCK_MAX || !ReadExact(file, at + BLOCK_HEADER, payload, n) ||
        Check(nonce, payload, n) != Le32(header + 4))
        return 0;
    *size = n;
    return 1;
}

// Calls `each` for every entry of a block; 0 when the block is malformed
// or `each` failed.
template <class Each>
int ForEachEntry(const uint8_t *payload, uint32_t size, Each each)
{
    uint32_t at = 0;
    while (at < size) {
        if (size - at < ENTRY_HEADER)
            return 0;
        uint32_t offset = Le32(payload + at), n = Le32(payload + at + 4);
        at += ENTRY_HEADER;
        if (n > size - at || !each(offset, payload + at, n))
            return 0;
        at += n;
    }
    return 1;
}

// The whole blocks of a journal, in order: their offsets in a new block
// (the caller frees it), their count in *count.
uint32_t *ListBlocks(HANDLE file, uint32_t nonce, uint8_t *payload, uint32_t *count)
{
    uint32_t capacity = 64, n = 0, at = JOURNAL_HEADER, size = 0;
    uint32_t *starts = (uint32_t *)AllocBlock(capacity * sizeof *starts);
    while (ReadBlock(file, at, nonce, payload, &size)) {
        if (n == capacity) {
            uint32_t *grown = (uint32_t *)AllocBlock(2 * capacity * sizeof *grown);
            memcpy(grown, starts, n * sizeof *starts);
            FreeBlock(starts);
            starts = grown;
            capacity *= 2;
        }
        starts[n++] = at;
        at += BLOCK_HEADER + size;
    }
    *count = n;
    return starts;
}

// Puts the journal's old bytes back into the database file and cuts it to
// its original length, then flushes it. The blocks go back newest first:
// a range changed twice was saved twice, and the older save holds the
// original bytes. 1 when the file is as it was (also when the journal has
// no whole header: nothing was changed before the header was on the disk).
int ApplyJournal(HANDLE journal, HANDLE db)
{
    uint32_t original = 0, nonce = 0;
    if (!ReadHeader(journal, &original, &nonce))
        return 1;
    uint8_t *payload = (uint8_t *)AllocBlock(BLOCK_MAX);
    uint32_t count = 0;
    uint32_t *starts = ListBlocks(journal, nonce, payload, &count);
    int ok = 1;
    for (uint32_t k = count; ok && k-- > 0;) {
        uint32_t size = 0;
        ok = ReadBlock(journal, starts[k], nonce, payload, &size) &&
             ForEachEntry(payload, size, [&](uint32_t offset, const uint8_t *old, uint32_t n) {
                 return WriteExact(db, offset, old, n);
             });
    }
    FreeBlock(starts);
    FreeBlock(payload);
    return ok && SeekTo(db, original) && SetEndOfFile(db) && FlushFileBuffers(db);
}

void FreeJournal(DbJournal *journal)
{
    JoinEarlyFlush(&journal->early);
    if (journal->file)
        CloseHandle(journal->file);
    if (journal->block)
        FreeBlock(journal->block);
    FreeBlock(journal);
}

// Rolls the journal's file back through `db` (or, when null, through a
// handle of its own), deletes the journal and frees it. 0 when the file
// could not be restored: the journal then stays on the disk, and the next
// open restores it.
int RollBack(DbJournal *journal, HANDLE db)
{
    JoinEarlyFlush(&journal->early);
    HANDLE own = nullptr;
    if (!db) {
        own = CreateFileA(journal->db_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        db = own == INVALID_HANDLE_VALUE ? nullptr : own;
    }
    int ok = db && ApplyJournal(journal->file, db);
    if (own && own != INVALID_HANDLE_VALUE)
        CloseHandle(own);
    CloseHandle(journal->file);
    journal->file = nullptr;
    if (ok)
        ok = DeleteFileA(journal->path) != 0;
    if (ok)
        LogMessage("Restored %s from its journal", journal->db_path);
    FreeJournal(journal);
    return ok;
}

// Writes the gathered entries as one block (not flushed).
int WriteBlock(DbJournal *journal)
{
    if (!journal->used)
        return !journal->failed;
    uint8_t *block = journal->block;
    PutLe32(block, journal->used);
    PutLe32(block + 4, Check(journal->nonce, block + BLOCK_HEADER, journal->used));
    uint32_t size = BLOCK_HEADER + journal->used;
    journal->used = 0;
    if (journal->failed || !WriteExact(journal->file, journal->end, block, size)) {
        journal->failed = 1;
        return 0;
    }
    journal->end += size;
    journal->unsynced = 1;
    if (!CountWritten(&journal->early, journal->file, size)) {
        journal->failed = 1;
        return 0;
    }
    return 1;
}

}  // namespace

int DbJournalPath(char *out, const char *db_path)
{
    out[0] = '\0';
    char full[PATH_BUF];
    DWORD n = db_path ? GetFullPathNameA(db_path, sizeof full, full, nullptr) : 0;
    if (n == 0 || n >= sizeof full)
        return 0;
    // The database's own name with its last dot (or, without one, its last
    // character) turned into '~': never longer than the database's path, so
    // every database that can be opened can have its journal, and apart
    // from the client's other files there (MAIN.IDX -> MAIN~IDX beside
    // MAIN.ind and MERGE.DB; a valid short name).
    char *name = (char *)FilePart(full);
    char *mark = FindLastChar(name, '.');
    if (!mark && *name) {
        mark = CharPrevA(name, full + n);
        mark[1] = '\0';  // a double-byte last character gives way to one byte
    }
    if (!mark || *mark == '~')
        return 0;  // it would be the database itself: no journal
    *mark = '~';
    CopyText(out, PATH_BUF, full);
    return 1;
}

int JournalAtOpen(const char *db_path, HANDLE db_file, DbJournal **journal)
{
    *journal = nullptr;
    char path[PATH_BUF];
    if (!DbJournalPath(path, db_path))
        return 1;  // a file that can have no journal has none left over
    for (DbJournal *j = kept; j; j = j->next) {
        if (lstrcmpiA(j->path, path) == 0) {
            *journal = j;
            return 1;
        }
    }
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // None is the usual case; one that another program holds (its
        // transaction is still running) or that cannot be opened for
        // writing may not be ignored.
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (IsForeign(file)) {
        CloseHandle(file);
        return 1;
    }
    DbJournal *hot = (DbJournal *)AllocBlock(sizeof *hot);
    hot->file = file;
    CopyText(hot->path, sizeof hot->path, path);
    CopyText(hot->db_path, sizeof hot->db_path, db_path);
    return RollBack(hot, db_file);
}

int DbRecover(const char *db_path)
{
    HANDLE file = CreateFileA(db_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DbJournal *journal = nullptr;
    int ok = JournalAtOpen(db_path, file, &journal);
    CloseHandle(file);
    return ok;
}

int JournalStart(DbJournal **journal, const char *db_path, HANDLE db_file)
{
    if (*journal)
        return !(*journal)->failed;
    DbJournal *j = (DbJournal *)AllocBlock(sizeof *j);
    DWORD high = 0;
    DWORD size = GetFileSize(db_file, &high);
    if (!DbJournalPath(j->path, db_path) || high ||
        (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) ||
        !GetFullPathNameA(db_path, sizeof j->db_path, j->db_path, nullptr)) {
        FreeBlock(j);
        return 0;
    }
    j->original_length = size;
    j->nonce = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ size;
    // Others may read it (the support tool shows it) but not open it for
    // writing: another program's open of the database then knows that a
    // transaction is running. A journal of this file left over was applied
    // at the open; a file still there is another program's, never replaced.
    j->file = CreateFileA(j->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (j->file == INVALID_HANDLE_VALUE) {
        j->file = nullptr;
        FreeJournal(j);
        return 0;
    }
    uint8_t header[JOURNAL_HEADER];
    memcpy(header, JOURNAL_MAGIC, 8);
    PutLe32(header + 8, j->original_length);
    PutLe32(header + 12, j->nonce);
    PutLe32(header + 16, Check(0, header, 16));
    if (!WriteExact(j->file, 0, header, sizeof header) || !FlushFileBuffers(j->file)) {
        CloseHandle(j->file);
        j->file = nullptr;
        DeleteFileA(j->path);
        FreeJournal(j);
        return 0;
    }
    j->end = JOURNAL_HEADER;
    if (transaction_open) {
        j->next = kept;
        kept = j;
    }
    *journal = j;
    return 1;
}

uint32_t JournalOriginalLength(const DbJournal *journal) { return journal->original_length; }

int JournalSave(DbJournal *journal, uint32_t offset, const uint8_t *old, uint32_t size)
{
    if (offset >= journal->original_length)
        return !journal->failed;
    if (size > journal->original_length - offset)
        size = journal->original_length - offset;
    if (!journal->block)
        journal->block = (uint8_t *)AllocBlock(BLOCK_HEADER + BLOCK_MAX);
    while (size) {
        // The last few bytes of a block are not worth a piece of an entry:
        // the block goes out first.
        uint32_t room = BLOCK_MAX - journal->used;
        if (room < ENTRY_HEADER + (size < 4096 ? size : 4096)) {
            if (!WriteBlock(journal))
                return 0;
            room = BLOCK_MAX;
        }
        uint32_t n = room - ENTRY_HEADER < size ? room - ENTRY_HEADER : size;
        uint8_t *at = journal->block + BLOCK_HEADER + journal->used;
        PutLe32(at, offset);
        PutLe32(at + 4, n);
        CopyBytes(at + ENTRY_HEADER, old, n);
        journal->used += ENTRY_HEADER + n;
        offset += n;
        old += n;
        size -= n;
    }
    return !journal->failed;
}

int JournalSync(DbJournal *journal)
{
    if (!WriteBlock(journal))
        return 0;
    // The last flush begins before the one running beside the writes is
    // joined: the two wait for the disk side by side.
    if (journal->unsynced) {
        if (!FlushFileBuffers(journal->file)) {
            journal->failed = 1;
            return 0;
        }
        journal->unsynced = 0;
    }
    if (!JoinEarlyFlush(&journal->early)) {
        journal->failed = 1;
        return 0;
    }
    return 1;
}

int JournalEnd(DbJournal *journal, HANDLE db_file, int ok)
{
    if (!journal)
        return ok;
    if (!JoinEarlyFlush(&journal->early))
        journal->failed = 1;
    if (journal->failed)
        ok = 0;
    if (transaction_open) {
        // Kept for the transaction's end (also one begun while this handle
        // was open); what was not flushed was never acted on.
        journal->used = 0;
        DbJournal *j = kept;
        while (j && j != journal)
            j = j->next;
        if (!j) {
            journal->next = kept;
            kept = journal;
        }
        if (!ok)
            transaction_failed = 1;
        return ok;
    }
    if (!ok) {
        RollBack(journal, db_file);
        return 0;
    }
    CloseHandle(journal->file);
    journal->file = nullptr;
    // Left behind, the journal would undo these changes at the next open:
    // the commit has not happened.
    ok = DeleteFileA(journal->path) != 0;
    FreeJournal(journal);
    return ok;
}

int DbBeginTransaction()
{
    if (transaction_open)
        return 0;
    transaction_open = 1;
    transaction_failed = 0;
    return 1;
}

int DbInTransaction() { return transaction_open; }

int DbRollbackTransaction()
{
    if (!transaction_open)
        return 0;
    int ok = 1;
    while (DbJournal *j = kept) {
        kept = j->next;
        ok &= RollBack(j, nullptr);
    }
    transaction_open = 0;
    transaction_failed = 0;
    return ok;
}

int DbCommitTransaction()
{
    if (!transaction_open)
        return 0;
    if (transaction_failed) {
        DbRollbackTransaction();
        return 0;
    }
    int ok = 1;
    while (DbJournal *j = kept) {
        kept = j->next;
        JoinEarlyFlush(&j->early);
        CloseHandle(j->file);
        j->file = nullptr;
        ok &= DeleteFileA(j->path) != 0;
        FreeJournal(j);
    }
    transaction_open = 0;
    return ok;
}

int DbInspectJournal(const char *db_path, uint32_t *original_length, uint32_t *saved_ranges,
                     uint32_t *saved_bytes)
{
    *original_length = *saved_ranges = *saved_bytes = 0;
    char path[PATH_BUF];
    if (!DbJournalPath(path, db_path))
        return 0;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : 3;
    }
    if (IsForeign(file)) {
        CloseHandle(file);
        return 0;
    }
    uint32_t nonce = 0;
    int result = 2;
    if (ReadHeader(file, original_length, &nonce)) {
        result = 1;
        uint8_t *payload = (uint8_t *)AllocBlock(BLOCK_MAX);
        uint32_t count = 0;
        uint32_t *starts = ListBlocks(file, nonce, payload, &count);
        for (uint32_t k = 0; k < count; k++) {
            uint32_t size = 0;
            if (ReadBlock(file, starts[k], nonce, payload, &size))
                ForEachEntry(payload, size, [&](uint32_t, const uint8_t *, uint32_t n) {
                    (*saved_ranges)++;
                    *saved_bytes += n;
                    return 1;
                });
        }
        FreeBlock(starts);
        FreeBlock(payload);
    }
    CloseHandle(file);
    return result;
}
