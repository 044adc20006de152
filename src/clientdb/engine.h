#pragma once
// The database engine's own map: the handle, the index entries, the
// held-back changes, and the functions its files share. Outside
// src/clientdb only clientdb.h is used.
//
//   dbfile.cpp    opening and closing a database (the handle's life)
//   dbformat.cpp  the file and record header layouts; finding a file by kind
//   dbindex.cpp   the index: GID -> entry, iteration order
//   dbscan.cpp    building the index from the file, resync of damage
//   dbread.cpp    reading records: window, stash, walks
//   dbwrite.cpp   writing: free space, appends, held-back changes
//   journal.cpp   the undo journal and transactions (journal.h)
//
// The rules that keep a handle coherent each live in one place: before a
// record is read, the held-back changes are written (DbReadRecord); every
// change passes BeginChange (no change after a failed write, the journal
// started, the stash ended); every write to the file drops the read window
// (WriteAt).
#include "clientdb/clientdb.h"
#include "clientdb/journal.h"

#include <string.h>

// The engine copies millions of small pieces (a record's data, a changed
// header): copied inline, a word at a time, they cost a few cycles each,
// where a call into the system's C library per piece, or a string
// instruction with its start-up cost, costs more than the copying (about a
// fifth of a million-record merge). The compiler would turn the loop of
// CopyBytes back into such a call.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

namespace {

// Little-endian helpers over fixed-size header buffers.
inline uint32_t Le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

const uint32_t NO_LIMIT = 0xFFFFFFFFu;
const uint32_t READ_WINDOW = 64 * 1024;      // cached bytes of recent reads
const uint32_t SCAN_BUFFER = 256 * 1024;     // read-ahead while an index is built
const uint32_t SPACE_CREDIT_MAX = 1024 * 1024;
const uint32_t EARLY_FLUSH_BYTES = 16 * 1024 * 1024;
// Changes to bytes already in the file (deletion marks, records rewritten
// in place) held back before they are written together: at most
// PATCHES_MAX of them, their contents in at most PATCH_CHUNKS blocks of
// PATCH_CHUNK bytes. Changes to a large file are spread over all of it, so
// each time they are written most of the file is read and written back:
// enough are held for a merge of half a million changes to write them
// once. The list and the blocks are taken as the changes come (see
// AddPatch) and given back once they are written, so a small database
// never holds a large one's memory. The largest change, a whole record,
// fits in one block.
const uint32_t PATCHES_MIN = 4096;
const uint32_t PATCHES_MAX = 512 * 1024;
const uint32_t PATCH_CHUNK_BITS = 20;
const uint32_t PATCH_CHUNK = 1u << PATCH_CHUNK_BITS;
const int PATCH_CHUNKS = 32;
// Changes closer together than this are written as one piece of the file,
// read and written back with the changes made in it, up to PATCH_SPAN bytes.
const uint32_t PATCH_GAP = 4096;
const uint32_t PATCH_SPAN = 256 * 1024;
// The data of GIDs met again while the index was built, kept for a walk
// up to this many bytes.
const uint32_t STASH_MAX = 16 * 1024 * 1024;
// The stash is kept in blocks of STASH_CHUNK bytes, in entry order, so that
// a walk (which goes down the entries) gives each block back once it has
// taken the last record from it.
const uint32_t STASH_CHUNK_BITS = 18;
const uint32_t STASH_CHUNK = 1u << STASH_CHUNK_BITS;
// A block is left when the next record (at most 65535 bytes) does not fit.
const int STASH_CHUNKS = (int)(STASH_MAX / (STASH_CHUNK - 65536)) + 2;
// Set in a stash place once the record's data is there.
const uint32_t STASH_FILLED = 0x80000000u;

}  // namespace

// A repeated record's place in the file: its header's offset, its number
// in the repeats and its data's length (kept here: the walk's pieces meet
// the records in file order, where each entry would be a fresh memory
// access).
struct StashPlace {
    uint32_t offset;
    uint32_t i;
    uint32_t length;
};

