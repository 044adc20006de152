// The client database engine: opening a record file of either form,
// building the index of its live records, reading, writing and marking
// records, and recovering from a damaged record header.
//
// The index behaves as a list with new GIDs pushed at the front and a GID
// seen again overwritten in place: iteration runs from the GID first seen
// last to the one seen first, and the last live record of a GID wins. It is
// kept as an array in first-seen order (walked backwards) with an
// open-addressing hash table of GIDs beside it, so that a lookup costs the
// same for a million records as for ten.
#include "clientdb/clientdb.h"
#include "clientdb/journal.h"
#include "support/support.h"
#include "setup/setup.h"
#include "package/package.h"
#include "ui/ui.h"
#include "ui/resources/resource.h"

#include <algorithm>
#include <string.h>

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
// Changes to bytes already in the file (deletion marks, records rewritten
// in place) held back before they are written together: at most this many,
// holding at most PATCH_DATA_MAX bytes. Changes to a large file are spread
// over all of it, so each time they are written most of the file is read
// and written back: enough are held for a merge of half a million changes
// to write them once. A smaller file gets room in proportion to its size
// (see AllocPatches), never less than the MIN values: the largest change,
// a whole record, always fits.
const uint32_t PATCHES_MIN = 4096;
const uint32_t PATCHES_MAX = 512 * 1024;
const uint32_t PATCH_DATA_MIN = 128 * 1024;
const uint32_t PATCH_DATA_MAX = 32 * 1024 * 1024;
// Changes closer together than this are written as one piece of the file,
// read and written back with the changes made in it, up to PATCH_SPAN bytes.
const uint32_t PATCH_GAP = 4096;
const uint32_t PATCH_SPAN = 256 * 1024;
// The data of GIDs met again while the index was built, read in one sweep
// for a walk, up to this many bytes; records closer together than
// STASH_GAP are read in one piece of at most STASH_SPAN bytes.
const uint32_t STASH_MAX = 16 * 1024 * 1024;
const uint32_t STASH_GAP = 16 * 1024;
const uint32_t STASH_SPAN = 256 * 1024;
const uint32_t NOT_STASHED = 0xFFFFFFFFu;

}  // namespace

// An index entry: what the engine needs of a live record's header. The
// header's other fields (signature, the two reserved words) are never
// changed by the engine and stay in the file only.
struct DbEntry {
    uint32_t gid;
    uint32_t length;
    uint32_t own_offset;             // where the header lies
    uint16_t flags;
    uint8_t offset_stale;            // the header's own-offset field says otherwise
};

// Entries live in chunks of doubling size, 256 << k entries in chunk k, so
// the index grows without copying what it holds and touches no memory
// before it needs it.
const uint32_t ENTRY_CHUNK_BITS = 8;
const int ENTRY_CHUNKS = 24;

struct DbPatch {
    uint32_t offset;                 // in the file
    uint32_t at;                     // in patch_data
    uint32_t size;
};

struct DbHandle {
    HANDLE file;
    int form;
    // The undo journal, from the first change on (or the one a transaction
    // keeps for this file), and whether a write to the file failed: then
    // nothing more is written, and the close rolls the file back.
    DbJournal *journal;
    int failed;
    // Index: entries in first-seen order (see Entry) and the slots that
    // lead from a GID to one (see SLOT_NUMBER).
    DbEntry *chunks[ENTRY_CHUNKS];
    int chunk_count;
    uint32_t count;
    uint32_t capacity;
    uint32_t *slots;
    uint32_t slot_count;             // 2^slot_bits; at most 3/4 of it taken
    uint32_t slot_bits;
    char path[DB_PATH_BUF];
    char companion[DB_PATH_BUF];
    // Reads never reach at or past this offset (the end of an embedded
    // database's region; NO_LIMIT for a file of its own).
    uint32_t limit;
    int embedded;
    // Where the file ends, once known (appends go there).
    uint32_t end_offset;
    int end_known;
    // Bytes that may still be appended before the free space is asked for
    // again (one question per batch instead of one per record).
    uint32_t space_credit;
    // A window of the file kept from the last read, so that walking records
    // in either direction reads the file in large pieces.
    uint8_t *window;
    uint32_t window_start;
    uint32_t window_length;
    // The last read served alone, beside the window.
    uint32_t lone;
    int lone_known;
    // Held-back changes to bytes already in the file, in the order they
    // were made: the headers of old copies marked deleted (their new copies
    // are already in the file, after them, so until the mark is written a
    // reader of the file takes the new copy all the same) and records
    // rewritten in place. Written in file order when many have gathered,
    // before the engine reads the file again, and when the database is
    // closed or released. The blocks are allocated whole at the first
    // change (see AllocPatches).
    DbPatch *patches;                // patch_capacity of them
    DbPatch *patch_spare;            // as many, for sorting
    uint32_t patch_count;
    uint32_t patch_capacity;
    uint8_t *patch_data;             // patch_data_size bytes
    uint32_t patch_bytes;
    uint32_t patch_data_size;
    // Entry numbers of GIDs met again while the index was built: their live
    // copy lies after their place in the walk, far from the window. While
    // a walk runs, their data is read from the stash, loaded in one sweep
    // in file order the first time one of them is wanted. Any write to the
    // database ends this for good.
    uint32_t *repeats;
    uint32_t repeat_count;
    uint32_t repeat_capacity;
    int walking;
    uint32_t visiting;               // entry number + 1 of the walk's record
    int stash_state;                 // STASH_NONE, STASH_LOADED, STASH_OFF
    uint8_t *stash;
    uint32_t *stash_at;              // per repeats[i], offset in stash
    uint32_t stash_hint;             // the repeats[] index found last
    uint8_t *repeat_bits;            // one bit per entry number
};

