#pragma once
// Client database: the record file engine (db*.cpp, its map engine.h), its
// undo journal (journal.cpp) and the merge of the package's records into
// the client's main database (merge.cpp).
//
// A database file is a small file header and then records back to back,
// each a fixed header and up to 65535 data bytes, addressed by a 32-bit
// GID. Two forms exist: the current one ("ZOVDB-25", 26-byte record
// headers) and the older one ("DC", 22-byte record headers). Every write
// keeps the form of the file it goes to. The layouts are in
// docs/clientdb.md.
#include <windows.h>
#include <stdint.h>

enum {
    DB_FORM_OLD = 0,                 // "DC", 22-byte record headers
    DB_FORM_CURRENT = 1,             // "ZOVDB-25", 26-byte record headers
    DB_FILE_HEADER_OLD = 10,         // records of an older-form file start here
    DB_FILE_HEADER_CURRENT = 25,     // records of a current-form file start here
    DB_RECORD_HEADER_OLD = 22,
    DB_RECORD_HEADER_CURRENT = 26,
    DB_PATH_BUF = 257,               // handle path and companion path
};

// Record signature "R2D2" read as a little-endian u32; an older-form "RE"
// header is widened to it.
const uint32_t DB_RECORD_SIGNATURE = 0x32443252;
// The kind in the file header of the client's main database.
const uint32_t DB_KIND_MAIN = 0x01000401;

// Flags word of a record header.
enum : uint16_t {
    DB_FLAG_TYPE_MASK = 0x00FF,      // record type letter
    DB_FLAG_SCRAMBLED = 0x0200,      // data stored XOR DB_SCRAMBLE_MASK
    DB_FLAG_DELETED = 0x0400,        // dead record; keeps its place
    DB_FLAG_WRITTEN = 0x2000,        // set on every write unless type 'p'
};
// The one-byte mask of scrambled records, the same for every database.
const uint8_t DB_SCRAMBLE_MASK = 0xA5;

// GIDs of the main database that the program itself reads or writes.
const uint32_t GID_VERSION = 0x14000006;         // byte 1 major, byte 2 minor
const uint32_t GID_CHECK_VALUE = 0x14000068;     // u16 at bytes 2-3
const uint32_t GID_CHECK_BYTE = 0x1400006D;      // byte 0
const uint32_t GID_CLIENT_VERSION = 0x14000044;  // text: client_version
const uint32_t GID_STAMP_TEXT = 0x14000046;      // text: stamp_text
const uint32_t GID_MERGE_MARKER = 0x140000D1;    // 00 00 00 01 after every merge

// A record header in memory, whatever the file's form (the older form's
// 16-bit length is widened). own_offset is where the header lies in the
// file.
struct DbRecordHeader {
    uint32_t signature;
    uint32_t gid;
    uint32_t length;
    uint16_t flags;
    uint32_t reserved_a;
    uint32_t reserved_b;
    uint32_t own_offset;
};

// An open database; one allocated block, freed by DbClose or
// DbReleaseIndex. Opaque outside the engine (engine.h).
struct DbHandle;

// Called for every live record in index order; returns 0 to stop the walk.
typedef int (*DbVisitor)(DbHandle *db, uint32_t gid, uint32_t length);

// ---- db*.cpp: the engine ------------------------------------------------------
// 0: open (handle set); 1: opened but the index could not be built (the
// file was closed again); 2: the file cannot be opened read/write.
int DbOpen(const char *path, DbHandle **handle);
// A current-form database stored inside an open file (the install package)
// from `start` for `length` bytes. Works on a duplicate of `file`, so the
// caller's handle and its position are untouched. 0: open; 1: unreachable.
int DbOpenEmbedded(const char *name, DbHandle **handle, uint32_t start, uint32_t length,
                   HANDLE file);
// Writes what is held back, closes the file, deletes the companion file
// ("MAIN.ind" beside "MAIN.IDX"), frees the handle. 1 when every change
// made through the handle is in the file and on the disk; 0 for null or
// when a write failed (outside a transaction the file then gets back the
// bytes it had at the open, from the journal).
int DbClose(DbHandle *db);
// Frees the index and the handle; the file stays open, nothing is deleted.
// Changes made through the handle end as at DbClose (written, then
// committed or rolled back).
void DbReleaseIndex(DbHandle *db);
uint32_t DbRecordCount(DbHandle *db);
// Index order: the GID first seen last comes first. Result 1 (0 for null).
int DbForEachRecord(DbHandle *db, DbVisitor visitor);
// The record's data into `buffer` (which holds the record's length), or
// into a new block of length + 1 zero-ended bytes that the caller frees
// with FreeBlock when `buffer` is null. Null when the GID is unknown or
// the read comes up short. Scrambled data is returned unmasked.
void *DbReadRecord(DbHandle *db, uint32_t gid, void *buffer, uint16_t *length);
// Writes a record in place (the stored length is the same) or appends it;
// type 0 means 'b'. 1 when its bytes are in the file, 0 on failure (a
// disk-full question answered with Cancel sets cancel_request). The old
// copy of a record is marked deleted only after its new copy is in the
// file. Also writes whatever earlier batches held back.
int DbWriteRecord(DbHandle *db, uint32_t gid, const void *data, uint16_t length, int type);
// One record of a batch write; `result` comes back 1 (written), 0 (failed)
// or -1 (not tried: the user cancelled before).
struct DbWriteItem {
    uint32_t gid;
    uint16_t length;
    int type;
    const void *data;
    int result;
};
// DbWriteRecord for each item in order, with the same bytes in the file,
// but the appended records of a batch go to the file in one write after
// one free-space question, and changes to bytes already in the file
// (rewrites in place, deletion marks) are held back and written together
// later, in file order. Result 1 for an item means its appended bytes are
// in the file, or its held-back change was accepted: whether that reached
// the file is told by the next DbFlush or DbClose, and a failure there
// undoes the handle's changes. 1 when all were written or accepted.
int DbWriteRecords(DbHandle *db, DbWriteItem *items, uint32_t count);
// Writes the held-back changes. 1 when every change made through the
// handle so far is in the file; 0 for null or once any write failed.
int DbFlush(DbHandle *db);
// A text record (type 't'), the characters without the NUL.
int DbWriteText(DbHandle *db, uint32_t gid, const char *text);
// The first file of `directory` whose file header (either form) carries
// `kind`, as a path in `out` (260 bytes); null when there is none.
char *DbFindFile(char *out, const char *directory, uint32_t kind);

