// The package reader on packages written byte by byte here, independently
// of the package builder: every field, the codes of every cut, the bounds,
// unsafe member names and random damage.
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using testing_support::TempDir;
using testing_support::WriteWholeFile;

namespace {

// ---- Encoders ------------------------------------------------------------------
std::string U16(unsigned v) { return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF)}; }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
std::string T(const std::string &s) { return U16((unsigned)s.size()) + s; }
std::string L(const std::vector<std::vector<std::string>> &rows)
{
    std::string out = U16((unsigned)rows.size());
    for (auto &row : rows)
        for (auto &text : row)
            out += T(text);
    return out;
}
std::string W(const std::vector<unsigned> &values)
{
    std::string out = U16((unsigned)values.size());
    for (unsigned v : values)
        out += U16(v);
    return out;
}
std::string Entry(const std::string &name, uint32_t size, uint32_t packed)
{
    return T(name) + U32(size) + U32(packed);
}

// A package as a row of named fields. `head` is the code a cut in the
// field's first two bytes must give, `body` the code of a cut after them.
struct Field {
    std::string name;
    std::string bytes;
    uint16_t head, body;
};

struct Package {
    std::vector<Field> fields;
    std::string members;

    Package()
    {
        auto add = [&](const char *name, std::string bytes, uint16_t head = 5, uint16_t body = 5) {
            fields.push_back({name, std::move(bytes), head, body});
        };
        add("magic", "RS", 18, 18);
        const char *texts[] = {"spare_text_1", "progman_group", "progman_item_title", "spare_text_2",
                               "progman_item_program", "frame_title", "client_version", "welcome_text",
                               "not_found_text", "next_disk_program", "next_disk_label",
                               "required_next_disk_program", "later_disk_tag", "later_disk_tag_2",
                               "spare_text_3", "spare_text_4", "fallback_program", "raw_member_name"};
        for (const char *name : texts)
            add(name, T(std::string(name).substr(0, 8)));
        add("client_check_byte", T("46"), 34, 34);
        add("client_check_value", T("5"), 31, 31);
        add("spare_yes_1", T(""), 32, 32);
        add("spare_yes_2", T(""), 33, 33);
        const char *words16[] = {"skip_modem", "quiet_finish", "system_check", "launch_client",
                                 "in_place_update", "defer_system_files", "relaunch_from_temp",
                                 "choose_addons", "write_version_inf", "new_db_version"};
        for (const char *name : words16)
            add(name, U16(0));
        add("spare_numbers", U16(2) + U32(7) + U32(0x80000001u));
        add("spare_pairs_1", L({{"a", "b"}}));
        add("carry_over_files", L({{"*.old", "move"}, {"x.ini", "*.bak"}}));
        add("dest_subdirs", L({{"ccl"}, {"idb"}}));
        add("windows_dir_deletes", L({{"zov*.tmp"}}));
        add("client_dir_deletes", L({{"old.dll"}}));
        add("merge_list_a", L({{"idb\\merge.db"}, {"IDB\\MERGE.DB"}}));
        add("merge_list_b", L({{"idb\\second.db"}}));
        add("accepted_builds", W({0xCA8A, 0xC98B}));
        add("version_delete_keys", W({0x0102}));
        add("version_delete_files", L({{"v1\\*.*"}}));
        add("spare_words_1", W({1}));
        add("spare_words_2", W({}));
        add("msie_installers", L({{"ie\\ie4setup.exe"}}));
        add("spare_pairs_2", L({}));
        add("spare_pairs_3", L({{"c", "d"}}));
        add("setup_apps", L({{"setup.exe", "/q"}}));
        add("addon_apps", L({{"addon.exe", "-s", "An add-on"}}));
        add("spare_list", L({{"e"}}));
        add("extra_space_kb", U16(100));
        add("required_msie_build", U16(0xFFFF));
        add("spare_records", U16(1) + T("rec") + U32(9) + U16(1) + U32(3) + U16(1) + T("bee"), 5, 6);
        add("file_table", U16(3) + Entry("dunzip32.dll", 100, 100) + Entry("idb\\merge.db", 1000, 1000) +
                              Entry("ccl\\ansamex.ccl", 5000, 70),
            5, 6);
        members = std::string(1170, 'm');
    }