enum { STASH_NONE = 0, STASH_LOADED = 1, STASH_OFF = 2 };

// ---- Low-level file access ------------------------------------------------------------

static int SeekTo(HANDLE file, uint32_t offset)
{
    LONG high = 0;
    DWORD low = SetFilePointer(file, (LONG)offset, &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

static uint32_t ReadSome(HANDLE file, void *buffer, uint32_t count)
{
    DWORD got = 0;
    if (!ReadFile(file, buffer, count, &got, nullptr))
        return 0;
    return got;
}

static int HeaderSize(int form)
{
    return form == DB_FORM_OLD ? DB_RECORD_HEADER_OLD : DB_RECORD_HEADER_CURRENT;
}

// Where the flags and the own offset lie in a record header of the form.
static uint32_t FlagsAt(int form) { return form == DB_FORM_OLD ? 8 : 12; }
static uint32_t OwnOffsetAt(int form) { return form == DB_FORM_OLD ? 18 : 22; }

// Entry i (0 = first seen): chunk k holds i + 256 from 256 << k on.
static inline DbEntry *Entry(const DbHandle *db, uint32_t i)
{
    uint32_t j = i + (1u << ENTRY_CHUNK_BITS);
    uint32_t k = 31 - (uint32_t)__builtin_clz(j) - ENTRY_CHUNK_BITS;
    return &db->chunks[k][j - ((1u << ENTRY_CHUNK_BITS) << k)];
}

// Reads up to `count` bytes at `offset`, never at or past db->limit; an
// embedded database leaves the caller's file position where it found it
// (its handle is a duplicate and shares that position).
static uint32_t ReadAt(DbHandle *db, uint32_t offset, void *buffer, uint32_t count)
{
    if (offset >= db->limit)
        return 0;
    if (count > db->limit - offset)
        count = db->limit - offset;
    LONG saved_high = 0;
    DWORD saved = 0;
    if (db->embedded)
        saved = SetFilePointer(db->file, 0, &saved_high, FILE_CURRENT);
    uint32_t got = SeekTo(db->file, offset) ? ReadSome(db->file, buffer, count) : 0;
    if (db->embedded)
        SetFilePointer(db->file, (LONG)saved, &saved_high, FILE_BEGIN);
    return got;
}

static void ForgetWindow(DbHandle *db) { db->window_length = 0; }

static char DriveLetter(const char *path);

static int Near(uint64_t offset, uint64_t end, uint64_t start, uint64_t stop)
{
    return end + READ_WINDOW >= start && offset <= stop + READ_WINDOW;
}

// Reads through the window. A miss near the window moves the window there,
// placed so that a walk in either direction keeps hitting it. A miss far
// from it (a GID whose live copy lies elsewhere) is read alone and the
// window stays with the walk; but when the next lone read lands near that
// one, the walk itself has moved on and the window follows it.
static uint32_t ReadCached(DbHandle *db, uint32_t offset, void *buffer, uint32_t count)
{
    if (count > READ_WINDOW / 2)
        return ReadAt(db, offset, buffer, count);
    uint64_t end = (uint64_t)offset + count;
    uint64_t window_end = (uint64_t)db->window_start + db->window_length;
    if (!(db->window_length && offset >= db->window_start && end <= window_end)) {
        int near_window = db->window_length && Near(offset, end, db->window_start, window_end);
        int near_lone = db->lone_known && Near(offset, end, db->lone, db->lone);
        if (db->window_length && !near_window && !near_lone) {
            db->lone = offset;
            db->lone_known = 1;
            return ReadAt(db, offset, buffer, count);
        }
        if (!db->window)
            db->window = (uint8_t *)AllocBlock(READ_WINDOW);
        uint32_t reference = near_window ? db->window_start : db->lone;
        uint32_t start = offset;
        if (db->window_length && offset < reference)
            start = end > READ_WINDOW ? (uint32_t)(end - READ_WINDOW) : 0;
        db->window_start = start;
        db->window_length = ReadAt(db, start, db->window, READ_WINDOW);
        db->lone_known = 0;
    }
    uint32_t have = 0;
    if (offset >= db->window_start && offset < db->window_start + db->window_length)
        have = db->window_start + db->window_length - offset;
    if (have > count)
        have = count;
    memcpy(buffer, db->window + (offset - db->window_start), have);
    return have;
}

// ---- Header layouts -------------------------------------------------------------------

void DbDecodeRecordHeader(const uint8_t *b, int form, DbRecordHeader *h)
{
    if (form == DB_FORM_OLD) {
        h->signature = (b[0] == 'R' && b[1] == 'E') ? DB_RECORD_SIGNATURE : 0;
        h->gid = Le32(b + 2);
        h->length = Le16(b + 6);
        h->flags = Le16(b + 8);
        h->reserved_a = Le32(b + 10);
        h->reserved_b = Le32(b + 14);
        h->own_offset = Le32(b + 18);
    } else {
        h->signature = Le32(b);
        h->gid = Le32(b + 4);
        h->length = Le32(b + 8);
        h->flags = Le16(b + 12);
        h->reserved_a = Le32(b + 14);
        h->reserved_b = Le32(b + 18);
        h->own_offset = Le32(b + 22);
    }
}

uint32_t DbEncodeRecordHeader(const DbRecordHeader *h, int form, uint8_t *b)
{
    if (form == DB_FORM_OLD) {
        b[0] = 'R';
        b[1] = 'E';
        PutLe32(b + 2, h->gid);
        PutLe16(b + 6, (uint16_t)h->length);
        PutLe16(b + 8, h->flags);
        PutLe32(b + 10, h->reserved_a);
        PutLe32(b + 14, h->reserved_b);
        PutLe32(b + 18, h->own_offset);
        return DB_RECORD_HEADER_OLD;
    }
    PutLe32(b, h->signature);
    PutLe32(b + 4, h->gid);
    PutLe32(b + 8, h->length);
    PutLe16(b + 12, h->flags);
    PutLe32(b + 14, h->reserved_a);
    PutLe32(b + 18, h->reserved_b);
    PutLe32(b + 22, h->own_offset);
    return DB_RECORD_HEADER_CURRENT;
}

// ---- The index ------------------------------------------------------------------------

// A slot of the index holds an entry number + 1 in its low 28 bits (a file
// of 4 GB has fewer than 2^28 records of 22 bytes or more) and, in its top
// 4 bits, a tag: the 4 bits of the GID's hash after those that chose its
// home slot. A lookup passing other GIDs' slots looks at their entries only
// when the tags agree.
const uint32_t SLOT_NUMBER = 0x0FFFFFFFu;

static uint32_t Hash(uint32_t gid) { return gid * 0x9E3779B1u; }
// The home slot in a table of 2^bits slots: the hash's top bits, the best
// mixed ones. Every table of the index has at least 2^8 slots, so the top
// 8 bits tell which 256th of any table a GID's home slot lies in.
static uint32_t Slot(uint32_t hash, uint32_t bits) { return hash >> (32 - bits); }
static uint32_t Tag(uint32_t hash, uint32_t bits) { return (hash << bits) & ~SLOT_NUMBER; }
static uint32_t TagOf(uint32_t slot) { return slot & ~SLOT_NUMBER; }

// The slot of a GID in a table of 2^bits slots whose entries are db's, or
// the empty slot where it would go.
static uint32_t Probe(DbHandle *db, const uint32_t *slots, uint32_t bits, uint32_t gid)
{
    uint32_t hash = Hash(gid);
    uint32_t tag = Tag(hash, bits);
    uint32_t s = Slot(hash, bits);
    uint32_t v;
    while ((v = slots[s]) && !(TagOf(v) == tag && Entry(db, (v & SLOT_NUMBER) - 1)->gid == gid))
        s = (s + 1) & ((1u << bits) - 1);
    return s;
}

// The entry number + 1 of a GID, or 0.
static uint32_t FindEntryNumber(DbHandle *db, uint32_t gid)
{
    if (!db || !db->slot_count)
        return 0;
    return db->slots[Probe(db, db->slots, db->slot_bits, gid)] & SLOT_NUMBER;
}

// Puts entry number + 1 `e` of a GID the table does not hold.
static void PutSlot(uint32_t *slots, uint32_t bits, uint32_t gid, uint32_t e)
{
    uint32_t hash = Hash(gid);
    uint32_t s = Slot(hash, bits);
    while (slots[s])
        s = (s + 1) & ((1u << bits) - 1);
    slots[s] = Tag(hash, bits) | e;
}

static DbEntry *FindEntry(DbHandle *db, uint32_t gid)
{
    uint32_t e = FindEntryNumber(db, gid);
    return e ? Entry(db, e - 1) : nullptr;
}

// A larger block holding the first `used` bytes of `old` (which may be
// null), the old one freed.
static void *GrowBlock(void *old, size_t used, size_t size)
{
    void *grown = AllocBlock(size);
    if (old) {
        memcpy(grown, old, used);
        FreeBlock(old);
    }
    return grown;
}

// Room for one more entry.
static void GrowEntries(DbHandle *db)
{
    if (db->count == db->capacity) {
        uint32_t size = (1u << ENTRY_CHUNK_BITS) << db->chunk_count;
        db->chunks[db->chunk_count++] = (DbEntry *)AllocBlock(size * sizeof(DbEntry));
        db->capacity += size;
    }
}

// A new slot table filled by probing reads each page before it writes it.
// A fresh page first read is supplied twice by some systems, once to read
// (zeros) and again when written; one write to each page first makes that
// once. The write leaves the value as it is.
static uint32_t *NewSlotTable(uint32_t bits)
{
    uint32_t *slots = (uint32_t *)AllocBlock(sizeof *slots << bits);
    for (uint32_t at = 0; at < (1u << bits); at += 4096 / sizeof *slots)
        __atomic_fetch_or(&slots[at], 0u, __ATOMIC_RELAXED);
    return slots;
}

static void GrowIndex(DbHandle *db)
{
    GrowEntries(db);
    // At most three quarters of the slots are taken.
    if ((uint64_t)(db->count + 1) * 4 > (uint64_t)db->slot_count * 3) {
        uint32_t bits = db->slot_bits ? db->slot_bits + 1 : 9;
        uint32_t *slots = NewSlotTable(bits);
        for (uint32_t i = 0; i < db->count; i++)
            PutSlot(slots, bits, Entry(db, i)->gid, i + 1);
        if (db->slots)
            FreeBlock(db->slots);
        db->slots = slots;
        db->slot_count = 1u << bits;
        db->slot_bits = bits;
    }
}

// A GID the index does not hold yet goes to the front.
static void IndexAdd(DbHandle *db, const DbEntry *entry)
{
    GrowIndex(db);
    *Entry(db, db->count) = *entry;
    PutSlot(db->slots, db->slot_bits, entry->gid, ++db->count);
}

// Entry number `e` was met again while the index was built.
static void AddRepeat(DbHandle *db, uint32_t e)
{
    if (db->repeat_count == db->repeat_capacity) {
        uint32_t capacity = db->repeat_capacity ? db->repeat_capacity * 2 : 256;
        db->repeats = (uint32_t *)GrowBlock(db->repeats, db->repeat_count * sizeof *db->repeats,
                                            capacity * sizeof *db->repeats);
        db->repeat_capacity = capacity;
    }
    db->repeats[db->repeat_count++] = e;
}

// The scan of a file counts its GIDs by the top 8 bits of their hash.
const uint32_t INDEX_GROUPS = 256;

// Adds an entry at the front without a slot (see IndexScanned).
static void AppendEntry(DbHandle *db, const DbEntry *entry, uint32_t *group_size)
{
    GrowEntries(db);
    *Entry(db, db->count++) = *entry;
    group_size[Hash(entry->gid) >> 24]++;
}

// The number of bits set; the processors the program runs on may lack an
// instruction for it.
static uint32_t BitCount(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Makes the slots for the entries a scan of the file appended, in file
// order and with repeated GIDs among them. A GID seen again keeps the place
// of its first copy and takes the contents of its last; the numbers of the
// GIDs met again are kept for the stash.
//
// Placed one by one in file order, a million GIDs cost a random access to
// the table and to an entry each, plus the copies as the table doubles.
// Instead the table is made at its final size and the GIDs are first
// dealt, in file order, into groups by the top 8 bits of their hash (the
// scan counted them, `group_size`); each group then fills its own 256th of
// the table, which stays in the processor's cache.
static void IndexScanned(DbHandle *db, const uint32_t *group_size)
{
    uint32_t n = db->count;
    if (!n)
        return;
    uint32_t bits = 9;
    while ((uint64_t)n * 4 > ((uint64_t)3 << bits))
        bits++;
    uint32_t slot_count = 1u << bits;
    struct Dealt {
        uint32_t gid;
        uint32_t e;                  // entry number + 1
    };
    uint32_t start[INDEX_GROUPS];
    for (uint32_t g = 0, at = 0; g < INDEX_GROUPS; g++) {
        start[g] = at;
        at += group_size[g];
    }
    Dealt *dealt = (Dealt *)AllocBlock(n * sizeof *dealt);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t gid = Entry(db, i)->gid;
        dealt[start[Hash(gid) >> 24]++] = {gid, i + 1};
    }
    // Fill the table group by group.
    uint32_t *slots = NewSlotTable(bits);
    uint32_t words = n / 32 + 1;
    uint32_t *again = nullptr;       // one bit per entry number: a later copy
    for (uint32_t k = 0; k < n; k++) {
        uint32_t gid = dealt[k].gid, e = dealt[k].e;
        uint32_t s = Probe(db, slots, bits, gid);
        uint32_t v = slots[s];
        if (!v) {
            slots[s] = Tag(Hash(gid), bits) | e;
            continue;
        }
        // Its contents go to the first copy.
        uint32_t first = (v & SLOT_NUMBER) - 1, i = e - 1;
        *Entry(db, first) = *Entry(db, i);
        if (!again)
            again = (uint32_t *)AllocBlock(words * sizeof *again);
        again[i / 32] |= 1u << (i % 32);
        AddRepeat(db, first);
    }
    FreeBlock(dealt);
    db->slots = slots;
    db->slot_count = slot_count;
    db->slot_bits = bits;
    if (!again)
        return;
    // The later copies leave the entries and the others close up in order:
    // entry i becomes i less the later copies before it, counted through a
    // running count per word of the bit map (small enough to stay in the
    // cache while the slots are renumbered).
    uint32_t *before = (uint32_t *)AllocBlock(words * sizeof *before);
    for (uint32_t w = 0, c = 0; w < words; w++) {
        before[w] = c;
        c += BitCount(again[w]);
    }
    auto number = [&](uint32_t i) {
        return i - before[i / 32] - BitCount(again[i / 32] & ((1u << (i % 32)) - 1));
    };
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (again[i / 32] & (1u << (i % 32)))
            continue;
        if (count != i)
            *Entry(db, count) = *Entry(db, i);
        count++;
    }
    db->count = count;
    for (uint32_t s = 0; s < slot_count; s++) {
        if (slots[s])
            slots[s] = TagOf(slots[s]) | (number((slots[s] & SLOT_NUMBER) - 1) + 1);
    }
    for (uint32_t r = 0; r < db->repeat_count; r++)
        db->repeats[r] = number(db->repeats[r]);
    FreeBlock(before);
    FreeBlock(again);
}

static void FreeStash(DbHandle *db)
{
    if (db->repeats)
        FreeBlock(db->repeats);
    if (db->stash)
        FreeBlock(db->stash);
    if (db->stash_at)
        FreeBlock(db->stash_at);
    if (db->repeat_bits)
        FreeBlock(db->repeat_bits);
    db->repeats = nullptr;
    db->stash = nullptr;
    db->stash_at = nullptr;
    db->repeat_bits = nullptr;
    db->repeat_count = 0;
    db->repeat_capacity = 0;
}

static void FreeHandle(DbHandle *db)
{
    for (int k = 0; k < db->chunk_count; k++)
        FreeBlock(db->chunks[k]);
    if (db->slots)
        FreeBlock(db->slots);
    if (db->window)
        FreeBlock(db->window);
    if (db->patches)
        FreeBlock(db->patches);
    if (db->patch_spare)
        FreeBlock(db->patch_spare);
    if (db->patch_data)
        FreeBlock(db->patch_data);
    FreeStash(db);
    FreeBlock(db);
}

// ---- Building the index -----------------------------------------------------------------

// Sequential reads over the file with a large read-ahead buffer; `pos` is
// the file position the engine would have.
struct Scan {
    DbHandle *db;
    uint64_t pos;
    uint32_t start;                  // the buffer holds `length` file bytes from here
    uint32_t length;
    uint8_t *buffer;                 // SCAN_BUFFER bytes
};

static uint32_t ScanRead(Scan *scan, void *out, uint32_t count)
{
    if (scan->pos >= NO_LIMIT)
        return 0;
    uint32_t pos = (uint32_t)scan->pos;
    if (!(pos >= scan->start && (uint64_t)pos + count <= (uint64_t)scan->start + scan->length)) {
        scan->start = pos;
        scan->length = ReadAt(scan->db, pos, scan->buffer, SCAN_BUFFER);
    }
    uint32_t have = 0;
    if (pos >= scan->start && pos < scan->start + scan->length)
        have = scan->start + scan->length - pos;
    if (have > count)
        have = count;
    memcpy(out, scan->buffer + (pos - scan->start), have);
    scan->pos += have;
    return have;
}

// "complete" (1) or "short" (0).
static int ScanHeader(Scan *scan, DbRecordHeader *header, int form)
{
    uint32_t size = (uint32_t)HeaderSize(form);
    // Most headers lie whole in the read-ahead: decoded where they are.
    uint64_t pos = scan->pos;
    if (pos >= scan->start && pos + size <= (uint64_t)scan->start + scan->length) {
        DbDecodeRecordHeader(scan->buffer + (pos - scan->start), form, header);
        scan->pos = pos + size;
        return 1;
    }
    uint8_t bytes[DB_RECORD_HEADER_CURRENT];
    if (ScanRead(scan, bytes, size) < size)
        return 0;
    DbDecodeRecordHeader(bytes, form, header);
    return 1;
}

// A move the file could not make: past what a 32-bit offset can address.
static int ScanMove(Scan *scan, uint64_t pos)
{
    if (pos > 0xFFFFFFFFu)
        return 0;
    scan->pos = pos;
    return 1;
}

// Entered just after an invalid header. A candidate header counts only
// when the record behind it is followed at once by a second valid header.
// Returns the candidate's offset with the scan at its data, or 0.
static uint32_t DbResync(Scan *scan, DbRecordHeader *header, int form)
{
    LogMessage("Resyncing record");
    uint32_t size = (uint32_t)HeaderSize(form);
    uint64_t candidate = scan->pos - size + 1;
    for (;;) {
        if (!ScanMove(scan, candidate) || !ScanHeader(scan, header, form))
            return 0;
        if (header->signature == DB_RECORD_SIGNATURE) {
            DbRecordHeader next;
            if (!ScanMove(scan, scan->pos + header->length) || !ScanHeader(scan, &next, form))
                return 0;
            if (next.signature == DB_RECORD_SIGNATURE) {
                if (!ScanMove(scan, candidate + size))
                    return 0;
                return (uint32_t)candidate;
            }
        }
        candidate++;
    }
}

// Reads records from `pos` to the end (or the limit) into the index.
// 1 when complete, 0 when a damaged header could not be resynchronised or a
// move failed. `resync` is 0 for an embedded database, which stops at the
// first invalid header instead.
static int BuildIndex(DbHandle *db, uint32_t pos, int resync)
{
    Scan scan = {db, pos, 0, 0, (uint8_t *)AllocBlock(SCAN_BUFFER)};
    uint32_t group_size[INDEX_GROUPS] = {};
    uint32_t size = (uint32_t)HeaderSize(db->form);
    int result = 1;
    for (;;) {
        DbRecordHeader header;
        if (!ScanHeader(&scan, &header, db->form))
            break;
        if (header.signature != DB_RECORD_SIGNATURE) {
            if (!resync)
                break;
            pos = DbResync(&scan, &header, db->form);
            if (!pos) {
                result = 0;
                break;
            }
        }
        if (!(header.flags & DB_FLAG_DELETED)) {
            DbEntry entry = {header.gid, header.length, pos, header.flags,
                             (uint8_t)(header.own_offset != pos)};
            AppendEntry(db, &entry, group_size);
        }
        uint64_t next = (uint64_t)pos + size + header.length;
        if (!ScanMove(&scan, scan.pos + header.length)) {
            result = 0;
            break;
        }
        if (next >= db->limit)
            break;
        pos = (uint32_t)next;
    }
    FreeBlock(scan.buffer);
    IndexScanned(db, group_size);
    return result;
}

// ---- Opening and closing --------------------------------------------------------------------

int DbProbeForm(HANDLE file)
{
    uint8_t bytes[DB_FILE_HEADER_CURRENT];
    if (SeekTo(file, 0) && ReadSome(file, bytes, DB_FILE_HEADER_OLD) == DB_FILE_HEADER_OLD &&
        bytes[0] == 'D' && bytes[1] == 'C')
        return DB_FORM_OLD;
    SeekTo(file, 0);
    ReadSome(file, bytes, DB_FILE_HEADER_CURRENT);
    return DB_FORM_CURRENT;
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

static int WritePendingPatches(DbHandle *db);

// The end of a handle's changes: the held-back ones are written, and what
// was written reaches the disk before the journal that could undo it goes
// (or, in a transaction, before its commit may delete it). A failure rolls
// the file back (outside a transaction). 1 when every change is in the file.
static int EndChanges(DbHandle *db)
{
    int ok = WritePendingPatches(db);
    if (!db->journal)
        return ok;
    ok = FlushFileBuffers(db->file) && ok;
    ok = JournalEnd(db->journal, db->file, ok);
    db->journal = nullptr;
    return ok;
}

int DbFlush(DbHandle *db)
{
    return db && WritePendingPatches(db);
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

uint32_t DbRecordCount(DbHandle *db) { return db ? db->count : 0; }

int DbForEachRecord(DbHandle *db, DbVisitor visitor)
{
    if (!db)
        return 0;
    // Newest GID first. The visitor may write through the same handle and
    // add entries; those are not visited.
    db->walking = 1;
    for (uint32_t i = db->count; i-- > 0;) {
        DbEntry entry = *Entry(db, i);
        db->visiting = i + 1;
        if (!visitor(db, entry.gid, entry.length))
            break;
    }
    db->walking = 0;
    db->visiting = 0;
    return 1;
}

int DbForm(DbHandle *db) { return db ? db->form : DB_FORM_CURRENT; }
const char *DbPath(DbHandle *db) { return db ? db->path : ""; }

int DbLookupHeader(DbHandle *db, uint32_t gid, DbRecordHeader *header)
{
    const DbEntry *entry = FindEntry(db, gid);
    if (!entry)
        return 0;
    *header = {};
    header->signature = DB_RECORD_SIGNATURE;
    header->gid = entry->gid;
    header->length = entry->length;
    header->flags = entry->flags;
    header->own_offset = entry->own_offset;
    return 1;
}

// Items in the order of their `offset`, items of equal offset in the order
// they came: a stable radix sort, 11 bits a pass, for lists of up to
// hundreds of thousands (held-back changes, stashed records). Returns
// `items` or `spare`, whichever holds the result.
template <class T>
static T *SortByOffset(T *items, T *spare, uint32_t count)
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

// ---- Reading --------------------------------------------------------------------------------

// Reads the data of the repeated entries into the stash: in file order,
// records near each other in one piece. A record that cannot be read whole
// is left out (read the ordinary way later). Too much data, or no memory
// for the order, and the stash stays off.
static void LoadStash(DbHandle *db)
{
    db->stash_state = STASH_OFF;
    // The repeated entry numbers, each once and ascending, through a bit
    // per entry.
    db->repeat_bits = (uint8_t *)AllocBlock(db->count / 8 + 1);
    for (uint32_t i = 0; i < db->repeat_count; i++)
        db->repeat_bits[db->repeats[i] / 8] |= (uint8_t)(1 << (db->repeats[i] % 8));
    uint32_t *r = db->repeats;
    uint32_t count = 0;
    uint64_t total = 0;
    for (uint32_t byte = 0; byte <= db->count / 8; byte++) {
        for (uint32_t bits = db->repeat_bits[byte]; bits; bits &= bits - 1) {
            uint32_t e = byte * 8 + (uint32_t)__builtin_ctz(bits);
            r[count++] = e;
            total += (uint16_t)Entry(db, e)->length;
        }
    }
    if (!count || total > STASH_MAX) {
        FreeStash(db);
        return;
    }
    db->repeat_count = count;
    db->stash_hint = 0;
    db->stash = (uint8_t *)AllocBlock((size_t)total + 1);
    db->stash_at = (uint32_t *)AllocBlock(count * sizeof *db->stash_at);
    // The records in file order, read in pieces.
    struct Placed {
        uint32_t offset;             // of the header
        uint32_t i;                  // in repeats
    };
    Placed *placed = (Placed *)AllocBlock(count * sizeof *placed);
    Placed *spare = (Placed *)AllocBlock(count * sizeof *spare);
    uint8_t *piece = (uint8_t *)AllocBlock(STASH_SPAN);
    uint32_t hs = (uint32_t)HeaderSize(db->form);
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        placed[i] = {Entry(db, r[i])->own_offset, i};
        db->stash_at[i] = at;
        at += (uint16_t)Entry(db, r[i])->length;
    }
    const Placed *order = SortByOffset(placed, spare, count);
    auto data_start = [&](uint32_t k) { return (uint64_t)order[k].offset + hs; };
    auto data_end = [&](uint32_t k) {
        return data_start(k) + (uint16_t)Entry(db, r[order[k].i])->length;
    };
    for (uint32_t k = 0; k < count;) {
        uint64_t start = data_start(k);
        uint64_t stop = data_end(k);
        uint32_t j = k + 1;
        while (j < count && data_start(j) >= start && data_start(j) <= stop + STASH_GAP &&
               (data_end(j) > stop ? data_end(j) : stop) - start <= STASH_SPAN) {
            if (data_end(j) > stop)
                stop = data_end(j);
            j++;
        }
        uint32_t got = 0;
        if (stop <= 0xFFFFFFFFu && stop - start <= STASH_SPAN)
            got = ReadAt(db, (uint32_t)start, piece, (uint32_t)(stop - start));
        for (; k < j; k++) {
            uint32_t i = order[k].i;
            uint64_t from = data_start(k) - start;
            uint16_t n = (uint16_t)Entry(db, r[i])->length;
            if (from + n <= got)
                memcpy(db->stash + db->stash_at[i], piece + from, n);
            else
                db->stash_at[i] = NOT_STASHED;
        }
    }
    FreeBlock(piece);
    FreeBlock(spare);
    FreeBlock(placed);
    db->stash_state = STASH_LOADED;
}

// The data of entry `e` from the stash, during a walk; 0 when it is not
// there (then it is read from the file).
static int ReadStashed(DbHandle *db, uint32_t e, uint8_t *out, uint16_t n)
{
    if (!db->walking || !db->repeat_count || db->stash_state == STASH_OFF)
        return 0;
    if (db->stash_state == STASH_NONE)
        LoadStash(db);
    if (db->stash_state != STASH_LOADED || e >= db->count ||
        !(db->repeat_bits[e / 8] & (1 << (e % 8))))
        return 0;
    // A walk goes down the entries, so the repeat before the last one
    // found is usually the one wanted.
    uint32_t *r = db->repeats;
    uint32_t i = db->stash_hint;
    if (!(i < db->repeat_count && r[i] == e)) {
        if (i > 0 && i <= db->repeat_count && r[i - 1] == e)
            i--;
        else
            i = (uint32_t)(std::lower_bound(r, r + db->repeat_count, e) - r);
    }
    if (i >= db->repeat_count || r[i] != e || db->stash_at[i] == NOT_STASHED)
        return 0;
    db->stash_hint = i;
    memcpy(out, db->stash + db->stash_at[i], n);
    return 1;
}

void *DbReadRecord(DbHandle *db, uint32_t gid, void *buffer, uint16_t *length)
{
    if (!db)
        return nullptr;
    // The record a walk is at is read without a lookup (each GID has one
    // entry, so a matching GID there is the GID's entry).
    uint32_t e = db->visiting && db->visiting <= db->count &&
                         Entry(db, db->visiting - 1)->gid == gid
                     ? db->visiting
                     : FindEntryNumber(db, gid);
    if (!e)
        return nullptr;
    // The file must hold what was written before it is read.
    WritePendingPatches(db);
    const DbEntry *entry = Entry(db, e - 1);
    uint16_t n = (uint16_t)entry->length;
    uint64_t offset = (uint64_t)entry->own_offset + HeaderSize(db->form);
    uint8_t *out = buffer ? (uint8_t *)buffer : (uint8_t *)AllocBlock((size_t)n + 1);
    if (offset + n > 0xFFFFFFFFu ||
        (!ReadStashed(db, e - 1, out, n) && ReadCached(db, (uint32_t)offset, out, n) < n)) {
        if (!buffer)
            FreeBlock(out);
        return nullptr;
    }
    if (entry->flags & DB_FLAG_SCRAMBLED)
        for (uint16_t i = 0; i < n; i++)
            out[i] ^= DB_SCRAMBLE_MASK;
    if (length)
        *length = n;
    return out;
}

// ---- Writing --------------------------------------------------------------------------------

int HasFreeSpace(int drive, uint32_t bytes)
{
    char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total = 0;
    if (!GetDiskFreeSpaceA(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total))
        return 0;
    uint32_t needed;
    if (bytes_per_sector == 0 || sectors_per_cluster == 0)
        needed = bytes >> 13;
    else
        needed = (bytes / bytes_per_sector + 1) / sectors_per_cluster + 1;
    return free_clusters > needed;
}

// How many bytes may follow an append of `bytes` before the free space
// must be asked for again: what stays free beyond the clusters this append
// needs, less a few clusters of margin, and never more than a megabyte, so
// that another program filling the drive is noticed soon.
static uint32_t SpaceCredit(int drive, uint32_t bytes)
{
    char root[4] = {(char)('A' + drive), ':', '\\', '\0'};
    DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
    if (!GetDiskFreeSpaceA(root, &spc, &bps, &free_clusters, &total))
        return 0;
    uint64_t cluster = (uint64_t)spc * bps;
    if (!cluster)
        cluster = 8192;
    uint64_t needed = bytes / cluster + 4;
    if (free_clusters <= needed)
        return 0;
    uint64_t credit = (free_clusters - needed) * cluster;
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
            if (HasFreeSpace(letter - 'A', bytes)) {
                db->space_credit = SpaceCredit(letter - 'A', bytes) + bytes;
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

// Writes `size` bytes at `offset`. A short write goes through
// WriteWithRetry, which asks for disk space and may end in Cancel.
static int WriteAt(DbHandle *db, uint32_t offset, const void *bytes, uint32_t size)
{
    ForgetWindow(db);
    if (!SeekTo(db->file, offset))
        return 0;
    DWORD written = 0;
    if (WriteFile(db->file, bytes, size, &written, nullptr) && written == size)
        return 1;
    if (SeekTo(db->file, offset) && WriteWithRetry(db->file, bytes, size))
        return 1;
    db->failed = 1;
    return 0;
}

// The gate every change passes: nothing is changed after a failed write
// (the close undoes what was changed), and before the first change the
// journal holds the file's length.
static int BeginChange(DbHandle *db)
{
    if (db->failed)
        return 0;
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
        memcpy(out + size, data, length);
        size += length;
    }
    return size;
}

// Calls piece(start, stop, i, j) for each piece of the sorted changes
// p[0..count): changes i..j-1, less than PATCH_GAP apart, spanning at most
// PATCH_SPAN bytes from start to stop. 0 as soon as a call fails.
template <class Piece>
static int ForEachPiece(const DbPatch *p, uint32_t count, Piece piece)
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
static int WritePendingPatches(DbHandle *db)
{
    if (!db->patch_count)
        return !db->failed;
    uint32_t count = db->patch_count;
    db->patch_count = 0;
    db->patch_bytes = 0;
    if (db->failed)
        return 0;
    // Changes to the same bytes keep their order: the later one wins.
    const DbPatch *p = SortByOffset(db->patches, db->patch_spare, count);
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
        if (j - i == 1)
            return WriteAt(db, start, db->patch_data + p[i].at, p[i].size);
        if (ReadAt(db, start, piece, stop - start) != stop - start)
            return 0;
        for (uint32_t k = i; k < j; k++)
            memcpy(piece + (p[k].offset - start), db->patch_data + p[k].at, p[k].size);
        return WriteAt(db, start, piece, stop - start);
    });
    FreeBlock(piece);
    if (!ok)
        db->failed = 1;
    return ok;
}

// The blocks for held-back changes, made at the first change. Grown step by
// step they were copied over and over, so they are made whole, sized by the
// file: a change to every record of it fits (a record takes 22 bytes or
// more; a rewrite in place takes about its own size, and not every record
// is rewritten) without a small database taking the memory of a large one,
// which the target system commits when allocated.
static void AllocPatches(DbHandle *db)
{
    DWORD high = 0;
    DWORD size = GetFileSize(db->file, &high);
    uint64_t bytes = high || size == INVALID_FILE_SIZE ? (uint64_t)NO_LIMIT : size;
    db->patch_capacity = (uint32_t)std::clamp<uint64_t>(bytes / 32, PATCHES_MIN, PATCHES_MAX);
    db->patch_data_size = (uint32_t)std::clamp<uint64_t>(bytes / 2, PATCH_DATA_MIN, PATCH_DATA_MAX);
    db->patches = (DbPatch *)AllocBlock(db->patch_capacity * sizeof *db->patches);
    db->patch_spare = (DbPatch *)AllocBlock(db->patch_capacity * sizeof *db->patch_spare);
    db->patch_data = (uint8_t *)AllocBlock(db->patch_data_size);
}

// Room for one more change of `size` bytes (at most PATCH_DATA_MIN): the
// held-back ones are written first when the list or its data is full.
static uint8_t *AddPatch(DbHandle *db, uint32_t offset, uint32_t size)
{
    if (!db->patches)
        AllocPatches(db);
    if (db->patch_count == db->patch_capacity || db->patch_data_size - db->patch_bytes < size)
        WritePendingPatches(db);
    DbPatch *patch = &db->patches[db->patch_count];
    patch->offset = offset;
    patch->at = db->patch_bytes;
    patch->size = size;
    db->patch_count++;
    db->patch_bytes += size;
    return db->patch_data + patch->at;
}

// Sets the deleted flag of an index entry in memory; the file gets it with
// the other held-back changes. Called only once the new copy is in the file.
// The header goes back as the index knows it: the other fields are what
// the file holds already, so only the flags change, and the own offset
// when the file's field gave another.
static void DbMarkDeleted(DbHandle *db, DbEntry *entry)
{
    entry->flags |= DB_FLAG_DELETED;
    PutLe16(AddPatch(db, entry->own_offset + FlagsAt(db->form), 2), entry->flags);
    if (entry->offset_stale)
        PutLe32(AddPatch(db, entry->own_offset + OwnOffsetAt(db->form), 4), entry->own_offset);
}

static DbEntry EntryOf(const DbRecordHeader *header)
{
    return {header->gid, header->length, header->own_offset, header->flags, 0};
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
        return number[i] && Entry(db, number[i] - 1)->length == items[i].length;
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
        if (total > 0xFFFFFFFFu || !EndOffset(db, &end) ||
            !(target = DbAppendSpace(db, (uint32_t)total))) {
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
            EncodeRecord(db, &header, item->data, item->length,
                         AddPatch(db, header.own_offset, hs + item->length));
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
    // Written to, the database's stash no longer tells what the file holds.
    db->stash_state = STASH_OFF;
    FreeStash(db);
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

// ---- Finding a database by kind --------------------------------------------------------------

// "ZOVDB-25" and its NUL, letters in either case.
static int IsCurrentSignature(const uint8_t *bytes)
{
    static const char signature[] = "ZOVDB-25";
    for (int i = 0; i < 9; i++) {
        uint8_t c = bytes[i];
        if (c >= 'a' && c <= 'z')
            c = (uint8_t)(c - 'a' + 'A');
        if (c != (uint8_t)signature[i])
            return 0;
    }
    return 1;
}

char *DbFindFile(char *out, const char *directory, uint32_t kind)
{
    char pattern[PATH_BUF];
    if (!JoinPath(pattern, directory, "*.*", nullptr))
        return nullptr;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return nullptr;
    char *result = nullptr;
    do {
        if (!JoinPath(out, directory, found.cFileName, nullptr))
            continue;
        HANDLE file = CreateFileA(out, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        uint8_t bytes[DB_FILE_HEADER_CURRENT];
        int match = ReadSome(file, bytes, DB_FILE_HEADER_OLD) == DB_FILE_HEADER_OLD &&
                    bytes[0] == 'D' && bytes[1] == 'C' && Le32(bytes + 2) == kind;
        if (!match && SeekTo(file, 0) &&
            ReadSome(file, bytes, DB_FILE_HEADER_CURRENT) == DB_FILE_HEADER_CURRENT)
            match = IsCurrentSignature(bytes) && Le32(bytes + 9) == kind;
        CloseHandle(file);
        if (match)
            result = out;
    } while (!result && FindNextFileA(find, &found));
    FindClose(find);
    return result;
}
