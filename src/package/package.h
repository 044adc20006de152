#pragma once
// Install package: the header settings, the file table and the reader.
//
// The package is a block of bytes appended to the program's own image (or
// kept in a file named with -X): the magic "RS", the header settings, the
// file table and the members, each a one-file ZIP archive. The reader runs
// once at start-up and fills the settings below; everything else only reads
// them. A setting that the command line can also set (skip_modem,
// quiet_finish, system_check, write_version_inf) is declared in
// setup/setup.h, as are package_path, explicit_package, offset_given and
// given_offset.
#include <windows.h>
#include <stdint.h>

// ---- Sizes fixed by the package format -------------------------------------
enum {
    COPY_BUFFER_SIZE = 32768,    // copy_buffer
    STAMP_TEXT_BUF = 16,         // stamp_text, at most 15 characters
    LIST_TEXT_BUF = 128,         // every text of a list(k)
    WORDS_MAX = 64,              // values of a words list
    ADDON_MAX = 64,              // entries of addon_apps
    SPARE_RECORD_MAX = 20,       // spare records (H54)
    SPARE_RECORD_TEXT_BUF = 32,  // name and texts of a spare record
    LOCATOR_SIZE = 28,           // the RT_RCDATA 100 resource
    LOCATOR_RESOURCE_ID = 100,
};

// ---- In-memory forms ----------------------------------------------------------
// list(k): one array of text pointers per column, `count` entries each (no
// arrays when the count is 0); each text in its own block of up to 128 bytes.
struct TextList {
    uint16_t count;
    char **column[3];
};

// words(64): at most 64 values.
struct WordList {
    uint16_t count;
    uint16_t value[WORDS_MAX];
};

// The result array the reader prepares for each merge list: the list's own
// count and one slot per entry, all zero.
struct MergeResult {
    uint16_t count;
    uint8_t spare[4];
    void **slot;                 // `count` slots; null when the count is 0
};

// One spare record of H54 (read, not used).
struct SpareRecord {
    char name[SPARE_RECORD_TEXT_BUF];
    uint32_t value;
    uint16_t count_a;
    uint32_t *values_a;          // count_a values
    uint16_t count_b;
    char (*texts_b)[SPARE_RECORD_TEXT_BUF];  // count_b texts
};

// One member of the package.
struct FileEntry {
    uint32_t size;               // the installed file's size
    uint32_t packed_size;        // the number of stored bytes
    uint32_t offset;             // absolute offset of the stored bytes in the package file
    char *name;                  // relative to client_dir, zero-terminated (in the same block)
};

// ---- Header settings, in package order ------------------------------------------
extern char spare_text_1[257];              // H1
extern char progman_group[64];              // H2
extern char progman_item_title[128];        // H3
extern char spare_text_2[128];              // H4
extern char progman_item_program[64];       // H5
extern char frame_title[64];                // H6
extern char client_version[32];             // H7
extern char welcome_text[512];              // H8
extern char not_found_text[256];            // H9
extern char next_disk_program[32];          // H10
extern char next_disk_label[32];            // H11
extern char required_next_disk_program[32]; // H12
extern char later_disk_tag[32];             // H13
extern char later_disk_tag_2[32];           // H14
extern char spare_text_3[64];               // H15
extern char spare_text_4[64];               // H16
extern char fallback_program[64];           // H17: program offered after a failed installation (empty = none)
extern char raw_member_name[32];            // H18
extern uint8_t client_check_byte;           // H19: 255 when the text is empty
extern int32_t client_check_value;          // H20: -1 when the text is empty
extern char spare_yes_1[6];                 // H21 as read
extern char spare_yes_2[6];                 // H22 as read
extern uint32_t spare_yes_flag_1;           // set by "yes" in H21 or H22; nothing reads it
extern uint32_t spare_yes_flag_2;           // set by "yes" in H22; nothing reads it
// H23 skip_modem, H24 quiet_finish, H25 system_check: setup/setup.h
extern uint16_t launch_client;              // H26
extern uint16_t in_place_update;            // H27
extern uint16_t defer_system_files;         // H28
extern uint16_t relaunch_from_temp;         // H29
extern uint16_t choose_addons;              // H30
// H31 write_version_inf: setup/setup.h
extern uint16_t new_db_version;             // H32: low byte major, high byte minor; 0 = unchanged
extern uint16_t spare_numbers_count;        // H33
extern uint32_t *spare_numbers;             // H33: spare_numbers_count values, or null
extern TextList spare_pairs_1;              // H34 list(2)
extern TextList carry_over_files;           // H35 list(2): pattern, new name / *.ext / "move"
extern TextList dest_subdirs;               // H36 list(1)
extern TextList windows_dir_deletes;        // H37 list(1)
extern TextList client_dir_deletes;         // H38 list(1)
extern TextList merge_list_a;               // H39 list(1)
extern TextList merge_list_b;               // H40 list(1)
extern MergeResult merge_result_a;          // prepared after H39
extern MergeResult merge_result_b;          // prepared after H40
extern WordList accepted_builds;            // H41
extern WordList version_delete_keys;        // H42; its count is replaced by H43's
extern TextList version_delete_files;       // H43 list(1), paired with H42 by index
extern WordList spare_words_1;              // H44
extern WordList spare_words_2;              // H45
extern TextList msie_installers;            // H46 list(1)
extern TextList spare_pairs_2;              // H47 list(2)
extern TextList spare_pairs_3;              // H48 list(2)
extern TextList setup_apps;                 // H49 list(2): program, arguments
extern TextList addon_apps;                 // H50 list(3): program, arguments, description; at most 64
extern TextList spare_list;                 // H51 list(1)
extern uint16_t extra_space_kb;             // H52
extern uint32_t required_msie_build;        // H53, zero-extended; 0 = none
extern uint16_t spare_record_count;         // H54
extern SpareRecord spare_records[SPARE_RECORD_MAX];