    Field &operator[](const std::string &name)
    {
        for (auto &f : fields)
            if (f.name == name)
                return f;
        ADD_FAILURE() << "no field " << name;
        return fields[0];
    }
    std::string Header() const
    {
        std::string out;
        for (auto &f : fields)
            out += f.bytes;
        return out;
    }
    std::string Bytes() const { return Header() + members; }
    // The code a package cut before byte `at` of its header must give.
    uint16_t CodeAt(size_t at) const
    {
        size_t start = 0;
        for (auto &f : fields) {
            if (at < start + f.bytes.size())
                return at - start < 2 ? f.head : f.body;
            start += f.bytes.size();
        }
        return 0;
    }
};

void ClearCommandLine()
{
    skip_modem = quiet_finish = system_check = write_version_inf = 0;
    explicit_package = offset_given = given_offset = 0;
    package_path[0] = 0;
}

class Reader : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t baseline_blocks = 0;

    void SetUp() override
    {
        ResetPackageSettings();
        ClearCommandLine();
        setup_error = 0;
        baseline_blocks = LiveBlockCount();
    }
    void TearDown() override
    {
        ResetPackageSettings();
        // Whatever a read allocated, complete or cut short, is released.
        EXPECT_EQ(LiveBlockCount(), baseline_blocks);
    }

    // Reads `bytes` as a package file at `offset` (as -X and -T would
    // name it); returns the setup error code, 0 when everything was read.
    uint16_t Read(const std::string &bytes, uint32_t offset = 0, bool give_offset = false)
    {
        std::string path = dir / "pkg.bin";
        WriteWholeFile(path, bytes);
        ResetPackageSettings();
        setup_error = 0;
        explicit_package = 1;
        CopyText(package_path, sizeof package_path, path.c_str());
        offset_given = give_offset;
        given_offset = offset;
        if (!OpenPackage())
            return setup_error;
        ReadPackageHeader();
        return setup_error;
    }
};

TEST_F(Reader, ReadsEverySettingOfAFullPackage)
{
    Package p;
    p["frame_title"].bytes = T("ZOV Update 2.5");
    p["welcome_text"].bytes = T("First paragraph.\r\n\r\nSecond paragraph.");
    p["launch_client"].bytes = U16(1);
    p["new_db_version"].bytes = U16(0x0302);
    ASSERT_EQ(Read(p.Bytes()), 0) << package_field;

    EXPECT_STREQ(spare_text_1, "spare_te");
    EXPECT_STREQ(raw_member_name, "raw_memb");
    EXPECT_STREQ(frame_title, "ZOV Update 2.5");
    EXPECT_STREQ(welcome_text, "First paragraph.\r\n\r\nSecond paragraph.");
    EXPECT_EQ(client_check_byte, 46);
    EXPECT_EQ(client_check_value, 5);
    EXPECT_EQ(launch_client, 1);
    EXPECT_EQ(new_db_version, 0x0302);
    ASSERT_EQ(spare_numbers_count, 2);
    EXPECT_EQ(spare_numbers[1], 0x80000001u);
    ASSERT_EQ(carry_over_files.count, 2);
    EXPECT_STREQ(carry_over_files.column[0][1], "x.ini");
    EXPECT_STREQ(carry_over_files.column[1][1], "*.bak");
    EXPECT_EQ(carry_over_files.column[2], nullptr);
    EXPECT_EQ(spare_pairs_2.count, 0);
    EXPECT_EQ(spare_pairs_2.column[0], nullptr);
    ASSERT_EQ(accepted_builds.count, 2);
    EXPECT_EQ(accepted_builds.value[0], 0xCA8A);
    EXPECT_EQ(accepted_builds.value[1], 0xC98B);
    EXPECT_EQ(version_delete_keys.count, 1);
    EXPECT_EQ(version_delete_keys.value[0], 0x0102);
    ASSERT_EQ(addon_apps.count, 1);
    EXPECT_STREQ(addon_apps.column[2][0], "An add-on");
    EXPECT_EQ(extra_space_kb, 100);
    EXPECT_EQ(required_msie_build, 0xFFFFu);
    ASSERT_EQ(spare_record_count, 1);
    EXPECT_STREQ(spare_records[0].name, "rec");
    EXPECT_EQ(spare_records[0].value, 9u);
    EXPECT_EQ(spare_records[0].values_a[0], 3u);
    EXPECT_STREQ(spare_records[0].texts_b[0], "bee");
    // Result arrays for the merge passes: the list's count, empty slots.
    EXPECT_EQ(merge_result_a.count, 2);
    EXPECT_EQ(merge_result_a.slot[1], nullptr);
    EXPECT_EQ(merge_result_b.count, 1);

    ASSERT_EQ(file_count, 3);
    EXPECT_STREQ(file_table[1]->name, "idb\\merge.db");
    EXPECT_EQ(package_total_size, 6100u);
    // "idb\merge.db" is listed twice (in two cases) but counts once.
    EXPECT_EQ(merge_total_a, 1000u);
    EXPECT_EQ(merge_total_b, 0u);
    // Members follow the table without a gap, in table order.
    uint32_t first = (uint32_t)p.Header().size();
    EXPECT_EQ(file_table[0]->offset, first);
    EXPECT_EQ(file_table[1]->offset, first + 100);
    EXPECT_EQ(file_table[2]->offset, first + 1100);
    EXPECT_EQ(file_table[2]->packed_size, 70u);
    EXPECT_EQ(file_table[2]->size, 5000u);
}

