// The installation loop over a real package file whose members are
// archives of other ZIP writers, expanded by the real library.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;
using testing_support::Listing;
using testing_support::HaveDoubleByteCodePage;

namespace {

std::string Library() { return ReadWholeFile(Built("dunzip32.dll")); }
std::string Zip(const char *fixture) { return ReadWholeFile(ZipFixture(fixture)); }
uint32_t Size(const char *payload) { return (uint32_t)ReadWholeFile(ZipFixture(payload)).size(); }

}  // namespace

TEST(ClientPath, JoinsOrRefuses)
{
    InstallFixture f;
    char out[CLIENT_DIR_BUF];
    CopyText(client_dir, sizeof client_dir, "C:\\ZOV");
    EXPECT_STREQ(ClientPath(out, "ccl\\a.ccl"), "C:\\ZOV\\ccl\\a.ccl");
    EXPECT_STREQ(ClientPath(out, ""), "C:\\ZOV");
    EXPECT_STREQ(ClientPath(out, std::string(395, 'x').c_str()), "");
}

TEST(InstallFiles, EveryDestination)
{
    InstallFixture f;
    WriteWholeFile(f.client / "USER.CFG", "the user's own");
    CreateDirectoryA((f.client / "KEEP").c_str(), nullptr);
    WriteWholeFile(f.client / "KEEP\\MINE.CFG", "kept");
    carry_over_files = Rules({{"KEEP\\*.CFG", ""}, {"USER.CFG", ""}});
    dest_subdirs = Names({"EMPTY\\SUB"});
    CopyText(raw_member_name, sizeof raw_member_name, "readme.raw");
    merge_list_a = Names({"idb\\parta.db"});
    merge_list_b = Names({"IDB\\PARTB.DB"});
    f.Package({{"DUNZIP32.DLL", Library(), (uint32_t)Library().size()},
               {"ccl\\text.txt", Zip("iz_deflate.zip"), Size("payload_text")},
               {"WINDOWS\\small.txt", Zip("py_stored.zip"), Size("payload_small")},
               {"SYSTEM\\noise.bin", Zip("py_stream.zip"), Size("payload_noise")},
               {"README.RAW", "stored as it is", 999},
               {"keep\\mine.cfg", Zip("py_stored.zip"), 14},
               {"idb\\merge.db", StoredZip("MERGE.DB", "records"), 7},
               {"IDB\\PARTA.DB", "a database as it is", 19},
               {"idb\\partb.db", "another database", 16},
               {"DOSGAME.EXE", StoredZip("DOSGAME.EXE", "MZ game"), 7},
               // Named as the loop's temporary archive would first be.
               {"DEC0001.TMP", StoredZip("DEC0001.TMP", "a member"), 8}});
    ASSERT_EQ(InstallFiles(), 1);
    EXPECT_EQ(setup_error, 0);
    EXPECT_EQ(skip_first, 1);
    EXPECT_TRUE(ReadWholeFile(f.client / "ccl\\TEXT.TXT") == ReadWholeFile(ZipFixture("payload_text")));
    EXPECT_EQ(ReadWholeFile(f.windows / "SMALL.TXT"), "hello, world\r\n");
    // Not in the system directory yet: put beside Windows, staged copy gone.
    EXPECT_TRUE(ReadWholeFile(f.windows / "SYSTEM\\NOISE.BIN") == ReadWholeFile(ZipFixture("payload_noise")));
    EXPECT_FALSE(PathExists((f.client / "NOISE.BIN").c_str()));
    EXPECT_EQ(ReadWholeFile(f.client / "README.RAW"), "stored as it is");
    EXPECT_EQ(ReadWholeFile(f.client / "KEEP\\MINE.CFG"), "kept");
    EXPECT_EQ(ReadWholeFile(f.client / "IDB\\MERGE.DB"), "records");
    EXPECT_STREQ(merge_source_dir, client_dir);
    // Merge-list databases are read from the package, not installed.
    EXPECT_FALSE(PathExists((f.client / "IDB\\PARTA.DB").c_str()));
    EXPECT_FALSE(PathExists((f.client / "IDB\\PARTB.DB").c_str()));
    EXPECT_EQ(ReadWholeFile(f.client / "DOSGAME.EXE"), "MZ game");
    EXPECT_EQ(ReadWholeFile(f.windows / "DOSGAME.PIF").size(), 545u);
    EXPECT_TRUE(PathExists((f.client / "EMPTY\\SUB").c_str()));
    EXPECT_EQ(ReadWholeFile(f.client / "DEC0001.TMP"), "a member");
    // No temporary archive is left in the client's directory.
    for (const std::string &name : Listing(f.client.path())) {
        EXPECT_TRUE(name.substr(0, 3) != "dec" || name == "DEC0001.TMP") << name;
    }
    std::string log = f.Log();
    EXPECT_NE(log.find("Preparing dest dir\r\n"), std::string::npos);
    EXPECT_NE(log.find("Installing files\r\n"), std::string::npos);
    EXPECT_NE(log.find("Not installing keep\\mine.cfg (preserved)\r\n"), std::string::npos);
    EXPECT_NE(log.find("Not installing IDB\\PARTA.DB (merged from the package)\r\n"), std::string::npos);
}

