// Writing records: the free-space question, appends in one write per
// batch, and the changes to bytes already in the file (deletion marks,
// rewrites in place), held back and written together in file order after
// their old bytes went to the journal.
#include "clientdb/engine.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"
#include "ui/resources/resource.h"

#include <algorithm>

// The drive's free space as the system gives it (0 when it does not).
struct FreeSpace {
    DWORD sectors_per_cluster, bytes_per_sector, free_clusters;
};

static int AskFreeSpace(int drive, FreeSpace *space)
{
    char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
    DWORD total = 0;
    *space = {};
    return GetDiskFreeSpaceA(root, &space->sectors_per_cluster, &space->bytes_per_sector,
                             &space->free_clusters, &total);
}

// 1 when the drive (0 = A:) has more free clusters than `bytes` need; the
// system's answer stays in `space` for the credit that follows.
static int HasFreeSpace(int drive, uint32_t bytes, FreeSpace *space)
{
    if (!AskFreeSpace(drive, space))
        return 0;
    uint32_t needed;
    if (space->bytes_per_sector == 0 || space->sectors_per_cluster == 0)
        needed = bytes >> 13;
    else
        needed = (bytes / space->bytes_per_sector + 1) / space->sectors_per_cluster + 1;
    return space->free_clusters > needed;
}

// How many bytes may follow an append of `bytes` before the free space
// must be asked for again: what stays free beyond the clusters this append
// needs, less a few clusters of margin, and never more than a megabyte, so
// that another program filling the drive is noticed soon.
static uint32_t SpaceCredit(const FreeSpace *space, uint32_t bytes)
{
    uint64_t cluster = (uint64_t)space->sectors_per_cluster * space->bytes_per_sector;
    if (!cluster)
        cluster = 8192;
    uint64_t needed = bytes / cluster + 4;
    if (space->free_clusters <= needed)
        return 0;
    uint64_t credit = (space->free_clusters - needed) * cluster;
    return credit > SPACE_CREDIT_MAX ? SPACE_CREDIT_MAX : (uint32_t)credit;
}

static int EndOffset(DbHandle *db, uint32_t *end)
{
    if (!db->end_known) {
        DWORD high = 0;
        DWORD size = GetFileSize(db->file, &high);
        if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high)
            return 0;
        db->end_offset = size;
        db->end_known = 1;
    }
    *end = db->end_offset;
    return 1;
}

// The records of a file may end before the file does: a header or a record
// cut short when the program writing it was stopped. Appends go where the
// records end, and the file is first cut there: behind those bytes no
// reader would find them, since it steps from record to record (a torn
// header would send it into a resync that one new record cannot pass).
// The bytes go to the journal and reach the disk before the cut, so a
// rollback puts them back. Once per handle, before its first append.
static int ClaimTail(DbHandle *db)
{
    if (db->tail_claimed)
        return 1;
    // A file too short for its own header has no place for records: they
    // would become its header. (It opens as holding none.)
    if (db->records_end < (db->form == DB_FORM_OLD ? DB_FILE_HEADER_OLD : DB_FILE_HEADER_CURRENT))
        return 0;
    uint32_t size = 0;
    if (!EndOffset(db, &size))
        return 0;
    if (size > db->records_end) {
        uint8_t *piece = (uint8_t *)AllocBlock(PATCH_SPAN);
        int ok = 1;
        for (uint32_t at = db->records_end, n = 0; ok && at < size; at += n) {
            n = std::min<uint32_t>(size - at, PATCH_SPAN);
            ok = ReadAt(db, at, piece, n) == n && JournalSave(db->journal, at, piece, n);
        }
        FreeBlock(piece);
        ok = ok && JournalSync(db->journal) && JoinEarlyFlush(&db->early) &&
             SeekTo(db->file, db->records_end) && SetEndOfFile(db->file);
        ForgetWindow(db);
        if (!ok) {
            db->end_known = 0;  // cut or not: asked again
            return 0;
        }
        LogMessage("%s: the %lu bytes after its last record were cut off", db->path,
                   (unsigned long)(size - db->records_end));
        db->end_offset = db->records_end;
    }
    db->tail_claimed = 1;
    return 1;
}

