#pragma once
// The undo journal of one database file, inside the engine: what dbfile.cpp
// calls around its changes. The file format and the rules are in
// docs/clientdb.md ("Undo journal"); the transaction calls other code makes
// are in clientdb.h.
#include "clientdb/clientdb.h"

struct DbJournal;

// At an open of the database file (held exclusively as `db_file`): a
// journal that the running transaction keeps for this file is handed back
// in *journal (the handle goes on with it); a leftover ("hot") journal is
// applied first, so the file has exactly its bytes from before the
// interrupted change. 0 when a journal exists that cannot be read or
// applied: the database must not be used then.
int JournalAtOpen(const char *db_path, HANDLE db_file, DbJournal **journal);
// Before the first change through a handle: the journal exists and its
// header, with the file's length before any change, is on the disk.
int JournalStart(DbJournal **journal, const char *db_path, HANDLE db_file);
// The file's length before the first change: bytes from there on are new
// and need no saving.
uint32_t JournalOriginalLength(const DbJournal *journal);
// Saves the `size` bytes at `offset` that a change is about to overwrite
// (gathered in memory and written in blocks).
int JournalSave(DbJournal *journal, uint32_t offset, const uint8_t *old, uint32_t size);
// Everything saved so far is in the journal file and on the disk: only
// then may the changes it covers be made.
int JournalSync(DbJournal *journal);
// A handle ends with its file still open. Outside a transaction `ok`
// commits (the journal is deleted) and a failure rolls the file back; in a
// transaction the journal stays for DbCommitTransaction or
// DbRollbackTransaction, and a failure makes the commit refuse. Returns
// `ok`, or 0 when the commit itself failed.
int JournalEnd(DbJournal *journal, HANDLE db_file, int ok);
