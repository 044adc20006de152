// The database engine against files whose bytes are written out by hand
// here (a few little-endian appenders, nothing of the engine's writer), in
// both forms: reading, index order, writing byte for byte, damage.
#include "clientdb/clientdb.h"
#include "support/support.h"
#include "setup/setup.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

namespace {

std::string U32(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF),
                       (char)(v >> 24)};
}
std::string U16(uint16_t v) { return std::string{(char)(v & 0xFF), (char)(v >> 8)}; }

// File headers.
std::string CurrentFileHeader(uint32_t kind = 0x01000401)
{
    return std::string("ZOVDB-25\0", 9) + U32(kind) + U32(0) + U32(5) + U32(1);
}
std::string OldFileHeader(uint32_t kind = 0x01000401) { return "DC" + U32(kind) + U32(0); }

// One record, header then data. `offset` is the own-offset field.
std::string CurrentRecord(uint32_t gid, const std::string &data, uint16_t flags, uint32_t offset,
                          uint32_t reserved_a = 0)
{
    return "R2D2" + U32(gid) + U32((uint32_t)data.size()) + U16(flags) + U32(reserved_a) + U32(0) +
           U32(offset) + data;
}
std::string OldRecord(uint32_t gid, const std::string &data, uint16_t flags, uint32_t offset)
{
    return "RE" + U32(gid) + U16((uint16_t)data.size()) + U16(flags) + U32(0) + U32(0) +
           U32(offset) + data;
}

// A small database of either form: GIDs 1, 2, 1 again (wins), 3 deleted,
// 4 scrambled. Index order: 4, 2, 1.
std::string SampleDatabase(int form)
{
    std::string file = form ? CurrentFileHeader() : OldFileHeader();
    auto add = [&](uint32_t gid, const std::string &data, uint16_t flags) {
        uint32_t at = (uint32_t)file.size();
        file += form ? CurrentRecord(gid, data, flags, at) : OldRecord(gid, data, flags, at);
    };
    add(1, "first", 'b');
    add(2, "two", 'a' | 0x1000);
    add(1, "one-later", 'b' | 0x2000);
    add(3, "gone", 'b' | 0x0400);
    std::string masked = "sec";
    for (char &c : masked)
        c = (char)(c ^ DB_SCRAMBLE_MASK);
    add(4, masked, 'b' | 0x0200);
    return file;
}

struct Db {
    DbHandle *handle = nullptr;
    int result = -1;
    explicit Db(const std::string &path) { result = DbOpen(path.c_str(), &handle); }
    ~Db() { DbClose(handle); }
};

std::vector<uint32_t> order;
int Collect(DbHandle *, uint32_t gid, uint32_t) { order.push_back(gid); return 1; }
std::vector<uint32_t> IndexOrder(DbHandle *db)
{
    order.clear();
    DbForEachRecord(db, Collect);
    return order;
}

std::string Read(DbHandle *db, uint32_t gid)
{
    uint16_t n = 0;
    char *p = (char *)DbReadRecord(db, gid, nullptr, &n);
    if (!p)
        return "<null>";
    std::string s(p, n);
    EXPECT_EQ(p[n], 0) << "the block ends in a zero byte";
    FreeBlock(p);
    return s;
}

TEST(DbOpen, ReadsBothForms)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form ? "current form" : "older form");
        TempDir dir;
        WriteWholeFile(dir / "MAIN.IDX", SampleDatabase(form));
        Db db(dir / "MAIN.IDX");
        ASSERT_EQ(db.result, 0);
        EXPECT_EQ(DbForm(db.handle), form);
        EXPECT_EQ(DbRecordCount(db.handle), 3u);
        EXPECT_EQ(IndexOrder(db.handle), (std::vector<uint32_t>{4, 2, 1}));
        EXPECT_EQ(Read(db.handle, 1), "one-later");
        EXPECT_EQ(Read(db.handle, 2), "two");
        EXPECT_EQ(Read(db.handle, 3), "<null>");
        EXPECT_EQ(Read(db.handle, 4), "sec");
        char buffer[16] = {};
        uint16_t n = 99;
        EXPECT_EQ(DbReadRecord(db.handle, 2, buffer, &n), buffer);
        EXPECT_EQ(n, 3);
        EXPECT_STREQ(buffer, "two");
    }
}

TEST(DbOpen, ShortAndOddFilesOpenEmpty)
{
    std::vector<std::string> files;
    for (size_t n = 0; n <= 25; n++)
        files.push_back(std::string(n, 'x'));
    files.push_back("DC");
    files.push_back(std::string("ZOVDB-25\0", 9) + U32(0x01000401) + std::string(12, '\0'));
    files.push_back(OldFileHeader());
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(i);
        TempDir dir;
        WriteWholeFile(dir / "A.DB", files[i]);
        Db db(dir / "A.DB");
        EXPECT_EQ(db.result, 0);
        EXPECT_EQ(DbRecordCount(db.handle), 0u);
    }
    DbHandle *db = (DbHandle *)1;
    TempDir dir;
    EXPECT_EQ(DbOpen((dir / "MISSING.DB").c_str(), &db), 2);
    EXPECT_EQ(db, nullptr);
}

// (A read-only file cannot be tested here: the tests run as root, whom the
// host lets write any file.)
TEST(DbOpen, FileHeldByAnotherProgramGivesTwo)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    WriteWholeFile(path, SampleDatabase(1));
    HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    DbHandle *db = nullptr;
    EXPECT_EQ(DbOpen(path.c_str(), &db), 2);
    EXPECT_EQ(db, nullptr);
    CloseHandle(other);
    EXPECT_EQ(ReadWholeFile(path), SampleDatabase(1));
}

// The example record of the format: type 'b', GID 0x002001E7, 555 bytes.
TEST(DbWriteRecord, AppendsTheDocumentedBytes)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    std::string file = CurrentFileHeader();
    file += CurrentRecord(7, std::string(2227 - 25 - 26, 'z'), 'b', 25);
    ASSERT_EQ(file.size(), 2227u);
    WriteWholeFile(path, file);
    std::string data(555, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    {
        Db db(path);
        ASSERT_EQ(db.result, 0);
        EXPECT_EQ(DbWriteRecord(db.handle, 0x002001E7, data.data(), 555, 'b'), 1);
        EXPECT_EQ(IndexOrder(db.handle), (std::vector<uint32_t>{0x002001E7, 7}));
    }
    std::string expected = file + std::string("\x52\x32\x44\x32\xE7\x01\x20\x00\x2B\x02\x00\x00"
                                              "\x62\x20\x00\x00\x00\x00\x00\x00\x00\x00\xB3\x08\x00\x00",
                                              26) + data;
    EXPECT_EQ(ReadWholeFile(path), expected);
}

