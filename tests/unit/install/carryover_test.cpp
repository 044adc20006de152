// Carry-over rules: which entries are preserved, and the rename pass over
// the client's previous contents.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;

TEST(IsPreserved, Table)
{
    InstallFixture f;
    carry_over_files = Rules({{"TOOL\\*.ZOV", ""},
                              {"USER.CFG", ""},
                              {"ALL\\*.*", ""},
                              {"RENAMED\\*.*", "*.OLD"}});   // has a new name: not a preserve rule
    struct Row { const char *name; int preserved; } rows[] = {
        {"tool\\master.zov", 1}, {"master.zov", 0},      {"tool\\sub\\x.zov", 0},
        {"tool\\master.zo", 0},  {"user.cfg", 1},        {"USER.CFG", 1},
        {"user.cfx", 0},         {"all\\anything.dat", 1}, {"all\\README", 1},
        {"renamed\\a.txt", 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(IsPreserved(row.name), row.preserved) << row.name;
}

TEST(CarryOverFiles, RenamePassOverTheClientDirectory)
{
    InstallFixture f;
    const char *dirs[] = {"DOWNLOAD", "DOWNLOAD\\A", "DOWNLOAD\\A\\B", "DOWNLOAD\\A\\B\\C", "MAIL"};
    for (const char *d : dirs)
        CreateDirectoryA((f.client / d).c_str(), nullptr);
    WriteWholeFile(f.client / "OLD.INI", "old settings");
    WriteWholeFile(f.client / "SETTINGS.INI", "to be replaced");
    WriteWholeFile(f.client / "DOWNLOAD\\ONE.TXT", "1");
    WriteWholeFile(f.client / "DOWNLOAD\\A\\B\\C\\DEEP.DAT", "deep");
    WriteWholeFile(f.client / "MAIL\\MAIL.IDX", "mail");
    WriteWholeFile(f.client / "MAIL\\ARCHIVE.TAR.GZ", "archive");
    WriteWholeFile(f.client / "MAIL\\README", "readme");
    WriteWholeFile(f.client / "MAIL\\KEEP.BAK", "already");
    carry_over_files = Rules({{"OLD.INI", "SETTINGS.INI"},
                              {"DOWNLOAD\\*.*", "*.OLD"},
                              {"MAIL\\*.*", "*.BAK"},
                              {"*.*", "move"},
                              {"USER.CFG", ""}});
    CarryOverFiles(CARRY_OVER_RENAME);

    struct Expect { const char *path; const char *content; } expect[] = {
        {"SETTINGS.INI", "old settings"},
        {"DOWNLOAD\\ONE.OLD", "1"},
        {"DOWNLOAD\\A\\B\\C\\DEEP.OLD", "deep"},
        {"MAIL\\MAIL.BAK", "mail"},
        {"MAIL\\ARCHIVE.BAK", "archive"},
        {"MAIL\\README", "readme"},           // no extension: keeps its name and its bytes
        {"MAIL\\KEEP.BAK", "already"},
    };
    for (const Expect &e : expect)
        EXPECT_EQ(ReadWholeFile(f.client / e.path), e.content) << e.path;
    const char *gone[] = {"OLD.INI", "DOWNLOAD\\ONE.TXT", "DOWNLOAD\\A\\B\\C\\DEEP.DAT", "MAIL\\MAIL.IDX"};
    for (const char *g : gone)
        EXPECT_FALSE(PathExists((f.client / g).c_str())) << g;
    // One rule appended per directory found under DOWNLOAD (A, A\B, A\B\C).
    EXPECT_EQ(carry_over_files.count, 5 + 3);
    EXPECT_STREQ(carry_over_files.column[0][7], "DOWNLOAD\\A\\B\\C\\*.*");
    EXPECT_STREQ(carry_over_files.column[1][7], "*.OLD");
    std::string log = f.Log();
    EXPECT_NE(log.find("Rename: " + f.client / "OLD.INI" + " -> " + f.client / "SETTINGS.INI"),
              std::string::npos);
}

TEST(CarryOverFiles, RulesThatWouldLeaveTheClientDirectoryAreRefused)
{
    InstallFixture f;
    TempDir outside;
    WriteWholeFile(outside / "VICTIM.TXT", "outside");
    CreateDirectoryA((f.client / "SUB").c_str(), nullptr);
    WriteWholeFile(f.client / "SUB\\A.TXT", "a");
    std::string up = std::string("..\\") + FilePart(outside.path()) + "\\*.*";
    carry_over_files = Rules({{up, "*.OLD"}, {"SUB\\A.TXT", "..\\..\\A.TXT"}});
    CarryOverFiles(CARRY_OVER_RENAME);
    EXPECT_EQ(ReadWholeFile(outside / "VICTIM.TXT"), "outside");
    EXPECT_EQ(ReadWholeFile(f.client / "SUB\\A.TXT"), "a");
}