// An index entry: what the engine needs of a live record's header, in 12
// bytes (a million-record merge holds two and a half million of them). The
// header's other fields (signature, the two reserved words) are never
// changed by the engine and stay in the file only. The few records whose
// header is odd (a stored length above 65535, or an own-offset field that
// says another place) have the rest in the handle's odd list (EntryLength,
// EntryStale).
struct DbEntry {
    uint32_t gid;
    uint32_t own_offset;             // where the header lies
    uint16_t length;                 // the stored length's low 16 bits
    uint16_t flags;
};
static_assert(sizeof(DbEntry) == 12, "an index entry takes 12 bytes");

// A record with an odd header, found by the scan that built the index: its
// place, its whole stored length, and whether its own-offset field says
// another place (a deletion mark mends it).
struct DbOdd {
    uint32_t offset;
    uint32_t length;
    uint32_t stale;
};

// Entries live in chunks of doubling size, 256 << k entries in chunk k, so
// the index grows without copying what it holds and touches no memory
// before it needs it.
const uint32_t ENTRY_CHUNK_BITS = 8;
const int ENTRY_CHUNKS = 24;

// A held-back change at `offset` in the file; its contents at `at` in the
// handle's patch blocks (block at >> PATCH_CHUNK_BITS), encoded as
// dbwrite.cpp says (AddPatch): the bytes of a deletion mark, or what makes
// a rewritten record's header and its data.
struct DbPatch {
    uint32_t offset;                 // in the file
    uint32_t at;                     // in the patch blocks
};

// Flushes of a file to the disk started in a thread of their own, one
// every EARLY_FLUSH_BYTES written, while the writes go on (CountWritten):
// the disk writes while the program works, and the flush that the
// journal's order or the commit waits for finds little left to write. They
// only bring bytes to the disk sooner: those flushes are made as before,
// after the one running was joined (JoinEarlyFlush), as is every close,
// cut or rollback of the file. One runs at a time.
struct EarlyFlush {
    HANDLE thread;                   // the flush running, or null
    uint32_t written;                // bytes written since the last one began
};

struct DbHandle {
    // ---- The file (dbfile.cpp) ----
    HANDLE file;
    int form;
    char path[DB_PATH_BUF];
    char companion[DB_PATH_BUF];
    // Reads never reach at or past this offset (the end of an embedded
    // database's region; NO_LIMIT for a file of its own).
    uint32_t limit;
    int embedded;

    // ---- The index (dbindex.cpp): entries in first-seen order (see Entry)
    // and the slots that lead from a GID to one (see SLOT_NUMBER).
    DbEntry *chunks[ENTRY_CHUNKS];
    int chunk_count;
    uint32_t count;
    uint32_t capacity;
    uint32_t *slots;
    uint32_t slot_count;             // 2^slot_bits; at most 3/4 of it taken
    uint32_t slot_bits;
    // The records with odd headers, in file order (see DbOdd).
    DbOdd *odd;
    uint32_t odd_count;
    uint32_t odd_capacity;

    // ---- Reading (dbread.cpp) ----
    // A window of the file kept from the last read, so that walking records
    // in either direction reads the file in large pieces. Every write to
    // the file drops it (WriteAt).
    uint8_t *window;
    uint32_t window_start;
    uint32_t window_length;
    // The last read served alone, beside the window.
    uint32_t lone;
    int lone_known;
    // The walk (DbForEachRecord) under way.
    int walking;
    uint32_t visiting;               // entry number + 1 of the walk's record
    // The stash: entry numbers of GIDs met again while the index was built
    // (their live copy lies after their place in the walk, far from the
    // window) and, once a walk wants one, their data, taken from each piece
    // the window reads as the walk passes their live copies. The first
    // change to the database ends it for good (BeginChange).
    uint32_t *repeats;
    uint32_t repeat_count;
    uint32_t repeat_capacity;
    int stash_state;                 // STASH_NONE, STASH_LOADED, STASH_OFF
    uint8_t *stash[STASH_CHUNKS];    // null once given back
    int stash_chunk_count;
    uint32_t *stash_at;              // per repeats[i]: block << STASH_CHUNK_BITS | offset,
                                     // STASH_FILLED once its data is there
    StashPlace *stash_order;         // the repeats in file order, until the walk passed them
    uint32_t stash_order_count;
    uint32_t stash_hint;             // the repeats[] index found last
    uint8_t *repeat_bits;            // one bit per entry number