// Rewrites in both forms: same length in place, another length appended
// after which the old header carries the deleted flag; types and flags.
TEST(DbWriteRecord, RewritesKeepTheFileForm)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form ? "current form" : "older form");
        TempDir dir;
        std::string path = dir / "MAIN.IDX";
        std::string head = form ? CurrentFileHeader() : OldFileHeader();
        uint32_t hs = form ? 26 : 22;
        uint32_t a = (uint32_t)head.size();
        // Record 5 with reserved bytes made elsewhere and a stale own offset.
        std::string r5 = form ? CurrentRecord(5, "abcd", 'a' | 0x1200, 999, 0x11223344)
                              : OldRecord(5, "abcd", 'a' | 0x1200, 999);
        uint32_t b = a + (uint32_t)r5.size();
        std::string r6 = form ? CurrentRecord(6, "xyz", 'b', b) : OldRecord(6, "xyz", 'b', b);
        WriteWholeFile(path, head + r5 + r6);
        {
            Db db(path);
            ASSERT_EQ(db.result, 0);
            EXPECT_EQ(DbWriteRecord(db.handle, 6, "XYZ", 3, 'p'), 1);  // in place
            EXPECT_EQ(DbWriteRecord(db.handle, 5, "new!!", 5, 0), 1);  // appended
            EXPECT_EQ(DbWriteText(db.handle, 9, "text"), 1);
            EXPECT_EQ(DbWriteRecord(db.handle, 10, nullptr, 0, 'b'), 1);
            EXPECT_EQ(Read(db.handle, 5), "new!!");
            EXPECT_EQ(Read(db.handle, 10), "");
            // 5 keeps its place: 10, 9, 6, 5.
            EXPECT_EQ(IndexOrder(db.handle), (std::vector<uint32_t>{10, 9, 6, 5}));
        }
        uint32_t c = b + hs + 3, d = c + hs + 5, e = d + hs + 4;
        std::string expected = head;
        if (form) {
            // Deleting rewrites the header with bit 10 and the true offset;
            // the reserved bytes stay.
            expected += CurrentRecord(5, "abcd", 'a' | 0x1600, a, 0x11223344);
            expected += CurrentRecord(6, "XYZ", 'p', b);
            expected += CurrentRecord(5, "new!!", 'b' | 0x2000, c);
            expected += CurrentRecord(9, "text", 't' | 0x2000, d);
            expected += CurrentRecord(10, "", 'b' | 0x2000, e);
        } else {
            expected += OldRecord(5, "abcd", 'a' | 0x1600, a);
            expected += OldRecord(6, "XYZ", 'p', b);
            expected += OldRecord(5, "new!!", 'b' | 0x2000, c);
            expected += OldRecord(9, "text", 't' | 0x2000, d);
            expected += OldRecord(10, "", 'b' | 0x2000, e);
        }
        EXPECT_EQ(ReadWholeFile(path), expected);
        // Read back by a fresh open: same records.
        Db again(path);
        EXPECT_EQ(IndexOrder(again.handle), (std::vector<uint32_t>{10, 9, 5, 6}));
        EXPECT_EQ(Read(again.handle, 5), "new!!");
    }
}

TEST(DbWriteRecord, ScrambledRecordIsWrittenBackPlain)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    std::string head = CurrentFileHeader();
    std::string masked = "hi";
    for (char &ch : masked)
        ch = (char)(ch ^ DB_SCRAMBLE_MASK);
    WriteWholeFile(path, head + CurrentRecord(4, masked, 'b' | 0x0200, 25));
    {
        Db db(path);
        std::string plain = Read(db.handle, 4);
        EXPECT_EQ(plain, "hi");
        EXPECT_EQ(DbWriteRecord(db.handle, 4, plain.data(), 2, 'b'), 1);
    }
    EXPECT_EQ(ReadWholeFile(path), head + CurrentRecord(4, "hi", 'b' | 0x2000, 25));
}

// A damaged header is skipped when two intact records follow it; with one
// intact record behind it the open fails with 1.
TEST(DbOpen, ResyncNeedsTwoIntactRecords)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form);
        std::string head = form ? CurrentFileHeader() : OldFileHeader();
        auto rec = [&](uint32_t gid, const char *data, uint32_t at) {
            return form ? CurrentRecord(gid, data, 'b', at) : OldRecord(gid, data, 'b', at);
        };
        std::string garbage = "GARBAGE-NOT-A-HEADER-AT-ALL";
        uint32_t r1 = (uint32_t)(head.size() + garbage.size());
        std::string one = rec(1, "aa", r1);
        std::string two = rec(2, "bbb", r1 + (uint32_t)one.size());
        TempDir dir;
        WriteWholeFile(dir / "G.DB", head + garbage + one + two);
        {
            Db db(dir / "G.DB");
            EXPECT_EQ(db.result, 0);
            EXPECT_EQ(IndexOrder(db.handle), (std::vector<uint32_t>{2, 1}));
            EXPECT_EQ(Read(db.handle, 2), "bbb");
        }
        WriteWholeFile(dir / "H.DB", head + garbage + one);
        {
            Db db(dir / "H.DB");
            EXPECT_EQ(db.result, 1);
            EXPECT_EQ(db.handle, nullptr);
        }
    }
}

