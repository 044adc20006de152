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
    db->stash_at = nullptr;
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
    // Each record in one block, the blocks filled in entry order.
    uint32_t used = STASH_CHUNK;
    for (uint32_t i = 0; i < count; i++) {
        placed[i] = {Entry(db, r[i])->own_offset, i};
        uint16_t n = Entry(db, r[i])->length;
        if (!db->stash_chunk_count || STASH_CHUNK - used < n) {
            db->stash[db->stash_chunk_count++] = (uint8_t *)AllocBlock(STASH_CHUNK);
            used = 0;
        }
        db->stash_at[i] = ((uint32_t)(db->stash_chunk_count - 1) << STASH_CHUNK_BITS) | used;
        used += n;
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
                CopyBytes(StashAt(db, db->stash_at[i]), piece + from, n);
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
    uint32_t at = db->stash_at[i];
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