// The upper-case drive letter of a path, also of a relative one; 0 when
// the path is on no lettered drive.
static char DriveLetter(const char *path)
{
    char full[PATH_BUF];
    const char *p = path;
    if (!(IsCharAlphaA(p[0]) && p[1] == ':')) {
        DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
        if (n == 0 || n >= sizeof full)
            return 0;
        p = full;
    }
    if (!(IsCharAlphaA(p[0]) && p[1] == ':'))
        return 0;
    return (char)(ULONG_PTR)CharUpperA((LPSTR)(ULONG_PTR)(unsigned char)p[0]);
}

// Room for `bytes` more at the end of the file: the offset where they go,
// or 0 after the user gave up on a full disk (cancel_request set) or when
// the file cannot grow further.
static uint32_t DbAppendSpace(DbHandle *db, uint32_t bytes)
{
    uint32_t end;
    if (!EndOffset(db, &end) || (uint64_t)end + bytes > 0xFFFFFFFFu)
        return 0;
    char letter = DriveLetter(db->path);
    if (!letter) {
        // No drive to ask (a network path): a short write still asks the
        // user for space, through WriteWithRetry.
        db->space_credit = 0;
        return end;
    }
    if (bytes > db->space_credit) {
        for (;;) {
            FreeSpace space;
            if (HasFreeSpace(letter - 'A', bytes, &space)) {
                db->space_credit = SpaceCredit(&space, bytes) + bytes;
                break;
            }
            db->space_credit = 0;
            if (!AskRetryCancel(LoadMessage(1, IDS_DB_DISK_FULL), letter)) {
                if (fallback_program[0])
                    offer_fallback = 1;
                cancel_request = 1;
                return 0;
            }
        }
    }
    db->space_credit -= bytes;
    return end;
}

static DWORD WINAPI EarlyFlushThread(LPVOID file)
{
    return FlushFileBuffers((HANDLE)file) ? 1 : 0;
}

int JoinEarlyFlush(EarlyFlush *flush)
{
    if (!flush->thread)
        return 1;
    WaitForSingleObject(flush->thread, INFINITE);
    DWORD flushed = 0;
    int ok = GetExitCodeThread(flush->thread, &flushed) && flushed;
    CloseHandle(flush->thread);
    flush->thread = nullptr;
    return ok;
}

int CountWritten(EarlyFlush *flush, HANDLE file, uint32_t bytes)
{
    flush->written += std::min(bytes, EARLY_FLUSH_BYTES);
    if (flush->written < EARLY_FLUSH_BYTES)
        return 1;
    if (flush->thread) {
        if (WaitForSingleObject(flush->thread, 0) != WAIT_OBJECT_0)
            return 1;  // still at work: the bytes wait for the next one
        if (!JoinEarlyFlush(flush))
            return 0;
    }
    // Windows 95 wants somewhere to put the thread's id. Without a thread
    // the flush at the end does it all.
    DWORD id = 0;
    flush->thread = CreateThread(nullptr, 0, EarlyFlushThread, file, 0, &id);
    flush->written = 0;
    return 1;
}

// Writes `size` bytes at `offset`. A short write goes through
// WriteWithRetry, which asks for disk space and may end in Cancel.
static int WriteAt(DbHandle *db, uint32_t offset, const void *bytes, uint32_t size)
{
    ForgetWindow(db);
    if (!SeekTo(db->file, offset))
        return 0;
    DWORD written = 0;
    if ((WriteFile(db->file, bytes, size, &written, nullptr) && written == size) ||
        (SeekTo(db->file, offset) && WriteWithRetry(db->file, bytes, size))) {
        if (!CountWritten(&db->early, db->file, size))
            db->failed = 1;
        return 1;
    }
    db->failed = 1;
    return 0;
}

// The gate every change passes: nothing is changed after a failed write
// (the close undoes what was changed); before the first change the journal
// holds the file's length; and the stash, which no longer tells what the
// file holds, ends.
static int BeginChange(DbHandle *db)
{
    if (db->failed)
        return 0;
    if (db->stash_state != STASH_OFF) {
        db->stash_state = STASH_OFF;
        FreeStash(db);
    }
    if (!JournalStart(&db->journal, db->path, db->file)) {
        db->failed = 1;
        return 0;
    }
    return 1;
}

