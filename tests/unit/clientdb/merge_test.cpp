// The database merge of IDB\MERGE.DB into IDB\MAIN.IDX in a real client
// directory, with the machine's win.ini and registry; what the main
// database holds afterwards is read back from its bytes here.
#include "clientdb/clientdb.h"
#include "install/install.h"
#include "integration/integration.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

using testing_support::ReadWholeFile;
using testing_support::RegisterGaugeClass;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

namespace {

typedef std::pair<uint16_t, std::string> Live;

std::string U32(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF),
                       (char)(v >> 24)};
}
std::string U16(uint16_t v) { return std::string{(char)(v & 0xFF), (char)(v >> 8)}; }

struct Rec {
    uint32_t gid;
    std::string data;
    uint16_t flags;
};

std::string Database(const std::vector<Rec> &records)
{
    std::string file = std::string("ZOVDB-25\0", 9) + U32(0x01000401) + std::string(12, '\0');
    for (const Rec &r : records)
        file += "R2D2" + U32(r.gid) + U32((uint32_t)r.data.size()) + U16(r.flags) + U32(0) +
                U32(0) + U32((uint32_t)file.size()) + r.data;
    return file;
}

// The live records of a current-form file, last live copy of a GID
// winning: GID -> (flags, data). Walks the bytes without the engine.
std::map<uint32_t, std::pair<uint16_t, std::string>> LiveRecords(const std::string &f)
{
    std::map<uint32_t, std::pair<uint16_t, std::string>> live;
    auto u32 = [&](size_t at) {
        return (uint32_t)(uint8_t)f[at] | (uint32_t)(uint8_t)f[at + 1] << 8 |
               (uint32_t)(uint8_t)f[at + 2] << 16 | (uint32_t)(uint8_t)f[at + 3] << 24;
    };
    size_t pos = 25;
    while (pos + 26 <= f.size()) {
        EXPECT_EQ(f.compare(pos, 4, "R2D2"), 0) << "record at " << pos;
        uint32_t gid = u32(pos + 4), length = u32(pos + 8);
        uint16_t flags = (uint16_t)((uint8_t)f[pos + 12] | (uint8_t)f[pos + 13] << 8);
        EXPECT_EQ(u32(pos + 22), pos) << "own offset";
        if (!(flags & 0x0400))
            live[gid] = {flags, f.substr(pos + 26, length)};
        pos += 26 + length;
    }
    EXPECT_EQ(pos, f.size()) << "nothing after the last record";
    return live;
}


struct MergeRun : ::testing::Test {
    TempDir dir;
    std::string main_path, merge_path;
    void SetUp() override
    {
        RegisterGaugeClass();
        CopyText(client_dir, sizeof client_dir, dir.path());
        CreateDirectoryA((dir / "IDB").c_str(), nullptr);
        main_path = dir / "IDB\\MAIN.IDX";
        merge_path = dir / "IDB\\MERGE.DB";
        setup_error = 0;
        cancel_request = 0;
        merge_source_dir[0] = '\0';
        new_db_version = 0;
        client_version[0] = '\0';
        stamp_text[0] = '\0';
    }
    void TearDown() override
    {
        client_dir[0] = '\0';
        merge_source_dir[0] = '\0';
        new_db_version = 0;
        client_version[0] = '\0';
        stamp_text[0] = '\0';
        setup_error = 0;
    }
};

TEST_F(MergeRun, CopiesStampsAndRecordsTheClientHome)
{
    WriteWholeFile(main_path, Database({
        {0x14000006, std::string("\x07\x01\x00\x09", 4), 'b'},   // version 1.0
        {0x20, "same", 'b'},
        {0x21, "short", 'b'},
        {0x22, "untouched", 'a'},
    }));
    WriteWholeFile(merge_path, Database({
        {0x14000006, std::string("\x00\x05\x04", 3), 'a'},       // old version 5.4
        {0x20, "SAME", 'a' | 0x1000},                              // same length: in place
        {0x21, "longer now", 'b'},                                 // appended
        {0x01000003, "client", 'b'},                               // written as 'p'
        {0x30, "", 'b'},                                           // no data: not copied
        {0x31, "new", 'a'},
    }));
    CopyText(merge_source_dir, sizeof merge_source_dir, dir.path());
    new_db_version = 0x0203;
    CopyText(client_version, sizeof client_version, "3.2 Release");
    CopyText(stamp_text, sizeof stamp_text, "STAMP-42");

    ASSERT_EQ(MergeDatabases(), 1);
    EXPECT_EQ(setup_error, 0);
    EXPECT_FALSE(PathExists(merge_path.c_str())) << "the merge database is deleted";
    EXPECT_FALSE(PathExists((dir / "IDB\\MAIN.ind").c_str()));

    auto live = LiveRecords(ReadWholeFile(main_path));
    // The merge database's own version record is copied too; the stamp
    // then rewrites bytes 1 and 2 of the record that is there.
    EXPECT_EQ(live[0x14000006].second, std::string("\x00\x03\x02", 3));
    EXPECT_EQ(live[0x20], Live('b' | 0x2000, "SAME"));
    EXPECT_EQ(live[0x21].second, "longer now");
    EXPECT_EQ(live[0x22], Live('a', "untouched"));
    EXPECT_EQ(live[0x01000003], Live('p', "client"));
    EXPECT_EQ(live.count(0x30), 0u);
    EXPECT_EQ(live[0x31].second, "new");
    EXPECT_EQ(live[0x140000D1], Live('b' | 0x2000, std::string("\0\0\0\1", 4)));
    EXPECT_EQ(live[0x14000044], Live('t' | 0x2000, "3.2 Release"));
    EXPECT_EQ(live[0x14000046].second, "STAMP-42");

    char value[PATH_BUF];
    GetProfileStringA("DIZO", "Installed", "", value, sizeof value);
    EXPECT_STREQ(value, "US");
    GetProfileStringA("DIZO", "AppPath", "", value, sizeof value);
    EXPECT_STREQ(value, client_dir);
    char out[REGISTRY_VALUE_BUF];
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        EXPECT_EQ(ReadRegistryString(root, ZOV_CLIENT_KEY, "AppPath", out), 0);
        EXPECT_STREQ(out, client_dir);
    }
}