    // ---- Writing (dbwrite.cpp) ----
    // Where the file ends, once known (appends go there).
    uint32_t end_offset;
    int end_known;
    // Where the scan found the records to end (dbscan.cpp): before the
    // end of the file when a header or a record there was cut short. The
    // first append takes those bytes over (see ClaimTail).
    uint32_t records_end;
    int tail_claimed;
    // Bytes that may still be appended before the free space is asked for
    // again (one question per batch instead of one per record).
    uint32_t space_credit;
    // Held-back changes to bytes already in the file, in the order they
    // were made: the headers of old copies marked deleted (their new copies
    // are already in the file, after them, so until the mark is written a
    // reader of the file takes the new copy all the same) and records
    // rewritten in place. Written in file order when many have gathered,
    // before the engine reads the file again (DbReadRecord), and at a flush,
    // a close or a release; the memory goes with them (see AddPatch).
    DbPatch *patches;                // patch_capacity of them
    uint32_t patch_count;
    uint32_t patch_capacity;
    uint8_t *patch_chunks[PATCH_CHUNKS];
    int patch_chunk_count;
    uint32_t patch_chunk_used;       // bytes taken in the last block
    // The flushes started beside the writes (see EarlyFlush).
    EarlyFlush early;

    // ---- The undo journal (journal.cpp) ----
    // From the first change on (or the one a transaction keeps for this
    // file); and whether a write to the file failed: then nothing more is
    // written, and the close rolls the file back.
    DbJournal *journal;
    int failed;
};

enum { STASH_NONE = 0, STASH_LOADED = 1, STASH_OFF = 2 };

// The entry's whole stored length (a lookup only when the file had odd
// headers).
uint32_t OddLength(const DbHandle *db, const DbEntry *entry);
inline uint32_t EntryLength(const DbHandle *db, const DbEntry *entry)
{
    return db->odd_count ? OddLength(db, entry) : entry->length;
}

inline int HeaderSize(int form)
{
    return form == DB_FORM_OLD ? DB_RECORD_HEADER_OLD : DB_RECORD_HEADER_CURRENT;
}

// Where the flags and the own offset lie in a record header of the form.
inline uint32_t FlagsAt(int form) { return form == DB_FORM_OLD ? 8 : 12; }
inline uint32_t OwnOffsetAt(int form) { return form == DB_FORM_OLD ? 18 : 22; }

// Copies `n` bytes (the ranges do not overlap); see the pragma above.
inline void CopyBytes(void *to, const void *from, uint32_t n)
{
    uint8_t *d = (uint8_t *)to;
    const uint8_t *s = (const uint8_t *)from;
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        uint32_t word;
        __builtin_memcpy(&word, s, 4);
        __builtin_memcpy(d, &word, 4);
    }
    for (; n; n--)
        *d++ = *s++;
}

// Entry i (0 = first seen): chunk k holds i + 256 from 256 << k on.
inline DbEntry *Entry(const DbHandle *db, uint32_t i)
{
    uint32_t j = i + (1u << ENTRY_CHUNK_BITS);
    uint32_t k = 31 - (uint32_t)__builtin_clz(j) - ENTRY_CHUNK_BITS;
    return &db->chunks[k][j - ((1u << ENTRY_CHUNK_BITS) << k)];
}

// A slot of the index holds an entry number + 1 in its low 28 bits (a file
// of 4 GB has fewer than 2^28 records of 22 bytes or more) and, in its top
// 4 bits, a tag: the 4 bits of the GID's hash after those that chose its
// home slot. A lookup passing other GIDs' slots looks at their entries only
// when the tags agree.
const uint32_t SLOT_NUMBER = 0x0FFFFFFFu;