// ---- journal.cpp: the undo journal and transactions -------------------------------
// Before the engine changes a database file it records the file's length,
// and before it overwrites bytes the file holds it saves them, in a
// journal beside the file (DbJournalPath); the journal reaches the disk
// before the change does. Deleting the journal commits; a journal found at
// DbOpen is applied first, so a writer that ended in the middle leaves the
// old bytes. Format: docs/clientdb.md.
//
// Without a transaction every handle commits at its DbClose. Between
// DbBeginTransaction and DbCommitTransaction or DbRollbackTransaction the
// journals of every database changed are kept, across any number of opens
// and closes: the commit deletes them (every change stays), the rollback
// applies them (every file gets back its bytes from before the begin). A
// failed write or close inside the transaction makes the commit roll back
// and return 0. Every handle must be closed before the commit or rollback.
// Begin: 1, or 0 when a transaction is already open (it goes on).
int DbBeginTransaction();
int DbCommitTransaction();
int DbRollbackTransaction();
int DbInTransaction();
// Applies a journal left beside a database file (as DbOpen does, without
// building an index). 1 when the file is as its last commit left it.
int DbRecover(const char *db_path);
// The journal of a database file: its full path with the last dot of the
// name turned into '~' ("MAIN.IDX" -> "C:\ZOV\IDB\MAIN~IDX"; a name without
// a dot has its last character turned) into `out` (260 bytes). Never longer
// than the database's full path. 0 when the name already ends in that '~'
// (such a file is never changed) or the path cannot be made full.
int DbJournalPath(char *out, const char *db_path);
// A journal left beside a database, for the support tool: 0 none; 1 one
// that restores the file to *original_length bytes and puts back
// *saved_ranges ranges (*saved_bytes bytes); 2 one without a whole header
// (nothing had been changed yet); 3 one that cannot be read (another
// program holds it).
int DbInspectJournal(const char *db_path, uint32_t *original_length, uint32_t *saved_ranges,
                     uint32_t *saved_bytes);

// Looks at an open database: its form, its path, and the index entry of a
// GID (1 and *header set when the index holds it). For the support tool.
int DbForm(DbHandle *db);
const char *DbPath(DbHandle *db);
int DbLookupHeader(DbHandle *db, uint32_t gid, DbRecordHeader *header);

// Internal steps, declared for the tests and the support tool.
// The form of an open file (DB_FORM_*); the file is left positioned after
// the file header bytes read.
int DbProbeForm(HANDLE file);
// Decodes one record header of the given form from `bytes` (26 or 22 of
// them); an older-form "RE" becomes the "R2D2" signature, other bytes 0.
void DbDecodeRecordHeader(const uint8_t *bytes, int form, DbRecordHeader *header);
// Encodes a header in the form's layout into `bytes` (26 or 22 bytes);
// returns the count.
uint32_t DbEncodeRecordHeader(const DbRecordHeader *header, int form, uint8_t *bytes);

// ---- merge.cpp: the database merge ----------------------------------------------
// Copies the records of the package merge passes and of IDB\MERGE.DB into
// IDB\MAIN.IDX, stamps version and texts, then records client_dir in the
// profile and the registry and does the Windows 95 registrations. 1 on
// success; 0 with setup_error set (22, 23, 24, 25, 29) or cancel_request.
int MergeDatabases();
void CloseMergeDatabases();
// Walk visitors of the merge: queue one record of the source being walked.
int MergeRecordVisitor(DbHandle *db, uint32_t gid, uint32_t length);
int PackageRecordVisitor(DbHandle *db, uint32_t gid, uint32_t length);
// Writes the queued records (each batch newest first) into the main
// database and empties the queue.
void FlushPendingRecords();
INT_PTR CALLBACK MergeDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// The merge's record copying on its own: every record of `source` (index
// order, in batches as MergeDatabases writes them) into `main`, with the
// same types and rules. Used by MergeDatabases and by the support tool.
// Returns 0 when the copying stopped on cancel_request.
int CopyDatabaseRecords(DbHandle *main, DbHandle *source);
