// Building the index of a database from its file: a sequential scan of
// the record headers, and the resynchronisation after a damaged header.
#include "clientdb/engine.h"
#include "support/support.h"

#include <algorithm>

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
    CopyBytes(out, scan->buffer + (pos - scan->start), have);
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
int BuildIndex(DbHandle *db, uint32_t pos, int resync)
{
    Scan scan = {db, pos, 0, 0, (uint8_t *)AllocBlock(SCAN_BUFFER)};
    uint32_t group_size[INDEX_GROUPS] = {};
    uint32_t size = (uint32_t)HeaderSize(db->form);
    // A file of its own ends its records where it ends: a record whose data
    // would reach past that was cut short while it was being written (the
    // writer stopped, the power went), and is no record. (A region of a
    // package is read as it lies; it is never written.)
    uint64_t file_end = ~(uint64_t)0;
    if (!db->embedded) {
        DWORD high = 0;
        DWORD low = GetFileSize(db->file, &high);
        if (!(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR))
            file_end = ((uint64_t)high << 32) | low;
    }
    int result = 1;
    for (;;) {
        db->records_end = pos;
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
        uint64_t next = (uint64_t)pos + size + header.length;
        if (next > file_end)
            break;
        if (!(header.flags & DB_FLAG_DELETED)) {
            DbEntry entry = {header.gid, pos, (uint16_t)header.length, header.flags};
            AppendEntry(db, &entry, group_size);
            if (header.length > 0xFFFF || header.own_offset != pos)
                AddOdd(db, pos, header.length, header.own_offset != pos);
        }
        if (!ScanMove(&scan, scan.pos + header.length)) {
            result = 0;
            break;
        }
        if (next >= db->limit) {
            db->records_end = (uint32_t)std::min<uint64_t>(next, NO_LIMIT);
            break;
        }
        pos = (uint32_t)next;
    }
    FreeBlock(scan.buffer);
    IndexScanned(db, group_size);
    return result;
}
