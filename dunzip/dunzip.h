#pragma once
// dunzip32.dll: expands the single member of a ZIP archive into a directory.
//
//   uint32_t WINAPI dunzip(void *request);
//
// `request` points to a 142-byte little-endian record. The library reads:
//   offset 0   u32  record size, must be 142
//   offset 4   u32  operation, must be 8 (expand)
//   offset 8   u32  address of the archive's path (ANSI, NUL-terminated)
//   offset 24  u32  address of the destination directory (ANSI)
//   offset 68  u32  progress callback, or 0:
//                   BOOL WINAPI progress(DWORD done, DWORD total, DWORD 0)
//                   called after every block written; 0 stops the expansion
//   offset 100 u32  member callback, or 0:
//                   BOOL WINAPI member(const char *name, DWORD size,
//                                      DWORD packed, DWORD method, DWORD crc,
//                                      DWORD dos_stamp, DWORD 0)
//                   called once before the member is written; 0 stops
// All other fields are ignored. The member lands in the destination under
// its stored name; nothing is left behind when the expansion fails (an
// older file of that name is kept until the new one is complete).
#include <stdint.h>

enum DunzipResult : uint32_t {
    DUNZIP_OK = 0,
    DUNZIP_BAD_REQUEST = 1,     // record size, operation or a path missing
    DUNZIP_NO_ARCHIVE = 2,      // the archive cannot be opened or read
    DUNZIP_DAMAGED = 3,         // not a well-formed ZIP archive, or the data is cut short
    DUNZIP_NO_MEMORY = 4,       // buffers or the inflater could not be allocated
    DUNZIP_UNSUPPORTED = 6,     // more than one member, encryption, zip64, a method other than stored/deflate
    DUNZIP_BAD_CRC = 7,         // the expanded data does not match the stored CRC-32 or size
    DUNZIP_BAD_NAME = 8,        // the stored name holds a path separator, "..", a drive or is empty
    DUNZIP_CREATE = 9,          // the output file cannot be created or put in place
    DUNZIP_WRITE = 10,          // writing the output failed for a reason other than a full disk
    DUNZIP_STOPPED = 11,        // a callback returned 0
    DUNZIP_CREATE_DISK_FULL = 28,   // the disk is full: the output file cannot be created
    DUNZIP_DISK_FULL = 50,      // the disk filled up while writing
};