// Header in the file's form, then the data, into `out`; returns the size.
static uint32_t EncodeRecord(DbHandle *db, const DbRecordHeader *header, const void *data,
                             uint16_t length, uint8_t *out)
{
    uint32_t size = DbEncodeRecordHeader(header, db->form, out);
    if (data && length) {
        CopyBytes(out + size, data, length);
        size += length;
    }
    return size;
}

// A held-back change's contents in the patch blocks: a deletion mark is
// PATCH_BYTES, its size (1 byte) and the bytes; a record rewritten in place
// is PATCH_RECORD, its GID (4), flags (2) and length (2) and the data: its
// header is made again when it is written (the own offset is where the
// change goes, the reserved words are 0), which holds a quarter of a
// million rewrites in 5 MB less.
enum { PATCH_BYTES = 0, PATCH_RECORD = 1 };
const uint32_t PATCH_RECORD_HEAD = 9;

static const uint8_t *PatchContents(const DbHandle *db, uint32_t at)
{
    return db->patch_chunks[at >> PATCH_CHUNK_BITS] + (at & (PATCH_CHUNK - 1));
}

// The bytes the change puts into the file.
static uint32_t PatchSize(const DbHandle *db, const DbPatch *p)
{
    const uint8_t *d = PatchContents(db, p->at);
    return d[0] == PATCH_BYTES ? d[1] : (uint32_t)HeaderSize(db->form) + Le16(d + 7);
}

// The change's bytes into `to` (PatchSize of them).
static void PutPatch(DbHandle *db, const DbPatch *p, uint8_t *to)
{
    const uint8_t *d = PatchContents(db, p->at);
    if (d[0] == PATCH_BYTES) {
        CopyBytes(to, d + 2, d[1]);
        return;
    }
    DbRecordHeader header = {};
    header.signature = DB_RECORD_SIGNATURE;
    header.gid = Le32(d + 1);
    header.flags = Le16(d + 5);
    header.length = Le16(d + 7);
    header.own_offset = p->offset;
    EncodeRecord(db, &header, d + PATCH_RECORD_HEAD, (uint16_t)header.length, to);
}

void FreePatches(DbHandle *db)
{
    if (db->patches)
        FreeBlock(db->patches);
    for (int k = 0; k < db->patch_chunk_count; k++)
        FreeBlock(db->patch_chunks[k]);
    db->patches = nullptr;
    db->patch_count = 0;
    db->patch_capacity = 0;
    db->patch_chunk_count = 0;
    db->patch_chunk_used = 0;
}

// A held-back change with its size, as a flush sorts them.
struct SizedPatch {
    uint32_t offset;
    uint32_t at;
    uint32_t size;
};

// Calls piece(start, stop, i, j) for each piece of the sorted changes
// p[0..count): changes i..j-1, less than PATCH_GAP apart, spanning at most
// PATCH_SPAN bytes from start to stop. 0 as soon as a call fails.
template <class Piece>
static int ForEachPiece(const SizedPatch *p, uint32_t count, Piece piece)
{
    for (uint32_t i = 0; i < count;) {
        uint32_t start = p[i].offset;
        uint32_t stop = start + p[i].size;
        uint32_t j = i + 1;
        while (j < count && p[j].offset <= stop + PATCH_GAP) {
            uint32_t end = std::max(p[j].offset + p[j].size, stop);
            if (end - start > PATCH_SPAN)
                break;
            stop = end;
            j++;
        }
        if (!piece(start, stop, i, j))
            return 0;
        i = j;
    }
    return 1;
}