TEST_F(Reader, OffsetsAreAbsoluteWhenThePackageFollowsOtherBytes)
{
    Package p;
    std::string image(4096, 'I');
    ASSERT_EQ(Read(image + p.Bytes(), 4096, true), 0) << package_field;
    EXPECT_EQ(package_offset, 4096u);
    EXPECT_EQ(file_table[0]->offset, 4096u + p.Header().size());
    // Without -T the same file does not begin with the package.
    EXPECT_EQ(Read(image + p.Bytes()), ERR_BAD_MAGIC);
}

TEST_F(Reader, OpeningFailures)
{
    explicit_package = 1;
    CopyText(package_path, sizeof package_path, (dir / "missing.bin").c_str());
    EXPECT_FALSE(OpenPackage());
    EXPECT_EQ(setup_error, ERR_PACKAGE_OPEN);

    // A test program's own locator says 0: no package attached.
    ResetPackageSettings();
    ClearCommandLine();
    setup_error = 0;
    EXPECT_FALSE(OpenPackage());
    EXPECT_EQ(setup_error, ERR_NO_LOCATOR);

    EXPECT_EQ(Read("RX"), ERR_BAD_MAGIC);
    EXPECT_EQ(Read(""), ERR_BAD_MAGIC);
    Package p;
    EXPECT_EQ(Read(p.Bytes(), 100000, true), ERR_BAD_MAGIC);
}

// One field replaced; the code the read must end with, and a check of the
// setting afterwards.
struct FieldCase {
    const char *field;
    std::string bytes;
    uint16_t code;
};

