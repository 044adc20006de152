// The decompression library, loaded as the program loads it, expanding
// archives written by Info-ZIP zip and Python's zipfile (make_fixtures.py).
#include <windows.h>
#include <stdint.h>
#include <string.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "testing.h"

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::Listing;
using testing_support::Lines;
using testing_support::TakeLog;
using testing_support::WriteWholeFile;

namespace {

typedef uint32_t(WINAPI *DunzipFn)(void *);

std::string ExeDir() {
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    *strrchr(path, '\\') = 0;
    return path;
}

std::string Fixture(const std::string &name) { return ExeDir() + "\\dunzip_fixtures\\" + name; }

DunzipFn Entry() {
    static DunzipFn fn;
    if (!fn) {
        HMODULE lib = LoadLibraryA((ExeDir() + "\\..\\win32\\dunzip32.dll").c_str());
        if (lib)
            fn = (DunzipFn)GetProcAddress(lib, "dunzip");
    }
    return fn;
}

void Put32(uint8_t *record, int offset, uint32_t value) {
    for (int i = 0; i < 4; i++)
        record[offset + i] = (uint8_t)(value >> (8 * i));
}

struct Calls {
    int progress = 0;
    int member = 0;
    uint32_t last_done = 0, last_total = 0, member_size = 0;
    std::string member_name;
    BOOL answer = TRUE;
};
Calls calls;

BOOL WINAPI Progress(DWORD done, DWORD total, DWORD zero) {
    calls.progress++;
    calls.last_done = done;
    calls.last_total = total;
    EXPECT_EQ(zero, 0u);
    return calls.answer;
}

BOOL WINAPI Member(const char *name, DWORD size, DWORD, DWORD, DWORD, DWORD, DWORD) {
    calls.member++;
    calls.member_name = name;
    calls.member_size = size;
    return calls.answer;
}

// The record laid out as the program fills it before a call.
uint32_t Expand(const std::string &archive, const std::string &dir, bool callbacks = true,
                uint32_t size_field = 142) {
    uint8_t record[142] = {};
    Put32(record, 0, size_field);
    Put32(record, 4, 8);
    Put32(record, 8, (uint32_t)(uintptr_t)archive.c_str());
    Put32(record, 24, (uint32_t)(uintptr_t)dir.c_str());
    Put32(record, 36, 1);
    Put32(record, 40, 1);
    Put32(record, 48, 1);
    Put32(record, 52, 1);
    if (callbacks) {
        Put32(record, 68, (uint32_t)(uintptr_t)&Progress);
        Put32(record, 100, (uint32_t)(uintptr_t)&Member);
    }
    return Entry()(record);
}

}  // namespace

TEST(Dunzip, ExportFound) { ASSERT_NE(Entry(), nullptr); }

// Every archive of the fixture table: the code, and on success exactly the
// stored file with the original bytes; on failure nothing at all.
TEST(Dunzip, ArchivesFromOtherWriters) {
    ASSERT_NE(Entry(), nullptr);
    std::ifstream table(Fixture("cases.txt"));
    ASSERT_TRUE(table.good()) << Fixture("cases.txt");
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        if (line.empty())
            continue;
        std::istringstream row(line);
        std::string archive, code, stored, payload;
        row >> archive >> code >> stored >> payload;
        SCOPED_TRACE(line);
        rows++;
        TempDir dest;
        calls = Calls();
        uint32_t r = Expand(Fixture(archive), dest.path());
        if (code == "damaged")
            EXPECT_TRUE(r == 3 || r == 7) << r;
        else
            EXPECT_EQ(r, (uint32_t)std::stoul(code));
        std::vector<std::string> names = Listing(dest.path());
        if (r == 0) {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0], stored);
            std::string want = ReadWholeFile(Fixture("payload_" + payload));
            EXPECT_TRUE(ReadWholeFile(dest / stored) == want) << "content differs";
            EXPECT_EQ(calls.member, 1);
            EXPECT_EQ(calls.member_name, stored);
            EXPECT_EQ(calls.member_size, want.size());
            if (!want.empty()) {
                EXPECT_EQ(calls.last_done, want.size());
            }
        } else {
            EXPECT_TRUE(names.empty()) << names[0];
        }
    }
    EXPECT_GT(rows, 20);
}

TEST(Dunzip, FailureKeepsTheOlderCopyAndSuccessReplacesIt) {
    TempDir dest;
    WriteWholeFile(dest / "TEXT.TXT", "older copy");
    EXPECT_EQ(Expand(Fixture("badcrc.zip"), dest.path()), 7u);
    EXPECT_EQ(ReadWholeFile(dest / "TEXT.TXT"), "older copy");
    EXPECT_EQ(Listing(dest.path()).size(), 1u);
    // A read-only older copy is replaced as well.
    SetFileAttributesA((dest / "TEXT.TXT").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Expand(Fixture("iz_deflate.zip"), dest.path(), false), 0u);
    EXPECT_TRUE(ReadWholeFile(dest / "TEXT.TXT") == ReadWholeFile(Fixture("payload_text")));
}

TEST(Dunzip, CallbackAnsweringZeroStopsWithoutAFile) {
    TempDir dest;
    calls = Calls();
    calls.answer = FALSE;
    EXPECT_EQ(Expand(Fixture("py_deflate.zip"), dest.path()), 11u);
    EXPECT_TRUE(Listing(dest.path()).empty());
    // A trailing backslash on the directory is accepted.
    calls = Calls();
    EXPECT_EQ(Expand(Fixture("py_stored.zip"), std::string(dest.path()) + "\\"), 0u);
    EXPECT_EQ(ReadWholeFile(dest / "SMALL.TXT"), "hello, world\r\n");
    EXPECT_GE(calls.progress, 1);
}

TEST(Dunzip, RequestsItCannotServe) {
    TempDir dest;
    struct Row { std::string archive, dir; uint32_t size_field, code; } rows[] = {
        {Fixture("py_stored.zip"), dest.path(), 100, 1},          // wrong record size
        {Fixture("py_stored.zip"), "", 142, 1},                   // no destination
        {Fixture("missing.zip"), dest.path(), 142, 2},            // no archive
        {Fixture("py_stored.zip"), dest / "NOSUCHDIR", 142, 9},   // destination missing
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.archive + " -> " + row.dir);
        EXPECT_EQ(Expand(row.archive, row.dir, false, row.size_field), row.code);
    }
    EXPECT_TRUE(Listing(dest.path()).empty());
    EXPECT_EQ(Entry()(nullptr), 1u);
}