// Writes the held-back changes in file order. First the bytes they will
// overwrite go to the journal and reach the disk; then the changes are
// made. Changes lying close together go out as one piece of the file: the
// piece is read, the changes are made in it in the order they were made,
// and it is written back. 0 when a write failed (or one had failed
// before): the changes are dropped then, and the close undoes the rest.
// Either way their memory is given back.
//
// Each piece is read twice, once for the journal and once to be changed:
// keeping the pieces between the two (most of the file) would take its
// size in memory, and changing them in rounds would flush the journal once
// a round instead of once.
int WritePendingPatches(DbHandle *db)
{
    if (!db->patch_count) {
        if (db->patches)
            FreePatches(db);
        return !db->failed;
    }
    if (db->failed) {
        FreePatches(db);
        return 0;
    }
    // Each change's size is decoded in the order the changes were made,
    // which is the order of their contents in the blocks; in file order
    // every one would be a fresh memory access.
    uint32_t count = db->patch_count;
    SizedPatch *sized = (SizedPatch *)AllocBlock(count * sizeof *sized);
    for (uint32_t k = 0; k < count; k++)
        sized[k] = {db->patches[k].offset, db->patches[k].at, PatchSize(db, &db->patches[k])};
    FreeBlock(db->patches);
    db->patches = nullptr;
    db->patch_capacity = 0;
    // Changes to the same bytes keep their order: the later one wins.
    SizedPatch *spare = (SizedPatch *)AllocBlock(count * sizeof *spare);
    const SizedPatch *p = SortByOffset(sized, spare, count);
    uint8_t *piece = (uint8_t *)AllocBlock(PATCH_SPAN);
    uint32_t original = JournalOriginalLength(db->journal);
    int ok = ForEachPiece(p, count, [&](uint32_t start, uint32_t stop, uint32_t i, uint32_t j) {
        if (start >= original)
            return 1;  // bytes appended since the journal began: no saving
        if (ReadAt(db, start, piece, stop - start) != stop - start)
            return 0;
        for (uint32_t k = i; k < j; k++)
            if (!JournalSave(db->journal, p[k].offset, piece + (p[k].offset - start), p[k].size))
                return 0;
        return 1;
    });
    ok = ok && JournalSync(db->journal);
    ok = ok && ForEachPiece(p, count, [&](uint32_t start, uint32_t stop, uint32_t i, uint32_t j) {
        if (j - i > 1 && ReadAt(db, start, piece, stop - start) != stop - start)
            return 0;
        for (uint32_t k = i; k < j; k++) {
            DbPatch change = {p[k].offset, p[k].at};
            PutPatch(db, &change, piece + (p[k].offset - start));
        }
        return WriteAt(db, start, piece, stop - start);
    });
    FreeBlock(piece);
    FreeBlock(spare);
    FreeBlock(sized);
    FreePatches(db);
    if (!ok)
        db->failed = 1;
    return ok;
}

// Room for one more change whose contents take `need` bytes in the patch
// blocks; the held-back ones are written first when the list or the blocks
// are full. The list doubles from PATCHES_MIN as changes come, the blocks
// are taken one at a time: memory follows what is held back, where blocks
// sized by the file would take a large file's worth for a few changes
// (Windows 95 commits memory when it is allocated, against the swap file
// on the disk the update is filling).
static uint8_t *AddPatch(DbHandle *db, uint32_t offset, uint32_t need)
{
    int new_chunk = !db->patch_chunk_count || db->patch_chunk_used + need > PATCH_CHUNK;
    if (db->patch_count == PATCHES_MAX || (new_chunk && db->patch_chunk_count == PATCH_CHUNKS)) {
        WritePendingPatches(db);
        new_chunk = 1;
    }
    if (db->patch_count == db->patch_capacity) {
        uint32_t capacity = db->patch_capacity ? db->patch_capacity * 2 : PATCHES_MIN;
        DbPatch *grown = (DbPatch *)AllocBlock(capacity * sizeof *grown);
        if (db->patches) {
            CopyBytes(grown, db->patches, db->patch_count * sizeof *grown);
            FreeBlock(db->patches);
        }
        db->patches = grown;
        db->patch_capacity = capacity;
    }
    if (new_chunk) {
        db->patch_chunks[db->patch_chunk_count++] = (uint8_t *)AllocBlock(PATCH_CHUNK);
        db->patch_chunk_used = 0;
    }
    uint32_t at = ((uint32_t)(db->patch_chunk_count - 1) << PATCH_CHUNK_BITS) | db->patch_chunk_used;
    db->patches[db->patch_count++] = {offset, at};
    db->patch_chunk_used += need;
    return db->patch_chunks[db->patch_chunk_count - 1] + (at & (PATCH_CHUNK - 1));
}