// Each failure stops the loop with its code; in continuation mode the files
// installed so far are removed again.
TEST(InstallFiles, FailuresStopWithTheirCode)
{
    struct Row {
        const char *what;
        std::vector<Member> members;
        size_t cut;
        uint16_t code;
    } rows[] = {
        {"size differs", {{"a.txt", StoredZip("A.TXT", "abc"), 4}}, 0, ERR_MEMBER_ARCHIVE},
        {"damaged member", {{"text.txt", Zip("badcrc.zip"), Size("payload_text")}}, 0, 1007},
        {"not an archive", {{"a.txt", "plain bytes", 11}}, 0, ERR_MEMBER_ARCHIVE},
        {"cut short", {{"a.txt", Zip("py_deflate.zip"), Size("payload_text")}}, 5000, ERR_MEMBER_READ},
    };
    for (Row &row : rows) {
        for (uint32_t cont = 0; cont < 2; cont++) {
            SCOPED_TRACE(std::string(row.what) + (cont ? " (continuation)" : ""));
            InstallFixture f;
            continuation = cont;
            std::vector<Member> members = {{"dunzip32.dll", Library(), (uint32_t)Library().size()},
                                           {"first.txt", StoredZip("FIRST.TXT", "first"), 5}};
            members.insert(members.end(), row.members.begin(), row.members.end());
            members.push_back({"after.txt", StoredZip("AFTER.TXT", "after"), 5});
            f.Package(members, row.cut);
            EXPECT_EQ(InstallFiles(), 0);
            EXPECT_EQ(setup_error, row.code);
            // Every mode rolls back: nothing the run wrote stays, the
            // library it wrote out included, and no staging directory.
            EXPECT_NE(f.Log().find("Cleaning up\r\n"), std::string::npos);
            for (const std::string &name : Listing(f.client.path()))
                EXPECT_EQ(name, "update.log");
        }
    }
}

TEST(InstallFiles, LibraryAlreadyInTheClientDirectoryOrNowhere)
{
    InstallFixture f;
    f.Package({{"a.txt", StoredZip("A.TXT", "a"), 1}});
    EXPECT_EQ(InstallFiles(), 0);
    EXPECT_EQ(setup_error, ERR_DECOMP_LOAD);
    setup_error = 0;
    ASSERT_TRUE(CopyFileA(Built("dunzip32.dll").c_str(), (f.client / "dunzip32.dll").c_str(), FALSE));
    EXPECT_EQ(InstallFiles(), 1);
    EXPECT_EQ(skip_first, 0);
    EXPECT_EQ(ReadWholeFile(f.client / "a.txt"), "a");
    for (const std::string &name : Listing(f.client.path())) {
        EXPECT_NE(name.substr(0, 3), "dec") << name;
    }
}

namespace {

// A deflated one-file archive whose directory says `claimed` bytes (the
// data holds data.size()).
std::string DeflatedZip(const std::string &name, const std::string &data, uint32_t claimed)
{
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&z, (uLong)data.size()) + 16, '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&packed[0];
    z.avail_out = (uInt)packed.size();
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    std::string zip = StoredZip(name, packed);
    // Method 8 and the unpacked size in both headers.
    size_t central = zip.size() - 22 - 46 - name.size();
    for (size_t at : {(size_t)0, central}) {
        size_t method = at + (at ? 10 : 8), size = at + (at ? 24 : 22);
        zip[method] = 8;
        for (int i = 0; i < 4; i++)
            zip[size + i] = (char)(claimed >> (8 * i));
    }
    return zip;
}

std::string WithLocalName(std::string zip, const std::string &name)
{
    zip.replace(30, name.size(), name);
    return zip;
}

}  // namespace