// The GID's hash; its top bits choose the home slot.
inline uint32_t Hash(uint32_t gid) { return gid * 0x9E3779B1u; }
// The home slot in a table of 2^bits slots: the hash's top bits, the best
// mixed ones. Every table of the index has at least 2^8 slots, so the top
// 8 bits tell which 256th of any table a GID's home slot lies in.
inline uint32_t Slot(uint32_t hash, uint32_t bits) { return hash >> (32 - bits); }

// Items in the order of their `offset`, items of equal offset in the order
// they came: a stable radix sort, 11 bits a pass, for lists of up to
// hundreds of thousands (held-back changes, stashed records). Returns
// `items` or `spare`, whichever holds the result.
template <class T>
inline T *SortByOffset(T *items, T *spare, uint32_t count)
{
    const uint32_t BITS = 11, BUCKETS = 1u << BITS;
    uint32_t start[BUCKETS];
    for (uint32_t shift = 0; shift < 32; shift += BITS) {
        memset(start, 0, sizeof start);
        for (uint32_t i = 0; i < count; i++)
            start[(items[i].offset >> shift) & (BUCKETS - 1)]++;
        // A pass where every offset has the same digit would change nothing.
        if (count && start[(items[0].offset >> shift) & (BUCKETS - 1)] == count)
            continue;
        uint32_t at = 0;
        for (uint32_t b = 0; b < BUCKETS; b++) {
            uint32_t n = start[b];
            start[b] = at;
            at += n;
        }
        for (uint32_t i = 0; i < count; i++)
            spare[start[(items[i].offset >> shift) & (BUCKETS - 1)]++] = items[i];
        T *t = items;
        items = spare;
        spare = t;
    }
    return items;
}

// ---- dbfile.cpp ----
// The file position at `offset` (1), and up to `count` bytes read there
// (the count read; 0 on failure).
int SeekTo(HANDLE file, uint32_t offset);
uint32_t ReadSome(HANDLE file, void *buffer, uint32_t count);

// ---- dbindex.cpp ----
// The scan of a file counts its GIDs by the top 8 bits of their hash.
const uint32_t INDEX_GROUPS = 256;
uint32_t FindEntryNumber(DbHandle *db, uint32_t gid);
// A walk of a database that was never changed through its handle looks
// nothing up: the slots go for its time, and the first lookup after (or
// during) it makes them again. A million-record merge source holds 8 MB
// less while the merge needs the most.
void DropSlotsForWalk(DbHandle *db);
DbEntry *FindEntry(DbHandle *db, uint32_t gid);
void IndexAdd(DbHandle *db, const DbEntry *entry);
void AppendEntry(DbHandle *db, const DbEntry *entry, uint32_t *group_size);
// A scanned record's header is odd: its whole length, a stale own offset.
void AddOdd(DbHandle *db, uint32_t offset, uint32_t length, int stale);
// Whether the own-offset field of the entry's header says another place.
int EntryStale(const DbHandle *db, const DbEntry *entry);
// The header at `offset` was rewritten whole: its own offset is right now.
void OffsetMended(DbHandle *db, uint32_t offset);
void IndexScanned(DbHandle *db, const uint32_t *group_size);

// ---- dbscan.cpp ----
// Reads records from `pos` to the end (or the limit) into the index; 1
// when complete. `resync` is 0 for an embedded database.
int BuildIndex(DbHandle *db, uint32_t pos, int resync);

// ---- dbread.cpp ----
// Up to `count` bytes at `offset`, never at or past db->limit.
uint32_t ReadAt(DbHandle *db, uint32_t offset, void *buffer, uint32_t count);
void ForgetWindow(DbHandle *db);
void FreeStash(DbHandle *db);

// ---- dbwrite.cpp ----
// Writes the held-back changes (their old bytes to the journal first).
// 0 once any write of the handle failed.
int WritePendingPatches(DbHandle *db);
// The memory of the held-back changes (none may be pending).
void FreePatches(DbHandle *db);
// Counts bytes written to `file` and starts a flush when they are due; 0
// when a flush that had ended failed (what it was to bring to the disk may
// not be there: the writes count as failed).
int CountWritten(EarlyFlush *flush, HANDLE file, uint32_t bytes);
// Waits for the flush running, if any; 0 when it failed.
int JoinEarlyFlush(EarlyFlush *flush);