TEST_F(Reader, TextLimitsAndBounds)
{
    const FieldCase cases[] = {
        {"frame_title", T(std::string(63, 'x')), 0},
        {"frame_title", T(std::string(64, 'x')), 5},
        {"spare_text_1", T(std::string(256, 'x')), 0},
        {"spare_text_1", T(std::string(257, 'x')), 5},
        {"client_check_byte", T("12345"), 0},
        {"client_check_byte", T("123456"), 34},
        {"client_check_value", T("123456"), 31},
        {"spare_yes_1", T("yes123"), 32},
        {"spare_yes_2", T("yes123"), 33},
        {"spare_records", U16(1) + T(std::string(31, 'r')) + U32(0) + U16(0) + U16(0), 0},
        {"spare_records", U16(1) + T(std::string(32, 'r')) + U32(0) + U16(0) + U16(0), 6},
        {"spare_records", U16(1) + T("r") + U32(0) + U16(0) + U16(1) + T(std::string(32, 'b')), 6},
        {"dest_subdirs", L({{std::string(127, 'd')}}), 0},
        {"dest_subdirs", L({{std::string(128, 'd')}}), 5},
        // The bounds: 64 values, 64 add-ons, 20 spare records.
        {"accepted_builds", W(std::vector<unsigned>(64, 1)), 0},
        {"accepted_builds", W(std::vector<unsigned>(65, 1)), 5},
        {"spare_words_2", W(std::vector<unsigned>(65, 1)), 5},
        {"addon_apps", L(std::vector<std::vector<std::string>>(64, {"a", "b", "c"})), 0},
        {"addon_apps", L(std::vector<std::vector<std::string>>(65, {"a", "b", "c"})), 5},
        {"version_delete_files", L(std::vector<std::vector<std::string>>(65, {"f"})), 5},
        {"spare_records", U16(20) + [] { std::string r; for (int i = 0; i < 20; i++) r += T("r") + U32(i) + U16(0) + U16(0); return r; }(), 0},
        {"spare_records", U16(21) + [] { std::string r; for (int i = 0; i < 21; i++) r += T("r") + U32(i) + U16(0) + U16(0); return r; }(), 5},
        // Counts far beyond what the file holds are refused before any
        // allocation for them.
        {"spare_numbers", U16(0xFFFF), 5},
        {"setup_apps", U16(0xFFFF), 5},
        {"spare_records", U16(1) + T("r") + U32(0) + U16(0xFFFF), 6},
        {"file_table", U16(0xFFFF), 6},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " with " + std::to_string(c.bytes.size()) + " bytes");
        Package p;
        p[c.field].bytes = c.bytes;
        EXPECT_EQ(Read(p.Bytes()), c.code) << "stopped at " << package_field;
        if (c.code) {
            EXPECT_STREQ(package_field, c.field);
        }
    }
    // A refused count leaves nothing allocated for it.
    Package p;
    p["spare_numbers"].bytes = U16(0xFFFF);
    Read(p.Bytes());
    EXPECT_EQ(spare_numbers, nullptr);
    // Settings read before the failure keep their values.
    EXPECT_STREQ(frame_title, "frame_ti");
}

TEST_F(Reader, NumbersAndFlagsFromTexts)
{
    struct Case {
        std::string check_byte, check_value, yes1, yes2;
        uint8_t byte;
        int32_t value;
        uint32_t flag1, flag2;
    } cases[] = {
        {"46", "5", "", "", 46, 5, 0, 0},
        {"300", "abc", "yesno", "", 44, 0, 1, 0},
        {"-1", "", "ye", "YES", 255, -1, 1, 1},
        {"", " +77", "Yes", "no", 255, 77, 1, 0},
        {" 7x", "-20", "", "yEs!", 7, -20, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("client_check_byte \"" + c.check_byte + "\", client_check_value \"" + c.check_value + "\"");
        Package p;
        p["client_check_byte"].bytes = T(c.check_byte);
        p["client_check_value"].bytes = T(c.check_value);
        p["spare_yes_1"].bytes = T(c.yes1);
        p["spare_yes_2"].bytes = T(c.yes2);
        ASSERT_EQ(Read(p.Bytes()), 0);
        EXPECT_EQ(client_check_byte, c.byte);
        EXPECT_EQ(client_check_value, c.value);
        EXPECT_EQ(spare_yes_flag_1, c.flag1);
        EXPECT_EQ(spare_yes_flag_2, c.flag2);
    }
}

TEST_F(Reader, CommandLineOptionsAgainstTheHeader)
{
    struct Case {
        uint32_t *setting;
        const char *field;
        uint32_t before;      // as the command line left it
        unsigned header;
        uint32_t after;
    } cases[] = {
        {&skip_modem, "skip_modem", 1, 0, 1},      // -M wins over a header 0
        {&skip_modem, "skip_modem", 0, 3, 3},
        {&quiet_finish, "quiet_finish", 1, 0, 1},  // -D
        {&quiet_finish, "quiet_finish", 0, 1, 1},
        {&system_check, "system_check", 1, 0, 1},  // -S
        {&system_check, "system_check", 0, 2, 2},
        {&write_version_inf, "write_version_inf", 1, 0, 0},  // the header replaces -V
        {&write_version_inf, "write_version_inf", 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.before) + " then " + std::to_string(c.header));
        Package p;
        p[c.field].bytes = U16(c.header);
        std::string path = dir / "pkg.bin";
        WriteWholeFile(path, p.Bytes());
        ResetPackageSettings();
        ClearCommandLine();
        *c.setting = c.before;
        explicit_package = 1;
        CopyText(package_path, sizeof package_path, path.c_str());
        ASSERT_TRUE(OpenPackage());
        ASSERT_TRUE(ReadPackageHeader());
        EXPECT_EQ(*c.setting, c.after);
    }
    ClearCommandLine();
}