// A few bytes of a header to be changed.
static uint8_t *AddBytesPatch(DbHandle *db, uint32_t offset, uint8_t size)
{
    uint8_t *d = AddPatch(db, offset, 2 + size);
    d[0] = PATCH_BYTES;
    d[1] = size;
    return d + 2;
}

// A record rewritten in place at `offset` with `header` and the data.
static void AddRecordPatch(DbHandle *db, uint32_t offset, const DbRecordHeader *header,
                           const void *data)
{
    uint16_t length = (uint16_t)header->length;
    uint8_t *d = AddPatch(db, offset, PATCH_RECORD_HEAD + length);
    d[0] = PATCH_RECORD;
    PutLe32(d + 1, header->gid);
    PutLe16(d + 5, header->flags);
    PutLe16(d + 7, length);
    if (length)
        CopyBytes(d + PATCH_RECORD_HEAD, data, length);
}

// Sets the deleted flag of an index entry in memory; the file gets it with
// the other held-back changes. Called only once the new copy is in the file.
// The header goes back as the index knows it: the other fields are what
// the file holds already, so only the flags change, and the own offset
// when the file's field gave another.
static void DbMarkDeleted(DbHandle *db, DbEntry *entry)
{
    entry->flags |= DB_FLAG_DELETED;
    PutLe16(AddBytesPatch(db, entry->own_offset + FlagsAt(db->form), 2), entry->flags);
    if (EntryStale(db, entry))
        PutLe32(AddBytesPatch(db, entry->own_offset + OwnOffsetAt(db->form), 4), entry->own_offset);
}

static DbEntry EntryOf(const DbRecordHeader *header)
{
    return {header->gid, header->own_offset, (uint16_t)header->length, header->flags};
}

static DbRecordHeader NewHeader(const DbWriteItem *item)
{
    int letter = (item->type ? item->type : 'b') & 0xFF;
    DbRecordHeader header = {};
    header.signature = DB_RECORD_SIGNATURE;
    header.gid = item->gid;
    header.length = item->length;
    header.flags = (uint16_t)letter;
    if (letter != 'p')
        header.flags |= DB_FLAG_WRITTEN;
    return header;
}

