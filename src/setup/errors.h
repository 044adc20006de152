#pragma once
// Setup error codes. One run keeps one code in `setup_error` (setup.h); the
// part that meets a failure stores its code and returns 0, and the driver
// reports it once at the end. 10, 26, 27 and 28 are never produced.
#include <stdint.h>

enum SetupError : uint16_t {
    ERR_NONE = 0,
    ERR_NO_LOCATOR = 1,          // no -X and the locator is missing or gives offset 0
    ERR_OWN_NAME = 2,            // own file name cannot be obtained
    ERR_PACKAGE_OPEN = 3,        // package file cannot be opened
    ERR_PACKAGE_SEEK = 4,        // seek to the package offset fails
    ERR_HEADER_FIELD = 5,        // a header field is short or too long
    ERR_TABLE_ENTRY = 6,         // spare record or file table entry short, too long or unsafe
    ERR_MEMBER_SEEK = 7,         // seek to a member's data fails
    ERR_MEMBER_READ = 8,         // reading package bytes fails or comes up short
    ERR_COPY_WRITE = 9,          // writing copied bytes fails and the user gives up
    ERR_COPY_CREATE = 11,        // creating dunzip32.dll or setupthp.exe fails
    ERR_COPY_CLOSE = 12,         // closing that file fails
    ERR_DECOMP_LOAD = 13,        // dunzip32.dll cannot be loaded
    ERR_DECOMP_ENTRY = 14,       // dunzip32.dll has no entry "dunzip"
    ERR_GAUGE_CLASS = 15,        // registering "_ZOVSETUP_Gauge" fails
    ERR_FRAME_CLASS = 16,        // registering "_ZOVSETUP_Frame" fails
    ERR_FRAME_CREATE = 17,       // creating the frame window fails
    ERR_BAD_MAGIC = 18,          // package does not begin with "RS"
    ERR_TARGET_CREATE = 19,      // creating a member's target or temporary file fails
    ERR_TARGET_CLOSE = 20,       // closing it fails
    ERR_SIZE_MISMATCH = 21,      // installed size differs from the file table
    ERR_DB_OPEN = 22,            // client database cannot be opened
    ERR_DB_VERSION_WRITE = 23,   // writing the new version record fails
    ERR_DB_VERSION_READ = 24,    // reading the version record fails
    ERR_DB_CLIENT_VERSION = 25,  // storing client_version fails
    ERR_DB_STAMP_TEXT = 29,      // storing stamp_text fails
    ERR_SYSTEM_FILE = 30,        // installing a system file fails
    ERR_CHECK_VALUE = 31,        // header field client_check_value
    ERR_SPARE_YES_1 = 32,        // header field spare_yes_1
    ERR_SPARE_YES_2 = 33,        // header field spare_yes_2
    ERR_CHECK_BYTE = 34,         // header field client_check_byte
    ERR_MEMBER_ARCHIVE = 35,     // a member's archive stores another name or size than its entry
    ERR_UNDO_INCOMPLETE = 36,    // an update could not be undone completely; the next start retries
    ERR_DECOMP_BASE = 1000,      // 1000 + the decompression library's status
};
