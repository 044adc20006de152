// The index of a database's live records. It behaves as a list with new
// GIDs pushed at the front and a GID seen again overwritten in place:
// iteration runs from the GID first seen last to the one seen first, and
// the last live record of a GID wins. It is kept as an array in first-seen
// order (walked backwards) with an open-addressing hash table of GIDs
// beside it, so that a lookup costs the same for a million records as for
// ten.
#include "clientdb/engine.h"
#include "support/support.h"

// A slot's tag: the 4 hash bits after those that chose the home slot.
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

static uint32_t *NewSlotTable(uint32_t bits);
static void PutSlot(uint32_t *slots, uint32_t bits, uint32_t gid, uint32_t e);

// The slots of every entry, made again at their size after a walk let them
// go (DropSlotsForWalk).
static void EnsureSlots(DbHandle *db)
{
    if (db->slots || !db->slot_count)
        return;
    db->slots = NewSlotTable(db->slot_bits);
    for (uint32_t i = 0; i < db->count; i++)
        PutSlot(db->slots, db->slot_bits, Entry(db, i)->gid, i + 1);
}

// The entry number + 1 of a GID, or 0.
uint32_t FindEntryNumber(DbHandle *db, uint32_t gid)
{
    if (!db || !db->slot_count)
        return 0;
    EnsureSlots(db);
    return db->slots[Probe(db, db->slots, db->slot_bits, gid)] & SLOT_NUMBER;
}

void DropSlotsForWalk(DbHandle *db)
{
    if (db->slots && !db->journal) {
        FreeBlock(db->slots);
        db->slots = nullptr;
    }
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

DbEntry *FindEntry(DbHandle *db, uint32_t gid)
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
    EnsureSlots(db);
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
void IndexAdd(DbHandle *db, const DbEntry *entry)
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

// Adds an entry at the front without a slot (see IndexScanned).
void AppendEntry(DbHandle *db, const DbEntry *entry, uint32_t *group_size)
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
void IndexScanned(DbHandle *db, const uint32_t *group_size)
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

void AddOdd(DbHandle *db, uint32_t offset, uint32_t length, int stale)
{
    if (db->odd_count == db->odd_capacity) {
        uint32_t capacity = db->odd_capacity ? db->odd_capacity * 2 : 64;
        db->odd = (DbOdd *)GrowBlock(db->odd, db->odd_count * sizeof *db->odd,
                                     capacity * sizeof *db->odd);
        db->odd_capacity = capacity;
    }
    db->odd[db->odd_count++] = {offset, length, (uint32_t)stale};
}

// The odd record at the entry's place, or null. The scan added them in
// file order; the engine's own headers are never odd, and its appends lie
// after every scanned record.
static DbOdd *FindOdd(const DbHandle *db, uint32_t offset)
{
    uint32_t low = 0, high = db->odd_count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (db->odd[mid].offset < offset)
            low = mid + 1;
        else
            high = mid;
    }
    return low < db->odd_count && db->odd[low].offset == offset ? &db->odd[low] : nullptr;
}

uint32_t OddLength(const DbHandle *db, const DbEntry *entry)
{
    const DbOdd *odd = FindOdd(db, entry->own_offset);
    return odd ? odd->length : entry->length;
}

int EntryStale(const DbHandle *db, const DbEntry *entry)
{
    const DbOdd *odd = db->odd_count ? FindOdd(db, entry->own_offset) : nullptr;
    return odd && odd->stale;
}

void OffsetMended(DbHandle *db, uint32_t offset)
{
    if (DbOdd *odd = db->odd_count ? FindOdd(db, offset) : nullptr)
        odd->stale = 0;
}

uint32_t DbRecordCount(DbHandle *db) { return db ? db->count : 0; }

int DbLookupHeader(DbHandle *db, uint32_t gid, DbRecordHeader *header)
{
    const DbEntry *entry = FindEntry(db, gid);
    if (!entry)
        return 0;
    *header = {};
    header->signature = DB_RECORD_SIGNATURE;
    header->gid = entry->gid;
    header->length = EntryLength(db, entry);
    header->flags = entry->flags;
    header->own_offset = entry->own_offset;
    return 1;
}