// Every truncation and every single-byte change of a small database of
// either form: the open ends in 0 or 1, and every record it indexes reads
// as the length it claims or not at all.
TEST(DbOpen, SurvivesTruncationAndDamageAtEveryByte)
{
    for (int form : {0, 1}) {
        std::string good = SampleDatabase(form);
        TempDir dir;
        std::string path = dir / "D.DB";
        auto check = [&](const std::string &bytes, const char *what, size_t at) {
            SCOPED_TRACE(std::string(what) + " at " + std::to_string(at) + " form " +
                         std::to_string(form));
            WriteWholeFile(path, bytes);
            Db db(path);
            ASSERT_TRUE(db.result == 0 || db.result == 1) << db.result;
            if (db.result == 1) {
                EXPECT_EQ(db.handle, nullptr);
                return;
            }
            for (uint32_t gid : IndexOrder(db.handle)) {
                DbRecordHeader h;
                ASSERT_TRUE(DbLookupHeader(db.handle, gid, &h));
                uint16_t n = 0;
                void *p = DbReadRecord(db.handle, gid, nullptr, &n);
                if (p) {
                    EXPECT_EQ(n, (uint16_t)h.length);
                    EXPECT_LE((uint64_t)h.own_offset + (form ? 26 : 22) + n, bytes.size());
                    FreeBlock(p);
                }
            }
        };
        for (size_t n = 0; n < good.size(); n++)
            check(good.substr(0, n), "cut", n);
        for (size_t i = 0; i < good.size(); i++)
            for (int value : {0x00, 0xFF, 0x41}) {
                std::string bad = good;
                if ((unsigned char)bad[i] == value)
                    continue;
                bad[i] = (char)value;
                check(bad, "damage", i);
            }
    }
}

TEST(DbClose, DeletesTheCompanionOnlyBesideADottedName)
{
    TempDir dir;
    WriteWholeFile(dir / "MAIN.IDX", SampleDatabase(1));
    WriteWholeFile(dir / "MAIN.ind", "companion");
    { Db db(dir / "MAIN.IDX"); }
    EXPECT_FALSE(FileExists((dir / "MAIN.ind").c_str()));

    // No dot in the file's own name: the dot of the directory must not
    // turn "x.y\MAIN" into "x.ind".
    CreateDirectoryA((dir / "x.y").c_str(), nullptr);
    WriteWholeFile(dir / "x.y\\MAIN", SampleDatabase(1));
    WriteWholeFile(dir / "x.ind", "keep");
    { Db db(dir / "x.y\\MAIN"); EXPECT_EQ(db.result, 0); }
    EXPECT_TRUE(FileExists((dir / "x.ind").c_str()));
    EXPECT_TRUE(FileExists((dir / "x.y\\MAIN").c_str()));

    // A database whose extension is already "ind" is its own companion.
    WriteWholeFile(dir / "DATA.IND", SampleDatabase(1));
    { Db db(dir / "DATA.IND"); EXPECT_EQ(db.result, 0); }
    EXPECT_TRUE(FileExists((dir / "DATA.IND").c_str()));
    EXPECT_EQ(DbClose(nullptr), 0);
}

TEST(DbFindFile, MatchesKindInEitherForm)
{
    TempDir dir;
    char out[PATH_BUF];
    WriteWholeFile(dir / "OTHER.DB", CurrentFileHeader(0x01000402));
    WriteWholeFile(dir / "SHORT.DB", "DC");
    EXPECT_EQ(DbFindFile(out, dir.path(), 0x01000401), nullptr);
    WriteWholeFile(dir / "OLD.IDX", OldFileHeader(0x01000401));
    ASSERT_NE(DbFindFile(out, dir.path(), 0x01000401), nullptr);
    EXPECT_EQ(std::string(out), dir / "OLD.IDX");
    DeleteFileA((dir / "OLD.IDX").c_str());
    std::string lower("zovdb-25\0", 9);
    WriteWholeFile(dir / "NEW.IDX", lower + U32(0x01000401) + std::string(12, '\0'));
    ASSERT_NE(DbFindFile(out, dir.path(), 0x01000401), nullptr);
    EXPECT_EQ(std::string(out), dir / "NEW.IDX");
}

// A database inside another file, read in place; the caller's position
// stays, and nothing is read from beyond the region.
TEST(DbOpenEmbedded, ReadsOnlyItsRegion)
{
    TempDir dir;
    std::string path = dir / "PACKAGE.BIN";
    std::string prefix(100, 'P');
    std::string db = CurrentFileHeader();
    db += CurrentRecord(1, "alpha", 'a', 7);
    db += CurrentRecord(2, "beta", 'b', 7);
    // The last record claims more data than its region holds.
    std::string last = CurrentRecord(3, "gamma-long", 'b', 0);
    db += last.substr(0, 26 + 3);
    WriteWholeFile(path, prefix + db + "NEXTMEMBER-BYTES");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFilePointer(file, 17, nullptr, FILE_BEGIN);
    DbHandle *h = nullptr;
    ASSERT_EQ(DbOpenEmbedded("IDB\\PART.DB", &h, 100, (uint32_t)db.size(), file), 0);
    EXPECT_STREQ(DbPath(h), "IDB\\PART.DB");
    EXPECT_EQ(IndexOrder(h), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(Read(h, 1), "alpha");
    EXPECT_EQ(Read(h, 2), "beta");
    EXPECT_EQ(Read(h, 3), "<null>");
    EXPECT_EQ(DbWriteRecord(h, 1, "x", 1, 'b'), 0);
    DbReleaseIndex(h);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 17u);
    EXPECT_EQ(DbOpenEmbedded("X", &h, 100, 10000, file), 1);
    EXPECT_EQ(h, nullptr);
    CloseHandle(file);
    EXPECT_EQ(ReadWholeFile(path).size(), prefix.size() + db.size() + 16);
}

// A file whose last header or record was cut short (its writer was
// stopped), at every byte: a record written then is there at the next
// open beside every record the file held whole, and a rollback gives the
// file back its bytes. Appended behind those bytes, the new record was
// lost, or made the file one that no longer opens. A file cut inside its
// own header has no place for records: the write fails and changes
// nothing (the records became the header).
TEST(DbWriteRecord, AfterARecordCutShortTheNextOpenFindsIt)
{
    for (int form : {0, 1}) {
        std::string good = SampleDatabase(form);
        TempDir dir;
        std::string path = dir / "D.DB";
        for (size_t n = 0; n < good.size(); n++) {
            SCOPED_TRACE("cut at " + std::to_string(n) + " form " + std::to_string(form));
            std::string cut = good.substr(0, n);
            bool header_whole = n >= (form ? 25u : 10u);
            for (bool commit : {true, false}) {
                WriteWholeFile(path, cut);
                std::vector<std::pair<uint32_t, std::string>> held;
                ASSERT_EQ(DbBeginTransaction(), 1);
                {
                    Db db(path);
                    ASSERT_EQ(db.result, 0);
                    for (uint32_t gid : IndexOrder(db.handle))
                        held.push_back({gid, Read(db.handle, gid)});
                    ASSERT_EQ(DbWriteRecord(db.handle, 0x77, "new", 3, 'b'), header_whole ? 1 : 0);
                }
                if (!header_whole) {
                    EXPECT_EQ(DbRollbackTransaction(), 1);
                    EXPECT_EQ(ReadWholeFile(path), cut);
                    break;
                }
                ASSERT_EQ(commit ? DbCommitTransaction() : DbRollbackTransaction(), 1);
                if (!commit) {
                    EXPECT_EQ(ReadWholeFile(path), cut);
                    continue;
                }
                Db db(path);
                ASSERT_EQ(db.result, 0);
                EXPECT_EQ(Read(db.handle, 0x77), "new");
                for (auto &[gid, data] : held)
                    EXPECT_EQ(Read(db.handle, gid), data) << gid;
                EXPECT_EQ(DbRecordCount(db.handle), held.size() + 1);
            }
        }
    }
}

