#pragma once
// zovpack: builds install packages from a manifest, and lists and verifies
// packages with the program's own reader. A map of the tool, by file.
#include <stdint.h>
#include <string>
#include <vector>

// ---- fields.cpp: the header fields in package order -------------------------------
enum FieldKind {
    KIND_TEXT,      // text(size)
    KIND_U16,       // u16
    KIND_NUMBERS,   // u16 count + count x u32 (spare_numbers)
    KIND_LIST,      // list(size columns)
    KIND_WORDS,     // words(64)
    KIND_RECORDS,   // spare records
};
struct FieldInfo {
    const char *name;
    FieldKind kind;
    int size;       // text: buffer size N (at most N - 1 characters); list: columns
};
extern const FieldInfo kFields[];
extern const int kFieldCount;
const FieldInfo *FindField(const std::string &name);

// ---- manifest.cpp: the manifest (an INI file) ---------------------------------------
struct ManifestRecord {
    std::string name;
    uint32_t value = 0;
    std::vector<uint32_t> values_a;
    std::vector<std::string> texts_b;
};
struct ManifestFile {
    std::string name;       // relative to the client directory
    std::string source;     // full path of the file to pack
    int line = 0;
};
struct Manifest {
    std::string path;
    // One value per field, in kFields order: texts and numbers as given.
    std::vector<std::string> texts;                        // KIND_TEXT
    std::vector<uint32_t> numbers;                         // KIND_U16
    std::vector<std::vector<uint32_t>> words;              // KIND_WORDS, KIND_NUMBERS
    std::vector<std::vector<std::vector<std::string>>> lists;  // KIND_LIST
    std::vector<int> lines;                                // where each field was set (0 = not set)
    std::vector<ManifestRecord> records;
    std::vector<ManifestFile> files;
    std::string stamp_text;
    int stamp_line = 0;
};
// Reads and checks a manifest. On failure returns false with `error` naming
// the line or the field.
bool ReadManifest(const std::string &path, Manifest *manifest, std::string *error);
// Decodes the escapes of a manifest value (^n ^r ^t ^^ ^| ^xHH); backslashes are plain characters, as in paths.
bool DecodeValue(const std::string &raw, std::string *out);
// The escaped form of a text, as `list` prints it and a manifest takes it.
std::string EscapeValue(const std::string &text);

// ---- build.cpp: writing a package -----------------------------------------------------
// How a member is stored.
enum MemberKind { MEMBER_ZIP, MEMBER_DECOMPRESSOR, MEMBER_RAW, MEMBER_DATABASE };
MemberKind KindOfMember(const std::string &name, const std::string &raw_member,
                        const std::vector<std::string> &merge_names);
// The name stored inside a member archive: the file part, upper-cased.
std::string StoredName(const std::string &table_name);
int CommandBuild(const std::string &manifest_path, const std::string &out_path, const std::string &stub_path);

// ---- image.cpp: the locator in a program image ----------------------------------------------
// File offset of the 28-byte locator resource in `image`; false with `error`.
bool FindLocator(const std::string &image, size_t *at, std::string *error);

// ---- inspect.cpp: list and verify -------------------------------------------------------------
int CommandList(const std::string &path, bool json, bool has_offset, uint32_t offset);
int CommandVerify(const std::string &path, bool has_offset, uint32_t offset);

// ---- main.cpp ----------------------------------------------------------------------------------
bool ReadFileBytes(const std::string &path, std::string *bytes);