TEST_F(Reader, FileTableNames)
{
    struct Case {
        std::string name;
        uint16_t code;
    } cases[] = {
        {"ccl\\ansamex.ccl", 0},
        {"SYSTEM\\ada32.dll", 0},
        {"a..b\\..c\\d", 0},
        {"a..b\\..c\\d.", 6},
        {std::string(259, 'n'), 0},
        {std::string(260, 'n'), 6},
        {"", 6},
        {"..\\win.ini", 6},
        {"ccl\\..\\..\\win.ini", 6},
        {"ccl\\...\\win.ini", 6},
        {"ccl/../../win.ini", 6},
        {"ccl\\. .\\x", 6},
        {"C:\\autoexec.bat", 6},
        {"c:autoexec.bat", 6},
        {"data.txt:stream", 6},
        {"\\autoexec.bat", 6},
        {"/autoexec.bat", 6},
        {"\\\\server\\share\\x", 6},
        {"ccl\\\\x", 6},
        {"ccl\\", 6},
        {std::string("ok\0..\\x", 7), 6},
        // Forward slashes: the system's separator, not the program's.
        {"ccl/a.ccl", 6},
        // Devices, in any component, with any extension, in any case.
        {"con\\x.txt", 6},
        {"LPT1", 6},
        {"aux.txt", 6},
        {"nul", 6},
        {"COM1.DLL", 6},
        {"ccl\\Prn .x", 6},
        {"clock$", 6},
        {"com10.txt", 0},
        {"lpt0", 0},
        {"console.txt", 0},
        {"nul_x.txt", 0},
        // Names no file can have, and names the system would change.
        {"a*.txt", 6},
        {"a?.txt", 6},
        {"a|b", 6},
        {"a<b", 6},
        {"a\"b", 6},
        {"tab\tname", 6},
        {"trailing \\x", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        Package p;
        p["file_table"].bytes = U16(2) + Entry("first.txt", 1, 1) + Entry(c.name, 2, 2);
        EXPECT_EQ(Read(p.Bytes()), c.code);
        // The entry before the refused one stays in the table.
        EXPECT_EQ(file_count, c.code ? 1 : 2);
    }
}

// Every header text and list column that the program joins to a
// directory refuses what the file table refuses; patterns take wildcards in
// their last part. Nothing after the refused field is read.
TEST_F(Reader, NamesJoinedToDirectories)
{
    // columns 0: a header text; else a list of that many columns, with
    // the text in `column` and plain names elsewhere.
    struct Case {
        const char *field;
        int columns, column;
        std::string text;
        uint16_t code;
    } cases[] = {
        {"client_dir_deletes", 1, 0, "..\\*.*", 6},
        {"client_dir_deletes", 1, 0, "old\\*.tmp", 0},
        {"client_dir_deletes", 1, 0, "*\\x.tmp", 6},
        {"client_dir_deletes", 1, 0, "C:\\autoexec.bat", 6},
        {"client_dir_deletes", 1, 0, "con", 6},
        {"windows_dir_deletes", 1, 0, "..\\win.ini", 6},
        {"windows_dir_deletes", 1, 0, "system/x.dll", 6},
        {"windows_dir_deletes", 1, 0, "zov?.ini", 0},
        {"version_delete_files", 1, 0, "..\\..\\*.*", 6},
        {"carry_over_files", 2, 0, "..\\*.*", 6},
        {"carry_over_files", 2, 1, "*.bak", 0},
        {"dest_subdirs", 1, 0, "..\\out", 6},
        {"dest_subdirs", 1, 0, "nul", 6},
        {"msie_installers", 1, 0, "\\ie\\setup.exe", 6},
        {"setup_apps", 2, 0, "..\\setup.exe", 6},
        {"setup_apps", 2, 0, "*.exe", 6},
        {"setup_apps", 2, 1, "..\\anything goes /q", 0},
        {"addon_apps", 3, 0, "c:addon.exe", 6},
        {"addon_apps", 3, 2, "..\\a description", 0},
        {"progman_item_program", 0, 0, "..\\evil.exe", 6},
        {"progman_item_program", 0, 0, "", 0},
        {"fallback_program", 0, 0, "\\\\server\\x.exe", 6},
        {"fallback_program", 0, 0, "aux.exe", 6},
        {"next_disk_program", 0, 0, "..\\disk2.exe", 6},
        {"frame_title", 0, 0, "..\\not a name", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " column " + std::to_string(c.column) + " \"" + c.text + "\"");
        Package p;
        if (c.columns) {
            std::vector<std::string> row(c.columns, "plain");
            row[c.column] = c.text;
            p[c.field].bytes = L({row});
        } else {
            p[c.field].bytes = T(c.text);
        }
        EXPECT_EQ(Read(p.Bytes()), c.code);
        if (c.code) {
            EXPECT_STREQ(package_field, c.field);
            EXPECT_EQ(file_table, nullptr);
        }
    }
}

TEST_F(Reader, EmptyFileTable)
{
    Package p;
    p["file_table"].bytes = U16(0);
    ASSERT_EQ(Read(p.Bytes()), 0);
    EXPECT_EQ(file_count, 0);
    EXPECT_EQ(package_total_size, 0u);
    EXPECT_EQ(merge_total_a, 0u);
    ASSERT_NE(file_table, nullptr);
}

TEST_F(Reader, MemberOffsetsPast4GBAreRefused)
{
    Package p;
    p["file_table"].bytes = U16(2) + Entry("a", 1, 0xFFFFFF00u) + Entry("b", 1, 0x200);
    EXPECT_EQ(Read(p.Bytes()), 6);
}

// Every cut inside the header and the file table gives the code of the
// field the cut falls in; the cut at the table's end reads fine.
TEST_F(Reader, EveryTruncationGivesTheCodeOfItsField)
{
    Package p;
    std::string bytes = p.Bytes();
    size_t end = p.Header().size();
    for (size_t cut = 0; cut < end; cut++) {
        uint16_t code = Read(bytes.substr(0, cut));
        if (code != p.CodeAt(cut)) {
            ADD_FAILURE() << "cut at " << cut << " gave " << code << " at " << package_field
                          << ", expected " << p.CodeAt(cut);
            break;
        }
    }
    EXPECT_EQ(Read(bytes.substr(0, end)), 0);
}

// Random damage: the reader never crashes, never leaks, and whatever it
// accepts obeys the bounds.
TEST_F(Reader, RandomDamageNeverCrashes)
{
    Package p;
    std::string good = p.Bytes();
    srand(20261212);
    int accepted = 0;
    for (int round = 0; round < 600; round++) {
        std::string bad = good;
        int hits = 1 + rand() % 4;
        for (int i = 0; i < hits; i++)
            bad[(size_t)rand() % p.Header().size()] = (char)(rand() & 0xFF);
        if (rand() % 4 == 0)
            bad.resize((size_t)rand() % bad.size());
        uint16_t code = Read(bad);
        ASSERT_TRUE(code == 0 || code == 5 || code == 6 || code == 18 || (code >= 31 && code <= 34))
            << "round " << round << " code " << code;
        if (code == 0) {
            accepted++;
            EXPECT_LE(accepted_builds.count, 64);
            EXPECT_LE(addon_apps.count, 64);
            EXPECT_LE(spare_record_count, 20);
            for (uint16_t i = 0; i < file_count; i++)
                EXPECT_TRUE(IsSafeMemberName(file_table[i]->name));
        }
        ResetPackageSettings();
        ASSERT_EQ(LiveBlockCount(), baseline_blocks) << "round " << round;
    }
    EXPECT_GT(accepted, 0);
}

// ---- The locator: a copy of this test program with a package appended and
// its locator patched runs the reader on itself. -------------------------------

// File offset of the locator resource in this program's own file.
long LocatorFileOffset()
{
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(100), (LPCSTR)RT_RCDATA);
    if (!found)
        return -1;
    const uint8_t *p = (const uint8_t *)LockResource(LoadResource(nullptr, found));
    const uint8_t *base = (const uint8_t *)GetModuleHandleA(nullptr);
    DWORD rva = (DWORD)(p - base);
    auto *dos = (const IMAGE_DOS_HEADER *)base;
    auto *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    auto *section = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; i++, section++) {
        if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
            return (long)(rva - section->VirtualAddress + section->PointerToRawData);
    }
    return -1;
}