// A file that cannot take an append (it would pass 4 GB: a sparse file
// whose first record says it is nearly that long): the batch's failure
// reaches the close, which the merge turns into its error. It used to
// leave the items "not written" and close with success.
TEST(DbWriteRecords, AFileThatCannotGrowFailsTheClose)
{
    TempDir dir;
    std::string path = dir / "BIG.DB";
    const uint32_t last = 0xFFFFFF00u - 30;
    {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::string head = CurrentFileHeader() + "R2D2" + U32(1) + U32(last - 25 - 26) + U16('b') +
                           U32(0) + U32(0) + U32(25);
        std::string tail = CurrentRecord(2, "tail", 'b', last);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, head.data(), (DWORD)head.size(), &written, nullptr));
        LONG high = 0;
        SetFilePointer(h, (LONG)last, &high, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(h, tail.data(), (DWORD)tail.size(), &written, nullptr));
        CloseHandle(h);
    }
    DbHandle *db = nullptr;
    ASSERT_EQ(DbOpen(path.c_str(), &db), 0);
    EXPECT_EQ(Read(db, 2), "tail");
    std::string data(300, 'x');
    DbWriteItem item = {7, (uint16_t)data.size(), 'b', data.data(), 0};
    EXPECT_EQ(DbWriteRecords(db, &item, 1), 0);
    EXPECT_EQ(item.result, 0);
    EXPECT_EQ(DbClose(db), 0);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD size_high = 0;
    EXPECT_EQ(GetFileSize(h, &size_high), last + 30);
    CloseHandle(h);
}

// Many GIDs, rewritten in every way: the index answers as the file says.
TEST(DbWriteRecord, ManyRecordsReadBackAfterReopen)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    WriteWholeFile(path, CurrentFileHeader());
    const uint32_t n = 5000;
    {
        Db db(path);
        for (uint32_t i = 0; i < n; i++) {
            std::string data = std::to_string(i);
            ASSERT_EQ(DbWriteRecord(db.handle, i * 7919u, data.data(), (uint16_t)data.size(), 'b'), 1);
        }
        for (uint32_t i = 0; i < n; i += 3) {
            std::string data = "v2-" + std::to_string(i);
            ASSERT_EQ(DbWriteRecord(db.handle, i * 7919u, data.data(), (uint16_t)data.size(), 'b'), 1);
        }
    }
    Db db(path);
    ASSERT_EQ(DbRecordCount(db.handle), n);
    std::vector<uint32_t> got = IndexOrder(db.handle);
    ASSERT_EQ(got.size(), n);
    // The rewritten GIDs' live copies now lie after all the others.
    EXPECT_EQ(got.front(), 4998 * 7919u);
    EXPECT_EQ(got.back(), 7919u);
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(Read(db.handle, i * 7919u), (i % 3 ? "" : "v2-") + std::to_string(i));
}

}  // namespace

namespace {

// A batch write leaves the same bytes and the same index as the same
// writes one by one: GIDs repeated inside the batch, in-place rewrites,
// other lengths, new GIDs, both forms.
TEST(DbWriteRecords, SameBytesAsOneByOne)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form);
        TempDir dir;
        std::string start = SampleDatabase(form);
        WriteWholeFile(dir / "A.DB", start);
        WriteWholeFile(dir / "B.DB", start);
        std::vector<std::string> data = {"ONE-LATER", "xx", "fresh", "TWO", "again", "p-rec", "z"};
        std::vector<DbWriteItem> items = {
            {1, 9, 'b', nullptr, 0},   // same length as "one-later": in place
            {2, 2, 'b', nullptr, 0},   // another length: appended, old deleted
            {7, 5, 0, nullptr, 0},     // new
            {2, 3, 'b', nullptr, 0},   // GID 2 again within the batch
            {8, 5, 't', nullptr, 0},
            {0x01000005, 5, 'p', nullptr, 0},
            {7, 1, 'b', nullptr, 0},
        };
        for (size_t i = 0; i < items.size(); i++)
            items[i].data = data[i].data();
        {
            Db a(dir / "A.DB");
            Db b(dir / "B.DB");
            EXPECT_EQ(DbWriteRecords(a.handle, items.data(), (uint32_t)items.size()), 1);
            for (auto &item : items) {
                SCOPED_TRACE(item.gid);
                EXPECT_EQ(item.result, 1);
                EXPECT_EQ(DbWriteRecord(b.handle, item.gid, item.data, item.length, item.type), 1);
            }
            EXPECT_EQ(IndexOrder(a.handle), IndexOrder(b.handle));
            EXPECT_EQ(Read(a.handle, 2), "TWO");
            EXPECT_EQ(Read(a.handle, 7), "z");
        }
        EXPECT_EQ(ReadWholeFile(dir / "A.DB"), ReadWholeFile(dir / "B.DB"));
    }
}

}  // namespace