// Without a merge database the main database still gets the marker.
TEST_F(MergeRun, WithoutSourcesWritesTheMarkerOnly)
{
    std::string before = Database({{0x40, "x", 'b'}});
    WriteWholeFile(main_path, before);
    ASSERT_EQ(MergeDatabases(), 1);
    EXPECT_EQ(ReadWholeFile(main_path),
              before + "R2D2" + U32(0x140000D1) + U32(4) + U16('b' | 0x2000) + U32(0) + U32(0) +
                  U32((uint32_t)before.size()) + std::string("\0\0\0\1", 4));
}

// One log line per record written, the numbers in full at their extremes.
TEST_F(MergeRun, LogsEveryRecordWritten)
{
    WriteWholeFile(main_path, Database({{0x40, "x", 'b'}}));
    WriteWholeFile(merge_path, Database({
        {0xFFFFFFFF, std::string(65535, 'm'), 'b'},
        {0, "z", 'b'},
        {1000000000, "ab", 'b'},
        {0x40, "y", 'b'},
    }));
    CopyText(merge_source_dir, sizeof merge_source_dir, dir.path());
    ASSERT_EQ(MergeDatabases(), 1);
    FlushLog();
    std::string log = ReadWholeFile(dir / "update.log");
    for (const char *line : {"Wrote GID 4294967295 (size 65535)\r\n", "Wrote GID 0 (size 1)\r\n",
                             "Wrote GID 1000000000 (size 2)\r\n", "Wrote GID 64 (size 1)\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(MergeRun, FailuresSetTheirCodesAndKeepTheMergeDatabase)
{
    // A merge database that does not open (damage no resync mends) fails
    // the merge: its records are not lost without a word. After a failure
    // the main database has its old bytes, whatever was merged before it.
    std::string damaged = Database({}) + std::string(40, 'x');
    struct { const char *what; bool main; bool version; bool merge_damaged; uint16_t code; } cases[] = {
        {"main database missing", false, true, false, 22},
        {"no version record to stamp", true, false, false, 24},
        {"merge database damaged", true, true, true, 22},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(main_path.c_str());
        std::string main = Database({{0x50, "keep", 'b'}});
        if (c.version)
            main = Database({{0x14000006, "abcd", 'b'}});
        if (c.main)
            WriteWholeFile(main_path, main);
        WriteWholeFile(merge_path, c.merge_damaged ? damaged : Database({{0x51, "merged", 'b'}}));
        CopyText(merge_source_dir, sizeof merge_source_dir, dir.path());
        new_db_version = 0x0101;
        setup_error = 0;
        EXPECT_EQ(MergeDatabases(), 0);
        EXPECT_EQ(setup_error, c.code);
        EXPECT_TRUE(PathExists(merge_path.c_str()));
        if (c.main) {
            EXPECT_TRUE(ReadWholeFile(main_path) == main);
        }
        EXPECT_FALSE(PathExists((dir / "IDB\\MAIN~IDX").c_str()));
    }
    // Held open by another program: 22, and nothing written.
    std::string main = Database({{0x14000006, "abcd", 'b'}});
    WriteWholeFile(main_path, main);
    HANDLE other = CreateFileA(main_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    setup_error = 0;
    EXPECT_EQ(MergeDatabases(), 0);
    EXPECT_EQ(setup_error, 22);
    CloseHandle(other);
    EXPECT_EQ(ReadWholeFile(main_path), main);
}

}  // namespace