// One run of items with distinct GIDs: the appends are gathered into one
// write at the end of the file, and only once they are there are the old
// copies marked deleted, so that a full disk or a Cancel never loses a
// record (the old copy stays the live one). In-place rewrites (same
// length) are held back with the marks and written with them in file
// order. The index sees the items in order.
static void WriteRun(DbHandle *db, DbWriteItem *items, uint32_t count)
{
    if (!BeginChange(db))
        return;  // every item stays unwritten (result 0)
    uint32_t hs = (uint32_t)HeaderSize(db->form);
    // Each GID is looked up once; entry numbers (and the entries' places)
    // stay valid while entries are added.
    uint32_t *number = (uint32_t *)AllocBlock(count * sizeof *number);
    auto in_place = [&](uint32_t i) {
        // The whole stored length: a length above 65535 whose low 16 bits
        // match would leave the rest of the old data between records.
        return number[i] && EntryLength(db, Entry(db, number[i] - 1)) == items[i].length;
    };
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        number[i] = FindEntryNumber(db, items[i].gid);
        if (!in_place(i))
            total += hs + items[i].length;
    }
    uint32_t end = 0;
    uint32_t target = 0;
    uint8_t *run = nullptr;
    if (total) {
        if (total > 0xFFFFFFFFu || !ClaimTail(db) || !EndOffset(db, &end) ||
            !(target = DbAppendSpace(db, (uint32_t)total))) {
            // Unless the user gave up on a full disk, the file could not
            // take the records (it would pass 4 GB, its size or its last
            // bytes could not be had): a failed write, which the close
            // reports and undoes. Left at "not written", the merge would
            // go on and report success without them.
            if (!cancel_request)
                db->failed = 1;
            FreeBlock(number);
            return;  // every item stays unwritten (result 0)
        }
        run = (uint8_t *)AllocBlock((size_t)total);
    }
    // Lay out the appended records where each will lie.
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (in_place(i))
            continue;
        DbRecordHeader header = NewHeader(&items[i]);
        header.own_offset = target + at;
        at += EncodeRecord(db, &header, items[i].data, items[i].length, run + at);
    }
    if (total && !WriteAt(db, target, run, (uint32_t)total)) {
        // Nothing of a half-written run may stay: read back later, a header
        // there would win over the old copy with data that is not there.
        // (The handle has failed: its close rolls the file back in any
        // case.) A flush running beside the writes is joined first.
        JoinEarlyFlush(&db->early);
        if (SeekTo(db->file, end))
            SetEndOfFile(db->file);
        db->end_known = 0;
        FreeBlock(run);
        FreeBlock(number);
        return;
    }
    if (run) {
        db->end_offset = target + (uint32_t)total;
        FreeBlock(run);
    }

    at = 0;
    for (uint32_t i = 0; i < count; i++) {
        DbWriteItem *item = &items[i];
        DbRecordHeader header = NewHeader(item);
        if (in_place(i)) {
            if (cancel_request && i) {
                item->result = -1;
                continue;
            }
            DbEntry *entry = Entry(db, number[i] - 1);
            header.own_offset = entry->own_offset;
            AddRecordPatch(db, header.own_offset, &header, item->data);
            OffsetMended(db, header.own_offset);
            *entry = EntryOf(&header);
            item->result = 1;
            continue;
        }
        header.own_offset = target + at;
        at += hs + item->length;
        if (number[i]) {
            DbEntry *entry = Entry(db, number[i] - 1);
            DbEntry old = *entry;
            DbMarkDeleted(db, &old);
            *entry = EntryOf(&header);
        } else {
            DbEntry entry = EntryOf(&header);
            IndexAdd(db, &entry);
        }
        item->result = 1;
    }
    FreeBlock(number);
}

int DbWriteRecords(DbHandle *db, DbWriteItem *items, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        items[i].result = -1;
    if (!db || db->embedded) {
        for (uint32_t i = 0; i < count; i++)
            items[i].result = 0;
        return 0;
    }
    // Runs end where a GID comes again, so that every item is written
    // against the index as the items before it left it.
    uint32_t set_bits = 4;
    while ((1u << set_bits) < count * 2)
        set_bits++;
    uint32_t set_size = 1u << set_bits;
    uint32_t *seen = count > 1 ? (uint32_t *)AllocBlock(set_size * sizeof *seen) : nullptr;
    uint32_t start = 0;
    while (start < count && !cancel_request) {
        uint32_t stop = start + 1;
        if (seen) {
            memset(seen, 0, set_size * sizeof *seen);
            for (stop = start; stop < count; stop++) {
                uint32_t s = Slot(Hash(items[stop].gid), set_bits);
                bool repeated = false;
                while (seen[s]) {
                    if (items[seen[s] - 1].gid == items[stop].gid) {
                        repeated = true;
                        break;
                    }
                    s = (s + 1) & (set_size - 1);
                }
                if (repeated)
                    break;
                seen[s] = stop + 1;
            }
        }
        for (uint32_t i = start; i < stop; i++)
            items[i].result = 0;
        WriteRun(db, items + start, stop - start);
        start = stop;
    }
    if (seen)
        FreeBlock(seen);
    int all = 1;
    for (uint32_t i = 0; i < count; i++)
        all &= items[i].result == 1;
    return all;
}

int DbWriteRecord(DbHandle *db, uint32_t gid, const void *data, uint16_t length, int type)
{
    // A single write is not held back: its result tells whether its bytes
    // are in the file.
    DbWriteItem item = {gid, length, type, data, 0};
    return DbWriteRecords(db, &item, 1) && WritePendingPatches(db);
}

int DbWriteText(DbHandle *db, uint32_t gid, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    if (n > 0xFFFF)
        return 0;
    return DbWriteRecord(db, gid, text, (uint16_t)n, 't');
}

int DbFlush(DbHandle *db)
{
    return db && WritePendingPatches(db);
}