namespace {

// Every change reaches the file, whatever lies between the records it
// touches: old copies get their deleted flag and same-length rewrites land
// in place, for records side by side, a few bytes apart, and far apart
// behind large ones, over more than a quarter megabyte. A record rewritten
// in place and later with another length ends deleted with the in-place
// data. Reads through the same handle see every change at once. Both forms.
TEST(DbWriteRecords, EveryChangeReachesTheFileWhereverItLies)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form);
        TempDir dir;
        std::string path = dir / "MAIN.IDX";
        std::string head = form ? CurrentFileHeader() : OldFileHeader();
        auto record = [&](uint32_t gid, const std::string &data, uint16_t flags, uint32_t at) {
            return form ? CurrentRecord(gid, data, flags, at) : OldRecord(gid, data, flags, at);
        };
        // Lengths: runs of small records, medium ones, and large ones that
        // put tens of kilobytes between two changed records.
        const uint32_t n = 600;
        std::vector<uint32_t> lengths;
        for (uint32_t i = 0; i < n; i++)
            lengths.push_back(i % 50 == 49 ? 30000 + i : i % 7 == 3 ? 3000 + i : 1 + i % 40);
        std::string before = head, expected = head;
        // Even records get another length (appended, old copy deleted);
        // records 1, 5, 9... are rewritten in place; the rest stay.
        std::vector<std::string> fresh(n);
        std::vector<DbWriteItem> batch[2];
        for (uint32_t i = 0; i < n; i++) {
            std::string data(lengths[i], (char)('a' + i % 26));
            uint32_t at = (uint32_t)before.size();
            before += record(1000 + i, data, 'b', at);
            uint16_t flags = 'b';
            if (i % 2 == 0) {
                flags |= 0x0400;
                fresh[i] = std::string(lengths[i] % 97 + 1, (char)('A' + i % 26));
            } else if (i % 4 == 1) {
                data = std::string(lengths[i], (char)('A' + i % 26));
                fresh[i] = data;
                flags |= i == 1 ? 0x2400 : 0x2000;
            }
            expected += record(1000 + i, data, flags, at);
            if (!fresh[i].empty())
                batch[i < n / 2 ? 0 : 1].push_back({1000 + i, (uint16_t)fresh[i].size(), 'b', fresh[i].data(), 0});
        }
        std::string last = "rewritten again";
        batch[1].push_back({1001, (uint16_t)last.size(), 'b', last.data(), 0});
        for (auto &items : batch)
            for (auto &item : items)
                if (item.length != lengths[item.gid - 1000])
                    expected += record(item.gid, std::string((const char *)item.data, item.length),
                                       'b' | 0x2000, (uint32_t)expected.size());
        WriteWholeFile(path, before);
        {
            Db db(path);
            ASSERT_EQ(db.result, 0);
            EXPECT_EQ(DbWriteRecords(db.handle, batch[0].data(), (uint32_t)batch[0].size()), 1);
            EXPECT_EQ(DbWriteRecords(db.handle, batch[1].data(), (uint32_t)batch[1].size()), 1);
            EXPECT_EQ(Read(db.handle, 1000), fresh[0]);
            EXPECT_EQ(Read(db.handle, 1005), fresh[5]);
            EXPECT_EQ(Read(db.handle, 1001), last);
            EXPECT_EQ(Read(db.handle, 1003), std::string(lengths[3], 'd'));
        }
        ASSERT_EQ(ReadWholeFile(path).size(), expected.size());
        EXPECT_TRUE(ReadWholeFile(path) == expected);
        Db again(path);
        EXPECT_EQ(DbRecordCount(again.handle), n);
        EXPECT_EQ(Read(again.handle, 1002), fresh[2]);
        EXPECT_EQ(Read(again.handle, 1009), fresh[9]);
        EXPECT_EQ(Read(again.handle, 1001), last);
    }
}

