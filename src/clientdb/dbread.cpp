// Reading records: through a window of the file that follows a walk, far
// reads on their own, the stash of GIDs met again, and the walk itself.
#include "clientdb/engine.h"
#include "support/support.h"

#include <algorithm>

// Reads up to `count` bytes at `offset`, never at or past db->limit; an
// embedded database leaves the caller's file position where it found it
// (its handle is a duplicate and shares that position).
uint32_t ReadAt(DbHandle *db, uint32_t offset, void *buffer, uint32_t count)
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

void ForgetWindow(DbHandle *db) { db->window_length = 0; }

static int Near(uint64_t offset, uint64_t end, uint64_t start, uint64_t stop)
{
    return end + READ_WINDOW >= start && offset <= stop + READ_WINDOW;
}

static void FillStash(DbHandle *db, uint32_t start, const uint8_t *bytes, uint32_t length);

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
        FillStash(db, start, db->window, db->window_length);
    }
    uint32_t have = 0;
    if (offset >= db->window_start && offset < db->window_start + db->window_length)
        have = db->window_start + db->window_length - offset;
    if (have > count)
        have = count;
    CopyBytes(buffer, db->window + (offset - db->window_start), have);
    return have;
}

void FreeStash(DbHandle *db)
{
    if (db->repeats)
        FreeBlock(db->repeats);
    for (int k = 0; k < db->stash_chunk_count; k++)
        if (db->stash[k])
            FreeBlock(db->stash[k]);
    db->stash_chunk_count = 0;
    if (db->stash_at)
        FreeBlock(db->stash_at);
    if (db->repeat_bits)
        FreeBlock(db->repeat_bits);
    db->repeats = nullptr;
    if (db->stash_order)
        FreeBlock(db->stash_order);
    db->stash_at = nullptr;
    db->stash_order = nullptr;
    db->stash_order_count = 0;
    db->repeat_bits = nullptr;
    db->repeat_count = 0;
    db->repeat_capacity = 0;
}

int DbForEachRecord(DbHandle *db, DbVisitor visitor)
{
    if (!db)
        return 0;
    // Newest GID first. The visitor may write through the same handle and
    // add entries; those are not visited.
    DropSlotsForWalk(db);
    db->walking = 1;
    for (uint32_t i = db->count; i-- > 0;) {
        DbEntry entry = *Entry(db, i);
        db->visiting = i + 1;
        if (!visitor(db, entry.gid, EntryLength(db, &entry)))
            break;
    }
    db->walking = 0;
    db->visiting = 0;
    return 1;
}

static uint8_t *StashAt(DbHandle *db, uint32_t at)
{
    return db->stash[at >> STASH_CHUNK_BITS] + (at & (STASH_CHUNK - 1));
}

static uint64_t StashDataStart(const DbHandle *db, const StashPlace *place)
{
    return (uint64_t)place->offset + HeaderSize(db->form);
}

static uint64_t StashDataEnd(const DbHandle *db, const StashPlace *place)
{
    return StashDataStart(db, place) + place->length;
}

// Copies into the stash the repeated records whose data lies whole in
// `length` bytes just read at `start`. A record that no piece holds whole
// (beyond the walk's pieces, or across two of them) stays out of it and is
// read the ordinary way when the walk wants it. Once a piece reaches below
// the first repeated record, the walk has passed them all.
static void FillStash(DbHandle *db, uint32_t start, const uint8_t *bytes, uint32_t length)
{
    if (!db->stash_order)
        return;
    const StashPlace *order = db->stash_order;
    uint32_t count = db->stash_order_count;
    uint64_t end = (uint64_t)start + length;
    // The first record whose data starts in the piece.
    uint32_t low = 0, high = count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (StashDataStart(db, &order[mid]) < start)
            low = mid + 1;
        else
            high = mid;
    }
    for (uint32_t k = low; k < count && StashDataStart(db, &order[k]) < end; k++) {
        uint32_t *at = &db->stash_at[order[k].i];
        if ((*at & STASH_FILLED) || StashDataEnd(db, &order[k]) > end)
            continue;
        uint32_t place = *at;
        if (!db->stash[place >> STASH_CHUNK_BITS])
            continue;  // the walk has passed the record: its block is given back
        uint16_t n = (uint16_t)order[k].length;
        CopyBytes(db->stash[place >> STASH_CHUNK_BITS] + (place & (STASH_CHUNK - 1)),
                  bytes + (StashDataStart(db, &order[k]) - start), n);
        *at = place | STASH_FILLED;
    }
    if (start <= StashDataStart(db, &order[0])) {
        FreeBlock(db->stash_order);
        db->stash_order = nullptr;
        db->stash_order_count = 0;
    }
}

// Makes the stash ready for a walk: room for the data of the repeated
// entries, and their places in file order, from which the window's pieces
// fill it as the walk passes them (a separate sweep would read the file
// once more). Too much data, or no memory for the order, and the stash
// stays off.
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
    db->stash_at = (uint32_t *)AllocBlock(count * sizeof *db->stash_at);
    StashPlace *placed = (StashPlace *)AllocBlock(count * sizeof *placed);
    StashPlace *spare = (StashPlace *)AllocBlock(count * sizeof *spare);
    // Each record in one block, the blocks filled in entry order.
    uint32_t used = STASH_CHUNK;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t n = Entry(db, r[i])->length;
        placed[i] = {Entry(db, r[i])->own_offset, i, n};
        if (!db->stash_chunk_count || STASH_CHUNK - used < n) {
            db->stash[db->stash_chunk_count++] = (uint8_t *)AllocBlock(STASH_CHUNK);
            used = 0;
        }
        db->stash_at[i] = ((uint32_t)(db->stash_chunk_count - 1) << STASH_CHUNK_BITS) | used;
        used += n;
    }
    StashPlace *order = SortByOffset(placed, spare, count);
    FreeBlock(order == placed ? spare : placed);
    db->stash_order = order;
    db->stash_order_count = count;
    db->stash_state = STASH_LOADED;
    // What the window holds already is taken at once.
    if (db->window_length)
        FillStash(db, db->window_start, db->window, db->window_length);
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
    if (i >= db->repeat_count || r[i] != e || !(db->stash_at[i] & STASH_FILLED))
        return 0;
    uint32_t at = db->stash_at[i] & ~STASH_FILLED;
    int chunk = (int)(at >> STASH_CHUNK_BITS);
    if (!db->stash[chunk])
        return 0;  // given back by an earlier walk
    db->stash_hint = i;
    CopyBytes(out, StashAt(db, at), n);
    // The walk goes down the entries: the blocks after this record's hold
    // records it has passed.
    for (int k = chunk + 1; k < db->stash_chunk_count && db->stash[k]; k++) {
        FreeBlock(db->stash[k]);
        db->stash[k] = nullptr;
    }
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