// ---- File table -------------------------------------------------------------------
extern uint16_t file_count;                 // entries of file_table
extern FileEntry **file_table;              // file_count entries; null until read
extern uint32_t package_total_size;         // sum of all entries' sizes
extern uint32_t merge_total_a;              // sizes of the entries named in merge_list_a
extern uint32_t merge_total_b;              // sizes of the entries named in merge_list_b

// ---- Run values -----------------------------------------------------------------------
extern uint32_t package_offset;             // where the package begins in package_path
extern HANDLE package_handle;               // read handle; INVALID_HANDLE_VALUE when closed
extern uint8_t *copy_buffer;                // COPY_BUFFER_SIZE bytes, or null
extern char stamp_text[STAMP_TEXT_BUF];     // from the locator
// The header field being read, or where the last read stopped ("magic",
// "frame_title", "file_table", ...). For the log and the package tools.
extern const char *package_field;

// ---- reader.cpp ---------------------------------------------------------------------
// Finds the package (locator resource, or -X and -T), opens it and allocates
// copy_buffer. Codes 1, 2, 3.
int OpenPackage();
// Reads the header and the file table into the settings above. Codes 4, 5,
// 6, 18, 31 to 34; what was read before a failure keeps its value.
int ReadPackageHeader();
// True when exactly `count` bytes came from package_handle.
int ReadPackageBytes(void *buffer, uint16_t count);
// Reads one text(limit) into `buffer`, or into a new block of L + 1 bytes
// when `buffer` is null. Null when the length cannot be read, is above
// limit - 1, or the text cannot be read.
char *ReadPackageText(char *buffer, uint16_t limit);
// Reads one list(k), k = the number of non-null column places.
int ReadTextList(uint16_t *count, char ***first, char ***second = nullptr, char ***third = nullptr);

// Frees the file table with its entries and the spare_numbers array (the
// part of ReleasePackage that belongs to the reader). Safe to call twice.
void FreePackageTables();
// Frees everything the reader allocated and puts every header setting back
// to its value before reading (for a second package in one process).
void ResetPackageSettings();

// ---- names.cpp: names the package joins to directories ------------------------------
enum NameRule {
    NAME_NONE,      // not a name (a title, arguments, a description)
    NAME_FILE,      // a relative file or directory name
    NAME_PATTERN,   // a relative name whose last part may hold * and ?
};
// A name that stays inside the directory it is joined to and names a plain
// file there: not empty, relative (no drive, no stream, no leading
// backslash), components separated by backslashes only, none empty, made
// of dots, ending in a dot or blank, or a device (CON, NUL, AUX, PRN,
// CLOCK$, COM1-9, LPT1-9, with any extension and in any case), no
// character a file name cannot hold. Scanned by characters (lead bytes).
int IsSafeRelativeName(const char *name, NameRule rule);
// IsSafeRelativeName(name, NAME_FILE): a file table name, a program.
int IsSafeMemberName(const char *name);
// How column `column` of header field `field` names a file, by the field's
// name ("client_dir_deletes", "setup_apps", ...).
NameRule NameRuleOf(const char *field, int column);
// True when `text` may stand in that field: the rule holds, or the text is
// empty (nothing named).
int IsSafeFieldText(const char *field, int column, const char *text);