// An archive that disagrees with its file table entry is refused (35)
// before anything is written for it; one whose data inflate past the size
// its directory and the table give stops in the library, which never
// keeps more than that size. Nothing of another name appears anywhere.
TEST(InstallFiles, ArchivesThatDisagreeWithTheirEntry)
{
    std::string zeros(1 << 20, '\0');
    std::string two_files = StoredZip("A.TXT", "abc");
    two_files[two_files.size() - 14] = 2;   // entries on this disk
    two_files[two_files.size() - 12] = 2;   // entries in all
    struct Row {
        const char *what;
        Member member;
        uint16_t code;
    } rows[] = {
        {"renamed into WIN.INI", {"WINDOWS\\zov.ini", StoredZip("WIN.INI", "[evil]\r\n"), 8}, ERR_MEMBER_ARCHIVE},
        {"local header renamed", {"WINDOWS\\win.ini", WithLocalName(StoredZip("WIN.INX", "[evil]\r\n"), "WIN.INI"), 8},
         ERR_MEMBER_ARCHIVE},
        {"a path stored", {"a.txt", StoredZip("..\\A.TXT", "abc"), 3}, ERR_MEMBER_ARCHIVE},
        {"directory claims more", {"big.bin", DeflatedZip("BIG.BIN", zeros, (uint32_t)zeros.size()), 10},
         ERR_MEMBER_ARCHIVE},
        {"inflates past its size", {"big.bin", DeflatedZip("BIG.BIN", zeros, 10), 10}, 1007},
        {"empty name", {"a.txt", StoredZip("", "abc"), 3}, ERR_MEMBER_ARCHIVE},
        {"two files", {"a.txt", two_files, 3}, ERR_MEMBER_ARCHIVE},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        InstallFixture f;
        WriteWholeFile(f.windows / "WIN.INI", "[windows]\r\n");
        f.Package({{"dunzip32.dll", Library(), (uint32_t)Library().size()}, row.member});
        EXPECT_EQ(InstallFiles(), 0);
        EXPECT_EQ(setup_error, row.code);
        EXPECT_EQ(ReadWholeFile(f.windows / "WIN.INI"), "[windows]\r\n");
        UnloadDecompressor();
        for (const std::string &name : Listing(f.windows.path()))
            EXPECT_TRUE(name == "WIN.INI" || name == "SYSTEM") << name;
        for (const std::string &name : Listing(f.client.path())) {
            EXPECT_TRUE(name == "update.log" || name == "dunzip32.dll") << name;
        }
    }
    // The first entry, whose temporary name the system makes as a file:
    // refused before that too.
    InstallFixture f;
    ASSERT_TRUE(CopyFileA(Built("dunzip32.dll").c_str(), (f.client / "dunzip32.dll").c_str(), FALSE));
    f.Package({{"a.txt", StoredZip("B.TXT", "abc"), 3}});
    EXPECT_EQ(InstallFiles(), 0);
    EXPECT_EQ(setup_error, ERR_MEMBER_ARCHIVE);
    UnloadDecompressor();
    for (const std::string &name : Listing(f.client.path()))
        EXPECT_TRUE(name == "update.log" || name == "dunzip32.dll") << name;
}


// ---- Double-byte names (code page 932) ----------------------------------------

// Names whose trail bytes are 0x5C and 0x7C (a backslash and a bar in a
// single-byte code page) install under their own names, in the directory
// the table gives, through the library's and the loop's checks.
TEST(Dbcs, TrailBytesThatLookLikeSeparatorsInstall)
{
    if (!HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    InstallFixture f;
    const std::string dir = "\x83\x5C", file = "\x83\x7C\x83\x5C.txt";
    f.Package({{"dunzip32.dll", Library(), (uint32_t)Library().size()},
               {dir + "\\" + file, StoredZip(file, "double"), 6},
               {"\x83\x61.txt", StoredZip("\x83\x61.TXT", "lower"), 5}});
    ASSERT_EQ(InstallFiles(), 1) << setup_error << f.Log();
    EXPECT_EQ(ReadWholeFile(f.client / (dir + "\\" + file)), "double");
    EXPECT_EQ(ReadWholeFile(f.client / "\x83\x61.TXT"), "lower");
    // 0x83 0x61 and 0x83 0x41 are two characters, not one in two cases.
    f.Package({{"\x83\x61.txt", StoredZip("\x83\x41.TXT", "other"), 5}});
    EXPECT_EQ(InstallFiles(), 0);
    EXPECT_EQ(setup_error, ERR_MEMBER_ARCHIVE);
}

// A long destination is shown by its tail; the cut must not start the text
// on the trail byte of a double-byte character (it would show as another).
TEST(Dbcs, ShownNameStartsAtAWholeCharacter)
{
    if (!HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    InstallFixture f;
    CopyText(client_dir, sizeof client_dir, "C:\\ZOV");
    struct Row { std::string name, shown; };
    std::string pairs;
    for (int i = 0; i < 15; i++)
        pairs += "\x83\x41";
    // "C:\ZOV\" is 7 bytes: the 24-byte tail of the first row would start
    // at byte 16, the trail byte of the fifth character; in the second the
    // same byte starts a character and the whole tail is shown.
    const Row rows[] = {
        {pairs + ".tx", "..." + ("C:\\ZOV\\" + pairs + ".tx").substr(17)},
        {"A" + pairs + ".t", "..." + ("C:\\ZOV\\A" + pairs + ".t").substr(16)},
        {std::string(30, 'x'), "..." + std::string(24, 'x')},
        {"SHORT.TXT", "C:\\ZOV\\SHORT.TXT"},
    };
    for (const Row &row : rows) {
        char unzip_dir[512], dest[512], shown[512];
        EXPECT_EQ(PlanDestination(row.name.c_str(), unzip_dir, dest, shown), 0);
        EXPECT_EQ(std::string(shown), row.shown) << row.name;
    }
}