// More changes than a database holds back at once, by their number (half
// a million deletion marks) and by their bytes (large records rewritten in
// place): every one reaches the file.
TEST(DbWriteRecords, ChangesBeyondWhatIsHeldBackAllReachTheFile)
{
    struct Case {
        const char *name;
        uint32_t n;
        uint32_t length;
        bool in_place;
    };
    // More marks than the list holds (512K), more rewritten bytes than the
    // blocks hold (32 MB).
    for (const Case &c : {Case{"marks", 530000, 1, false}, Case{"rewrites", 600, 60000, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "MAIN.IDX";
        std::string old(c.length, 'o');
        std::string fresh(c.in_place ? c.length : c.length + 1, 'N');
        std::string before = CurrentFileHeader(), expected = before;
        std::vector<DbWriteItem> items;
        for (uint32_t i = 0; i < c.n; i++) {
            uint32_t at = (uint32_t)before.size();
            before += CurrentRecord(10 + i, old, 'b', at);
            expected += c.in_place ? CurrentRecord(10 + i, fresh, 'b' | 0x2000, at)
                                   : CurrentRecord(10 + i, old, 'b' | 0x0400, at);
            items.push_back({10 + i, (uint16_t)fresh.size(), 'b', fresh.data(), 0});
        }
        for (uint32_t i = 0; !c.in_place && i < c.n; i++)
            expected += CurrentRecord(10 + i, fresh, 'b' | 0x2000, (uint32_t)expected.size());
        WriteWholeFile(path, before);
        {
            Db db(path);
            ASSERT_EQ(db.result, 0);
            // In batches, as a merge writes.
            for (uint32_t i = 0; i < c.n; i += 1000) {
                uint32_t count = std::min<uint32_t>(1000, c.n - i);
                EXPECT_EQ(DbWriteRecords(db.handle, &items[i], count), 1);
            }
        }
        ASSERT_EQ(ReadWholeFile(path).size(), expected.size());
        EXPECT_TRUE(ReadWholeFile(path) == expected);
    }
}

// Walking a database whose GIDs come again far behind their first copy:
// every record read in index order has the data of its last copy, whether
// it lies beside the walk or hundreds of kilobytes away.
std::vector<std::pair<uint32_t, std::string>> walked;
int ReadWhileWalking(DbHandle *db, uint32_t gid, uint32_t)
{
    walked.emplace_back(gid, Read(db, gid));
    return 1;
}

TEST(DbReadRecord, WalkReadsLastCopiesNearAndFar)
{
    // The copies met again are taken from the pieces the walk reads as it
    // passes them: layouts that put them far away, right behind the first
    // copy (the walk passes the entry in the same piece), between records
    // too big for a piece, across the pieces' edges, three times over.
    struct Layout {
        const char *name;
        uint32_t big_every;      // every n-th record 40,000 bytes (0: none)
        uint32_t near_every;     // every n-th GID again a few records later (0: none)
        uint32_t far_step;       // GIDs again at the file's end, every n-th (0: none)
        int far_rounds;          // how often the far ones come again
    };
    const Layout layouts[] = {
        {"again at the end", 0, 0, 7, 1},
        {"again close behind", 0, 3, 0, 0},
        {"between big records", 5, 4, 11, 1},
        {"three times over", 0, 5, 13, 2},
    };
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        std::string path = dir / "MERGE.DB";
        std::string file = CurrentFileHeader();
        std::vector<std::string> last(3000);
        auto add = [&](uint32_t i, const std::string &data) {
            file += CurrentRecord(i, data, 'b', (uint32_t)file.size());
            last[i] = data;
        };
        for (uint32_t i = 0; i < 3000; i++) {
            size_t size = layout.big_every && i % layout.big_every == 0 ? 40000 : 100 + i % 150;
            add(i, std::string(size, (char)('a' + i % 26)) + std::to_string(i));
            if (layout.near_every && i >= 4 && i % layout.near_every == 0)
                add(i - 4, "near-" + std::to_string(i));
        }
        for (int round = 0; round < layout.far_rounds; round++)
            for (uint32_t k = 0; k < 3000; k += layout.far_step)
                add((k * 1543) % 3000, "again-" + std::to_string(round) + "-" + std::to_string(k));
        auto check_walk = [&](DbHandle *h) {
            walked.clear();
            DbForEachRecord(h, ReadWhileWalking);
            ASSERT_EQ(walked.size(), 3000u);
            for (uint32_t n = 0; n < 3000; n++) {
                uint32_t gid = 2999 - n;    // first seen last comes first
                ASSERT_EQ(walked[n].first, gid);
                ASSERT_EQ(walked[n].second, last[gid]) << gid;
            }
        };
        WriteWholeFile(path, file);
        {
            SCOPED_TRACE("own file");
            Db db(path);
            ASSERT_EQ(db.result, 0);
            check_walk(db.handle);
            // A second walk finds the stash given back: read from the file.
            check_walk(db.handle);
        }
        SCOPED_TRACE("inside a package");
        std::string package = dir / "PACKAGE.BIN";
        WriteWholeFile(package, std::string(1000, 'P') + file + "NEXT");
        HANDLE handle = CreateFileA(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DbHandle *h = nullptr;
        ASSERT_EQ(DbOpenEmbedded("IDB\\MERGE.DB", &h, 1000, (uint32_t)file.size(), handle), 0);
        check_walk(h);
        DbReleaseIndex(h);
        CloseHandle(handle);
    }
}

}  // namespace

namespace {

// Opening builds the index in bulk from the file's records: every pattern
// of GIDs and repeats must give what reading the records one by one gives
// (first place, last contents), and the index must go on working for
// lookups and new GIDs afterwards. One pattern crowds GIDs whose index
// hashes lie together at the very end of the table, so that they wrap
// round to its start.
TEST(DbOpen, IndexOfManyRecordsMatchesAPlainModel)
{
    const uint32_t odd = 0x9E3779B1u;  // the index's hash multiplier
    uint32_t inverse = odd;            // odd * inverse == 1 (mod 2^32)
    for (int i = 0; i < 5; i++)
        inverse *= 2 - odd * inverse;
    struct Pattern {
        const char *name;
        uint32_t (*gid)(uint32_t i, uint32_t inverse);
    };
    const Pattern patterns[] = {
        {"sequential", [](uint32_t i, uint32_t) { return i; }},
        {"equal low bits", [](uint32_t i, uint32_t) { return i << 12; }},
        {"scattered", [](uint32_t i, uint32_t) { return i * 2654435761u + 77; }},
        {"crowding the table's end", [](uint32_t i, uint32_t inv) { return (0u - 1 - i) * inv; }},
    };
    for (const Pattern &pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        TempDir dir;
        std::string path = dir / "MAIN.IDX";
        std::string file = CurrentFileHeader();
        std::vector<uint32_t> first_seen;
        std::vector<std::string> last;
        std::vector<bool> seen(700);
        auto add = [&](uint32_t k, const std::string &data) {
            file += CurrentRecord(pattern.gid(k, inverse), data, 'b', (uint32_t)file.size());
            if (!seen[k])
                first_seen.push_back(k);
            seen[k] = true;
            last.resize(700);
            last[k] = data;
        };
        // 600 GIDs; after every third, an earlier one again (some three
        // or four times), now and then followed by a deleted copy.
        for (uint32_t k = 0; k < 600; k++) {
            add(k, "v1-" + std::to_string(k));
            if (k % 3 == 2) {
                uint32_t again = (k * 389) % (k + 1);
                add(again, "k" + std::to_string(k) + "-" + std::to_string(again));
                if (k % 5 == 0)
                    file += CurrentRecord(pattern.gid(again, inverse), "gone", 'b' | 0x0400,
                                          (uint32_t)file.size());
            }
        }
        WriteWholeFile(path, file);

        Db db(path);
        ASSERT_EQ(db.result, 0);
        std::vector<uint32_t> expected;
        for (auto k = first_seen.rbegin(); k != first_seen.rend(); ++k)
            expected.push_back(pattern.gid(*k, inverse));
        ASSERT_EQ(IndexOrder(db.handle), expected);
        for (uint32_t k = 0; k < 600; k++)
            ASSERT_EQ(Read(db.handle, pattern.gid(k, inverse)), last[k]) << k;
        walked.clear();
        DbForEachRecord(db.handle, ReadWhileWalking);
        ASSERT_EQ(walked.size(), 600u);
        for (uint32_t n = 0; n < 600; n++)
            ASSERT_EQ(walked[n].second, last[first_seen[599 - n]]) << n;
        EXPECT_EQ(Read(db.handle, pattern.gid(650, inverse)), "<null>");
        // New GIDs go to the front, well past the size the index was made
        // for; old ones are still found.
        for (uint32_t k = 600; k < 700; k++) {
            std::string data = "new-" + std::to_string(k);
            ASSERT_EQ(DbWriteRecord(db.handle, pattern.gid(k, inverse), data.data(),
                                    (uint16_t)data.size(), 'b'), 1);
        }
        ASSERT_EQ(DbRecordCount(db.handle), 700u);
        EXPECT_EQ(IndexOrder(db.handle).front(), pattern.gid(699, inverse));
        for (uint32_t k = 0; k < 700; k++)
            ASSERT_EQ(Read(db.handle, pattern.gid(k, inverse)),
                      k < 600 ? last[k] : "new-" + std::to_string(k))
                << k;
    }
}

}  // namespace

namespace {

// ---- The undo journal ---------------------------------------------------------------------

// The journal's documented name: the database's with its last dot turned
// into '~' (MAIN.IDX -> MAIN~IDX).
std::string JournalOf(std::string path)
{
    path[path.rfind('.')] = '~';
    return path;
}

// A file of `n` records of the form, GIDs 100.., lengths 1..60.
std::string Records(int form, uint32_t n)
{
    std::string file = form ? CurrentFileHeader() : OldFileHeader();
    for (uint32_t i = 0; i < n; i++) {
        std::string data(1 + i % 60, (char)('a' + i % 26));
        uint32_t at = (uint32_t)file.size();
        file += form ? CurrentRecord(100 + i, data, 'b', at) : OldRecord(100 + i, data, 'b', at);
    }
    return file;
}

// Changes of every kind through two handles of one transaction: rewrites
// in place (a batch, then one alone), other lengths (old copy marked,
// new appended), new GIDs, a GID twice in a batch.
void ChangeEverything(const std::string &path)
{
    std::vector<std::string> data = {std::string(2, 'X'), "longer than before", "new", "Y",
                                     std::string(6, 'Z')};
    std::vector<DbWriteItem> items = {
        {101, 2, 'b', data[0].data(), 0},     // in place
        {102, 18, 'b', data[1].data(), 0},    // appended, old marked
        {5000, 3, 'b', data[2].data(), 0},    // new
        {101, 1, 'b', data[3].data(), 0},     // again, another length
    };
    for (int round = 0; round < 2; round++) {
        DbHandle *db = nullptr;
        ASSERT_EQ(DbOpen(path.c_str(), &db), 0);
        EXPECT_EQ(DbWriteRecords(db, items.data(), (uint32_t)items.size()), 1);
        EXPECT_EQ(DbWriteRecord(db, 105 + round, data[4].data(), 6, 'b'), 1);
        EXPECT_EQ(DbClose(db), 1);
    }
}

// Inside a transaction: the rollback gives back every byte, the commit keeps
// what the same changes give without a transaction; either way the journal
// is gone. Both forms.
TEST(DbJournal, RollbackRestoresEveryByteAndCommitKeepsEveryChange)
{
    for (int form : {0, 1}) {
        SCOPED_TRACE(form);
        TempDir dir;
        std::string before = Records(form, 300);
        WriteWholeFile(dir / "PLAIN.DB", before);
        ChangeEverything(dir / "PLAIN.DB");
        std::string changed = ReadWholeFile(dir / "PLAIN.DB");
        ASSERT_NE(changed, before);
        EXPECT_FALSE(PathExists(JournalOf(dir / "PLAIN.DB").c_str()));

        for (bool commit : {false, true}) {
            SCOPED_TRACE(commit);
            std::string path = dir / "MAIN.IDX";
            WriteWholeFile(path, before);
            ASSERT_EQ(DbBeginTransaction(), 1);
            EXPECT_EQ(DbBeginTransaction(), 0) << "one at a time";
            ChangeEverything(path);
            EXPECT_TRUE(PathExists(JournalOf(path).c_str())) << "kept across closes";
            EXPECT_TRUE(ReadWholeFile(path) == changed);
            EXPECT_EQ(commit ? DbCommitTransaction() : DbRollbackTransaction(), 1);
            EXPECT_TRUE(ReadWholeFile(path) == (commit ? changed : before));
            EXPECT_FALSE(PathExists(JournalOf(path).c_str()));
            EXPECT_EQ(DbInTransaction(), 0);
        }
    }
}

// A writer that ended in the middle leaves its journal: the next open (any
// open: DbOpen, DbRecover) applies it and the file has its old bytes. The
// crash is the copy of a file and its journal taken while a transaction
// is open. A journal cut inside its header means nothing was changed yet.
TEST(DbJournal, LeftoverJournalIsAppliedAtTheNextOpen)
{
    TempDir dir;
    std::string before = Records(1, 400);
    std::string path = dir / "MAIN.IDX";
    WriteWholeFile(path, before);
    ASSERT_EQ(DbBeginTransaction(), 1);
    ChangeEverything(path);
    std::string changed = ReadWholeFile(path), journal = ReadWholeFile(JournalOf(path));
    ASSERT_EQ(DbCommitTransaction(), 1);
    EXPECT_TRUE(ReadWholeFile(path) == changed);

    struct Case { const char *name; int via_open; size_t journal_bytes; std::string expect; } cases[] = {
        {"A.DB", 1, journal.size(), before},
        {"B.DB", 0, journal.size(), before},
        {"C.DB", 1, 19, changed},      // header cut: nothing had been changed
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = dir / c.name;
        WriteWholeFile(copy, changed);
        WriteWholeFile(JournalOf(copy), journal.substr(0, c.journal_bytes));
        uint32_t original = 0, ranges = 0, bytes = 0;
        EXPECT_EQ(DbInspectJournal(copy.c_str(), &original, &ranges, &bytes),
                  c.journal_bytes == journal.size() ? 1 : 2);
        if (c.journal_bytes == journal.size()) {
            EXPECT_EQ(original, before.size());
            EXPECT_GT(ranges, 0u);
        }
        if (c.via_open) {
            Db db(copy);
            EXPECT_EQ(db.result, 0);
            EXPECT_EQ(DbRecordCount(db.handle), 400u + (c.expect == changed ? 1 : 0));
        } else {
            EXPECT_EQ(DbRecover(copy.c_str()), 1);
        }
        EXPECT_TRUE(ReadWholeFile(copy) == c.expect);
        EXPECT_FALSE(PathExists(JournalOf(copy).c_str()));
        EXPECT_EQ(DbInspectJournal(copy.c_str(), &original, &ranges, &bytes), 0);
    }
}

// The journal's name is the database's own, never longer: a database at a
// path of 255 or 256 characters (the longest a handle takes) gets its
// journal, keeps it across closes in a transaction and is rolled back from
// it. A name whose '~' would make it the database itself has no journal:
// it can be read but not changed.
TEST(DbJournal, NamedWithinTheDatabasesPathAtTheLengthLimit)
{
    struct Name { const char *db, *journal; } names[] = {
        {"C:\\ZOV\\IDB\\MAIN.IDX", "C:\\ZOV\\IDB\\MAIN~IDX"},
        {"C:\\ZOV\\IDB\\MERGE.DB", "C:\\ZOV\\IDB\\MERGE~DB"},
        {"C:\\A.B\\X.Y.Z", "C:\\A.B\\X.Y~Z"},
        {"C:\\A.B\\DATA", "C:\\A.B\\DAT~"},
        {"C:\\DATA~", ""},
    };
    for (const Name &n : names) {
        char out[PATH_BUF];
        EXPECT_EQ(DbJournalPath(out, n.db), n.journal[0] ? 1 : 0) << n.db;
        EXPECT_STREQ(out, n.journal);
    }

    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        // Directories of at most 100 characters down to where MAIN.IDX makes
        // the path `length` long.
        std::string at = dir.path();
        const std::string name = "\\MAIN.IDX";
        ASSERT_LT(at.size() + name.size() + 2, length);
        while (at.size() + name.size() < length) {
            size_t room = length - name.size() - at.size() - 1;
            at += "\\" + std::string(room > 100 ? 100 : room, 'd');
            ASSERT_TRUE(CreateDirectoryA(at.c_str(), nullptr)) << at;
        }
        std::string path = at + name;
        ASSERT_EQ(path.size(), length);
        std::string before = Records(1, 50);
        WriteWholeFile(path, before);
        ASSERT_EQ(DbBeginTransaction(), 1);
        ChangeEverything(path);
        EXPECT_TRUE(PathExists(JournalOf(path).c_str()));
        EXPECT_EQ(DbRollbackTransaction(), 1);
        EXPECT_TRUE(ReadWholeFile(path) == before);
        ChangeEverything(path);
        EXPECT_FALSE(ReadWholeFile(path) == before);
        EXPECT_FALSE(PathExists(JournalOf(path).c_str()));
        testing_support::RemoveTree(dir / std::string(100, 'd'));
    }

    // A database named with the '~' already: readable, never changed.
    TempDir dir;
    std::string before = Records(1, 5);
    WriteWholeFile(dir / "DATA~", before);
    {
        Db db(dir / "DATA~");
        ASSERT_EQ(db.result, 0);
        EXPECT_EQ(DbWriteRecord(db.handle, 100, "zz", 2, 'b'), 0);
    }
    EXPECT_TRUE(ReadWholeFile(dir / "DATA~") == before);
}

// A file of another program where the journal's name falls is neither
// applied, nor deleted, nor overwritten: the database opens, and a change
// to it is refused.
TEST(DbJournal, AnotherFileAtTheJournalsNameIsLeftAlone)
{
    TempDir dir;
    std::string before = Records(1, 20), other = "not a journal, the user's own file";
    std::string path = dir / "MAIN.IDX";
    WriteWholeFile(path, before);
    WriteWholeFile(JournalOf(path), other);
    uint32_t original = 0, ranges = 0, bytes = 0;
    EXPECT_EQ(DbInspectJournal(path.c_str(), &original, &ranges, &bytes), 0);
    {
        Db db(path);
        ASSERT_EQ(db.result, 0);
        EXPECT_EQ(DbRecordCount(db.handle), 20u);
        EXPECT_EQ(DbWriteRecord(db.handle, 100, "zz", 2, 'b'), 0);
    }
    EXPECT_TRUE(ReadWholeFile(path) == before);
    EXPECT_TRUE(ReadWholeFile(JournalOf(path)) == other);
}

// The journal holds the bytes that are overwritten and nothing of the rest
// of the file: one record rewritten in place and ten deletion marks in a
// file of a megabyte.
TEST(DbJournal, HoldsOnlyTheOverwrittenBytes)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    std::string file = CurrentFileHeader();
    for (uint32_t i = 0; i < 2000; i++)
        file += CurrentRecord(i, std::string(500, 'r'), 'b', (uint32_t)file.size());
    WriteWholeFile(path, file);
    ASSERT_EQ(DbBeginTransaction(), 1);
    {
        Db db(path);
        std::string same(500, 'S'), other(7, 'O');
        std::vector<DbWriteItem> items = {{1000, 500, 'b', same.data(), 0}};
        for (uint32_t gid = 10; gid < 2000; gid += 199)
            items.push_back({gid, 7, 'b', other.data(), 0});
        EXPECT_EQ(DbWriteRecords(db.handle, items.data(), (uint32_t)items.size()), 1);
        EXPECT_EQ(DbFlush(db.handle), 1);
    }
    uint32_t original = 0, ranges = 0, bytes = 0;
    EXPECT_EQ(DbInspectJournal(path.c_str(), &original, &ranges, &bytes), 1);
    EXPECT_EQ(original, file.size());
    EXPECT_EQ(ranges, 11u);
    EXPECT_EQ(bytes, 526u + 10 * 2);
    EXPECT_LT(ReadWholeFile(JournalOf(path)).size(), 1000u);
    EXPECT_EQ(DbRollbackTransaction(), 1);
    EXPECT_TRUE(ReadWholeFile(path) == file);
}

