// The installation loop over a real package file whose members are
// archives of other ZIP writers, expanded by the real library.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;
using testing_support::Listing;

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
               {"DOSGAME.EXE", StoredZip("DOSGAME.EXE", "MZ game"), 7}});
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
    // No temporary archive is left in the client's directory.
    for (const std::string &name : Listing(f.client.path())) {
        EXPECT_NE(name.substr(0, 3), "dec") << name;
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
        {"size differs", {{"a.txt", StoredZip("A.TXT", "abc"), 4}}, 0, ERR_SIZE_MISMATCH},
        {"damaged member", {{"a.txt", Zip("badcrc.zip"), Size("payload_text")}}, 0, 1007},
        {"not an archive", {{"a.txt", "plain bytes", 11}}, 0, 1003},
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