TEST(Locator, FindsThePackageAppendedToTheProgram)
{
    TempDir dir;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string image = testing_support::ReadWholeFile(self);
    ASSERT_FALSE(image.empty()) << "cannot read " << self;
    long at = LocatorFileOffset();
    ASSERT_GT(at, 0);
    ASSERT_EQ(image.compare((size_t)at, 8, std::string("_VadaV_\0", 8)), 0);
    Package p;
    p["frame_title"].bytes = T("Appended");
    std::string patch = U32((uint32_t)image.size()) + "STAMP-2026-12-12";  // 16 bytes, no zero
    image.replace((size_t)at + 8, patch.size(), patch);
    std::string copy = dir / "withpkg.exe";
    WriteWholeFile(copy, image + p.Bytes());

    std::string line = "\"" + copy + "\" --gtest_filter=Locator.ChildReadsItsOwnPackage";
    SetEnvironmentVariableA("ZOV_LOCATOR_CHILD", "1");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    SetEnvironmentVariableA("ZOV_LOCATOR_CHILD", nullptr);
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD status = 99;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(status, 0u);
}

TEST(Locator, ChildReadsItsOwnPackage)
{
    if (!GetEnvironmentVariableA("ZOV_LOCATOR_CHILD", nullptr, 0))
        GTEST_SKIP() << "run by FindsThePackageAppendedToTheProgram";
    ResetPackageSettings();
    ClearCommandLine();
    ASSERT_TRUE(OpenPackage()) << setup_error;
    ASSERT_TRUE(ReadPackageHeader()) << setup_error << " at " << package_field;
    EXPECT_STREQ(frame_title, "Appended");
    // The stamp text holds at most 15 characters.
    EXPECT_STREQ(stamp_text, "STAMP-2026-12-1");
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    EXPECT_STREQ(package_path, self);
    EXPECT_EQ(file_count, 3);
}

}  // namespace

// ---- Double-byte names (code page 932) -----------------------------------------
// 0x83 0x5C and 0x83 0x7C are single characters whose trail bytes are a
// backslash and a bar in a single-byte code page.
TEST(Dbcs, NamesAreScannedByCharacters)
{
    if (!testing_support::HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    struct Case {
        const char *name;
        int safe;
    } cases[] = {
        {"\x83\x5C", 1},                   // not a name ending in a separator
        {"ccl\\\x83\x7C.txt", 1},          // not a bar
        {"\x83\x5C\\a.txt", 1},
        {"..\x83\x5C", 1},                 // dots then one character: a name
        {"\x83\x5C\\..\\x", 0},
        {"con\\\x83\x5C", 0},
        {"\x83\x5C/x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsSafeMemberName(c.name), c.safe) << c.name;
}
