// The installed-copy search on real directories and real database files
// (written byte by byte here, not with the engine): the check records, the
// build rules, the stamps, the walk's order and limits, and what is logged.
#include "locate/locate.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::Listing;
using testing_support::Lines;
using testing_support::TakeLog;
using testing_support::WriteWholeFile;

namespace {

std::string Le16(uint16_t v) { return std::string{(char)(v & 0xFF), (char)(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16((uint16_t)v) + Le16((uint16_t)(v >> 16)); }

struct Record {
    uint32_t gid;
    std::string data;
};

// A current-form database file: "ZOVDB-25", NUL, kind, 12 bytes, records.
std::string DatabaseBytes(const std::vector<Record> &records, uint32_t kind = 0x01000401)
{
    std::string bytes = std::string("ZOVDB-25", 9) + Le32(kind) + std::string(12, '\0');
    for (const Record &r : records) {
        uint32_t at = (uint32_t)bytes.size();
        bytes += "R2D2" + Le32(r.gid) + Le32((uint32_t)r.data.size()) + Le16(0x2062) + Le32(0) +
                 Le32(0) + Le32(at) + r.data;
    }
    return bytes;
}

const uint32_t VERSION = 0x14000006, CHECK_VALUE = 0x14000068, CHECK_BYTE = 0x1400006D;

std::string VersionData(uint8_t major, uint8_t minor) { return std::string{'\x01', (char)major, (char)minor, '\0'}; }

// A client database as the installed client has it: version, check value 5
// and check byte 46 unless told otherwise.
std::vector<Record> Client(uint8_t major = 0x8A, uint8_t minor = 0xCA)
{
    return {{VERSION, VersionData(major, minor)},
            {CHECK_VALUE, std::string("\0\0", 2) + Le16(5)},
            {CHECK_BYTE, "."}};
}



// Sets a file's last-write time (local time, as the DOS stamp reads it).
void SetWriteTime(const std::string &path, WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME st = {};
    st.wYear = year; st.wMonth = month; st.wDay = day;
    st.wHour = hour; st.wMinute = minute; st.wSecond = second;
    FILETIME local, utc;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &utc));
    CloseHandle(h);
}

class Locate : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const uint16_t builds[] = {0xCA8A, 0xC98B, 0xCB8A, 0xCC8A, 0xCD8A, 0xCE8A, 0xCF8A};
        accepted_builds.count = 7;
        memcpy(accepted_builds.value, builds, sizeof builds);
        client_check_byte = 46;
        client_check_value = 5;
        recent_stamp = 0;
        recent_dir[0] = '\0';
        search_abort = 0;
        TakeLog(logs);
    }

    // Lays out a copy of the client: <dir>\DIZO.EXE and <dir>\IDB\MAIN.IDX.
    std::string Copy(const std::string &dir, const std::vector<Record> &records)
    {
        std::string full = root / dir;
        EXPECT_TRUE(CreateDirectoryChain((full + "\\IDB").c_str()) || PathExists((full + "\\IDB").c_str()));
        WriteWholeFile(full + "\\DIZO.EXE", "MZ");
        WriteWholeFile(full + "\\IDB\\MAIN.IDX", DatabaseBytes(records));
        return full;
    }
    void Dir(const std::string &dir) { CreateDirectoryChain((root / dir).c_str()); }

    TempDir root, logs;
};

TEST(ClientCheck, Branches)
{
    struct Case {
        int32_t v;
        uint8_t k;
        int32_t a;
        uint8_t b;
        int match;
    };
    const Case cases[] = {
        // K = 1: both records missing or 0/1, value empty or 0.
        {-1, 1, -1, 255, 1}, {0, 1, 0, 1, 1}, {-1, 1, 0, 255, 1},
        {5, 1, -1, 255, 0}, {-1, 1, 3, 255, 0}, {-1, 1, -1, 46, 0},
        // K = '1': B = '1' and A = V, or A = V = 2 with any other B.
        {7, '1', 7, '1', 1}, {7, '1', 8, '1', 0}, {2, '1', 2, 46, 1}, {2, '1', 2, 255, 1},
        {3, '1', 3, 46, 0}, {2, '1', 3, 46, 0},
        // Any other K: B = K and A = V.
        {5, 46, 5, 46, 1}, {5, 46, 6, 46, 0}, {5, 46, 5, 47, 0},
        {-1, 255, -1, 255, 1}, {-1, 255, 0, 255, 0}, {5, 46, -1, 255, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "V=" << c.v << " K=" << (int)c.k << " A=" << c.a << " B=" << (int)c.b);
        EXPECT_EQ(ClientCheckMatches(c.v, c.k, c.a, c.b), c.match);
    }
}