// A record whose stored 32-bit length is above 65535 but whose low 16 bits
// equal the new length is not overwritten in place (that would leave the
// rest of its data as garbage between records): the new copy is appended
// and the old one marked, and the record after it stays readable.
TEST(DbWriteRecord, OversizedStoredLengthIsNeverRewrittenInPlace)
{
    TempDir dir;
    std::string path = dir / "MAIN.IDX";
    std::string big(65536 + 3, 'g');
    std::string before = CurrentFileHeader() + CurrentRecord(5, big, 'b', 25);
    uint32_t after_big = (uint32_t)before.size();
    before += CurrentRecord(6, "next", 'b', after_big);
    WriteWholeFile(path, before);
    {
        Db db(path);
        ASSERT_EQ(db.result, 0);
        EXPECT_EQ(DbWriteRecord(db.handle, 5, "new", 3, 'b'), 1);
        EXPECT_EQ(Read(db.handle, 6), "next");
    }
    std::string expected = CurrentFileHeader() + CurrentRecord(5, big, 'b' | 0x0400, 25) +
                           CurrentRecord(6, "next", 'b', after_big);
    expected += CurrentRecord(5, "new", 'b' | 0x2000, (uint32_t)expected.size());
    EXPECT_TRUE(ReadWholeFile(path) == expected);
    Db again(path);
    EXPECT_EQ(Read(again.handle, 5), "new");
    EXPECT_EQ(Read(again.handle, 6), "next");
}

// No handle: nothing is read, written or flushed, and nothing crashes.
TEST(DbReadRecord, NullHandleGivesNothing)
{
    uint16_t n = 7;
    EXPECT_EQ(DbReadRecord(nullptr, 1, nullptr, &n), nullptr);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(DbFlush(nullptr), 0);
    EXPECT_EQ(DbWriteRecord(nullptr, 1, "x", 1, 'b'), 0);
}

}  // namespace