TEST_F(Locate, BuildRules)
{
    struct Case {
        uint8_t major, minor;
        int yes;
    };
    const Case cases[] = {{0x8A, 0xCA, 1}, {0x8A, 0xC9, 0}, {0x8B, 0xC9, 1}, {0x8A, 0xCF, 1}, {0x8A, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.major << " " << (int)c.minor);
        EXPECT_EQ(BuildAccepted(c.major, c.minor), c.yes);
    }
    // An entry below 256 names a major alone, whatever the minor.
    accepted_builds.count = 1;
    accepted_builds.value[0] = 0x8A;
    EXPECT_EQ(BuildAccepted(0x8A, 0x55), 1);
    EXPECT_EQ(BuildAccepted(0x8B, 0x00), 0);
}

// What one candidate directory gives: match, choice, log lines, and the
// companion file gone afterwards in every case.
TEST_F(Locate, Candidates)
{
    struct Case {
        const char *name;
        std::vector<Record> records;
        int match;
        bool chosen;
        const char *verdict;          // "yes", "no" or null (no verdict line)
    };
    const Case cases[] = {
        {"accepted", Client(), 1, true, "yes"},
        {"build not accepted", Client(0x8A, 0xC9), 1, false, "no"},
        {"wrong check byte", {{VERSION, VersionData(0x8A, 0xCA)}, {CHECK_VALUE, std::string(2, '\0') + Le16(5)}, {CHECK_BYTE, "/"}}, 0, false, nullptr},
        {"wrong check value", {{VERSION, VersionData(0x8A, 0xCA)}, {CHECK_VALUE, std::string(2, '\0') + Le16(6)}, {CHECK_BYTE, "."}}, 0, false, nullptr},
        {"no check records", {{VERSION, VersionData(0x8A, 0xCA)}}, 0, false, nullptr},
        // A version record too short for its minor: the minor reads as 0.
        {"short version record", {{VERSION, std::string("\x01\x8A", 2)}, {CHECK_VALUE, std::string(2, '\0') + Le16(5)}, {CHECK_BYTE, "."}}, 1, false, "no"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recent_stamp = 0;
        recent_dir[0] = '\0';
        std::string dir = Copy(c.name, c.records);
        WriteWholeFile(dir + "\\IDB\\MAIN.ind", "companion");
        EXPECT_EQ(CheckCandidate(dir.c_str()), c.match);
        EXPECT_EQ(recent_stamp != 0, c.chosen);
        EXPECT_EQ(std::string(recent_dir), c.chosen ? dir : "");
        EXPECT_FALSE(PathExists((dir + "\\IDB\\MAIN.ind").c_str()));
        std::vector<std::string> log = TakeLog(logs);
        std::string database = dir + "\\IDB\\MAIN.IDX";
        if (c.verdict) {
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0].rfind("CFA:Time for " + database + " = ", 0), 0u) << log[0];
            EXPECT_EQ(log[1], "IAB:Verdict for " + database + " (build 8A) = " + c.verdict);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// The main database is found by its kind, under any name, in either form.
TEST_F(Locate, DatabaseFoundByKind)
{
    std::string dir = root / "other";
    CreateDirectoryChain((dir + "\\IDB").c_str());
    WriteWholeFile(dir + "\\IDB\\NOTES.DB", DatabaseBytes(Client(), 0x01000402));
    EXPECT_EQ(CheckCandidate(dir.c_str()), 0);
    // The older form: "DC", kind, 4 bytes, then 22-byte "RE" headers.
    std::string old = std::string("DC") + Le32(0x01000401) + Le32(0);
    for (const Record &r : Client()) {
        uint32_t at = (uint32_t)old.size();
        old += "RE" + Le32(r.gid) + Le16((uint16_t)r.data.size()) + Le16(0x2062) + Le32(0) + Le32(0) + Le32(at) + r.data;
    }
    WriteWholeFile(dir + "\\IDB\\CLIENT.DAT", old);
    EXPECT_EQ(CheckCandidate(dir.c_str()), 1);
    EXPECT_EQ(std::string(recent_dir), dir);
}

// A database held open by the client cannot be opened read/write: judged
// with the default check values, it fails the verdict and is never chosen.
TEST_F(Locate, DatabaseInUse)
{
    client_check_byte = 255;
    client_check_value = -1;
    std::string dir = Copy("busy", {{VERSION, VersionData(0x8A, 0xCA)}});
    std::string database = dir + "\\IDB\\MAIN.IDX";
    HANDLE held = CreateFileA(database.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CheckCandidate(dir.c_str()), 1);
    EXPECT_EQ(recent_stamp, 0u);
    CloseHandle(held);
    EXPECT_EQ(CheckCopyDirectory(dir.c_str()), 1);   // free again: accepted
}

// A matching copy without a usable database time is never chosen, and a
// typed directory holding one is refused.
TEST_F(Locate, StampZeroIsNeverChosen)
{
    std::string dir = Copy("old", Client());
    SetWriteTime(dir + "\\IDB\\MAIN.IDX", 1979, 6, 1, 12, 0, 0);   // before DOS time begins
    EXPECT_EQ(CheckCandidate(dir.c_str()), 1);
    EXPECT_EQ(recent_stamp, 0u);
    EXPECT_EQ(CheckCopyDirectory(dir.c_str()), 0);
    std::string good = Copy("good", Client());
    EXPECT_EQ(CheckCopyDirectory(good.c_str()), 1);
    EXPECT_EQ(std::string(recent_dir), good);
}

// The walk: the later database wins; a copy below a matching copy is never
// looked at; names beginning with '.' are not entered; a directory without
// the client program is not examined even when it has a database.
TEST_F(Locate, WalkChoosesLatestAndKeepsItsLimits)
{
    std::string older = Copy("a\\older", Client());
    std::string newer = Copy("b\\deep\\er\\newer", Client());
    std::string nested = Copy("a\\older\\nested", Client());
    std::string hidden = Copy("c\\.hidden", Client());
    std::string rejected = Copy("d", Client(0x8A, 0xC9));
    std::string inner = Copy("d\\inner", Client());     // below a matching (rejected) copy
    std::string no_program = Copy("e", Client());
    DeleteFileA((no_program + "\\DIZO.EXE").c_str());
    Dir("f\\g\\h");
    SetWriteTime(older + "\\IDB\\MAIN.IDX", 2001, 5, 1, 10, 0, 0);
    SetWriteTime(newer + "\\IDB\\MAIN.IDX", 2001, 5, 1, 10, 0, 2);
    for (const std::string &d : {nested, hidden, inner, no_program})
        SetWriteTime(d + "\\IDB\\MAIN.IDX", 2005, 1, 1, 0, 0, 0);

    EXPECT_EQ(SearchDirectoryTree(root.path(), "DIZO.EXE"), 1);
    EXPECT_EQ(std::string(recent_dir), newer);
    std::vector<std::string> log = TakeLog(logs);
    std::vector<std::string> examined;
    for (const std::string &l : log)
        if (l.rfind("CFA:Time for ", 0) == 0)
            examined.push_back(l.substr(13, l.find(" = ") - 13));
    std::sort(examined.begin(), examined.end());
    std::vector<std::string> expected = {older + "\\IDB\\MAIN.IDX", newer + "\\IDB\\MAIN.IDX",
                                         rejected + "\\IDB\\MAIN.IDX"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(examined, expected);
}

// Equal stamps: the copy examined first stays.
TEST_F(Locate, EqualStampsKeepTheFirst)
{
    std::string one = Copy("one", Client()), two = Copy("two", Client());
    SetWriteTime(one + "\\IDB\\MAIN.IDX", 2002, 2, 2, 2, 2, 2);
    SetWriteTime(two + "\\IDB\\MAIN.IDX", 2002, 2, 2, 2, 2, 2);
    // Which is first is the platform's enumeration order.
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((root / "*.*").c_str(), &entry);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::string first;
    do {
        if (entry.cFileName[0] != '.' && first.empty())
            first = root / entry.cFileName;
    } while (FindNextFileA(find, &entry));
    FindClose(find);

    EXPECT_EQ(SearchDirectoryTree(root.path(), "DIZO.EXE"), 1);
    EXPECT_EQ(std::string(recent_dir), first);
}

TEST_F(Locate, AbortedWalkExaminesNothingMore)
{
    Copy("x", Client());
    search_abort = 1;
    EXPECT_EQ(SearchDirectoryTree(root.path(), "DIZO.EXE"), 0);
    EXPECT_EQ(recent_stamp, 0u);
    EXPECT_TRUE(TakeLog(logs).empty());
}

// Registered paths: the value is kept, the test is "<value>\idb\main.idx".
TEST_F(Locate, RegisteredAppPath)
{
    const char *key = "SOFTWARE\\ZovLocateTest";
    std::string copy = Copy("reg", Client());
    struct Case {
        std::string value;
        int result;
        std::string kept;
    };
    const Case cases[] = {
        {copy, 1, copy},
        {root / "missing", 0, root / "missing"},
        {"C:\\" + std::string(300, 'x'), 0, ""},     // too long to keep: not taken, not cut
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HKEY k;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, key, &k), ERROR_SUCCESS);
        RegSetValueExA(k, "AppPath", 0, REG_SZ, (const BYTE *)c.value.c_str(), (DWORD)c.value.size() + 1);
        RegCloseKey(k);
        char path[COPY_DIR_BUF + 8];
        memset(path, '#', sizeof path);
        EXPECT_EQ(ReadRegisteredAppPath(HKEY_CURRENT_USER, key, "AppPath", path), c.result);
        EXPECT_EQ(std::string(path), c.kept);
        for (size_t i = COPY_DIR_BUF; i < sizeof path; i++)
            EXPECT_EQ(path[i], '#');
    }
    RegDeleteKeyA(HKEY_CURRENT_USER, key);
    char path[COPY_DIR_BUF];
    EXPECT_EQ(ReadRegisteredAppPath(HKEY_CURRENT_USER, key, "AppPath", path), 0);
    HKEY k;
    EXPECT_NE(RegOpenKeyA(HKEY_CURRENT_USER, key, &k), ERROR_SUCCESS);   // not created by the read
}

// Where the registry or the profile names an accepted copy, that copy is
// the result and the disks are not searched (which would log nothing for
// this copy but could find others on this machine's drives).
TEST_F(Locate, NamedCopyIsTakenWithoutDiskSearch)
{
    const char *key = "SOFTWARE\\Fendral\\ZOV\\CurrentVersion";
    std::string copy = Copy("named", Client());
    std::string database = copy + "\\IDB\\MAIN.IDX";
    for (const char *where : {"registry", "profile"}) {
        SCOPED_TRACE(where);
        if (std::string(where) == "registry") {
            HKEY k;
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &k), ERROR_SUCCESS);
            RegSetValueExA(k, "AppPath", 0, REG_SZ, (const BYTE *)copy.c_str(), (DWORD)copy.size() + 1);
            RegCloseKey(k);
        } else {
            WriteProfileStringA("DIZO", "AppPath", copy.c_str());
        }
        char found[COPY_DIR_BUF];
        EXPECT_EQ(FindInstalledCopy(found), 1);
        EXPECT_EQ(std::string(found), copy);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
        WriteProfileStringA("DIZO", "AppPath", nullptr);
        std::vector<std::string> log = TakeLog(logs);
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0], "AppPath = " + copy);
        EXPECT_EQ(log[1].rfind("CFA:Time for " + database + " = ", 0), 0u);
        EXPECT_EQ(log[2], "IAB:Verdict for " + database + " (build 8A) = yes");
        EXPECT_EQ(log[3], "Most recent = " + copy);
    }
}

}  // namespace
