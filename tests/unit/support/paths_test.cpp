// Path and text operations: tables of odd inputs, and the double-byte
// cases, which need a double-byte ANSI code page (ctest runs them a second
// time under a Japanese locale; in other locales they are skipped).
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

using testing_support::TempDir;
using testing_support::HaveDoubleByteCodePage;

namespace {


TEST(DirectoryAndFilePart, Table)
{
    struct { const char *path, *dir, *file; } cases[] = {
        {"C:\\ZOV\\zov.exe", "C:\\ZOV", "zov.exe"},
        {"C:\\zov.exe", "C:", "zov.exe"},
        {"zov.exe", "", "zov.exe"},
        {"C:\\ZOV\\", "C:\\ZOV", ""},
        {"", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        char out[260];
        EXPECT_STREQ(DirectoryPart(out, c.path), c.dir);
        EXPECT_STREQ(FilePart(c.path), c.file);
    }
}

TEST(IsValidPath, Table)
{
    struct { const char *path; int valid; } cases[] = {
        {"C:\\ZOV", 1}, {"C:\\", 1}, {"c:\\a b\\.x", 1},
        {"C:ZOV", 0}, {"\\\\server\\share", 0}, {"C:\\Z;OV", 0}, {"C:\\a,b", 0},
        {"C:\\a*", 0}, {"C:\\a+b", 0}, {"C:\\a=b", 0}, {"C:\\a:b", 0}, {"C:\\a\"b", 0},
        {"C:\\a?", 0}, {"C:\\a/b", 0}, {"C:\\a<b", 0}, {"C:\\a>b", 0},
        {"C:", 0}, {"", 0}, {"1:\\x", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsValidPath(c.path), c.valid);
    }
}

TEST(JoinPath, Table)
{
    char out[260];
    EXPECT_STREQ(JoinPath(out, "C:\\", "ZOV", (char *)nullptr), "C:\\ZOV");
    EXPECT_STREQ(JoinPath(out, "C:\\", (char *)nullptr), "C:");
    EXPECT_STREQ(JoinPath(out, "C:\\ZOV\\", "", "IDB", (char *)nullptr), "C:\\ZOV\\IDB");
    EXPECT_STREQ(JoinPath(out, "", "a", "", "b\\", (char *)nullptr), "a\\b");
    EXPECT_STREQ(JoinPath(out, (char *)nullptr), "");
}

TEST(JoinPath, IntoANewBlockOfExactLength)
{
    uint16_t live = LiveBlockCount();
    char *p = JoinPath(nullptr, "C:\\ZOV", "IDB", "MAIN.IDX", (char *)nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "C:\\ZOV\\IDB\\MAIN.IDX");
    EXPECT_EQ(LiveBlockCount(), live + 1);
    FreeBlock(p);
}

// A result that would not fit is refused whole, never cut into another name.
TEST(JoinPath, TooLongIsRefused)
{
    char out[260 + 8];
    memset(out, '#', sizeof out);
    std::string a(200, 'a'), b(59, 'b');  // 200 + 1 + 59 = 260: one too many
    EXPECT_EQ(JoinPath(out, a.c_str(), b.c_str(), (char *)nullptr), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[260], '#');
    b.pop_back();                        // exactly 259 fits
    ASSERT_NE(JoinPath(out, a.c_str(), b.c_str(), (char *)nullptr), nullptr);
    EXPECT_EQ(strlen(out), 259u);
}

TEST(ShortNames, Table)
{
    struct { const char *path, *ext, *base; } cases[] = {
        {"A.TXT", "TXT", "A"},
        {"A.HTML", "", "A"},
        {"NODOT", "", "NODOT"},
        {"C:\\A.B\\C", "B\\C", "C"},
        {"C:\\DIR\\LONGFILENAME.EX", "EX", "LONGFILE"},
        {"x.", "", "x"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        char ext[8], base[16];
        ShortExtension(ext, c.path);
        EXPECT_STREQ(ext, c.ext);
        EXPECT_STREQ(ShortBaseName(base, c.path), c.base);
    }
}

TEST(FindOperations, Table)
{
    const char *t = "C:\\ZOV\\IDB\\MAIN.IDX";
    EXPECT_EQ(FindChar(t, '\\'), t + 2);
    EXPECT_EQ(FindLastChar(t, '\\'), t + 10);
    EXPECT_EQ(FindChar(t, 0), nullptr);
    EXPECT_EQ(FindLastChar(t, 0), nullptr);
    EXPECT_EQ(FindChar(nullptr, 'a'), nullptr);
    EXPECT_EQ(FindLastChar(t, '?'), nullptr);
    EXPECT_EQ(FindSubstring(t, "IDB"), t + 7);
    EXPECT_EQ(FindSubstring(t, "IDX"), t + 16);   // the last possible place
    EXPECT_EQ(FindSubstring(t, "idb"), nullptr);  // exact case
    EXPECT_EQ(FindSubstring("ab", "abc"), nullptr);
    EXPECT_EQ(FindSubstring(nullptr, "a"), nullptr);
    EXPECT_EQ(FindSubstring(t, nullptr), nullptr);
}

TEST(StripTrailingBackslash, OnlyOneBackslash)
{
    char a[] = "C:\\", b[] = "C:\\ZOV\\\\", c[] = "C:\\ZOV", d[] = "";
    StripTrailingBackslash(a);
    StripTrailingBackslash(b);
    StripTrailingBackslash(c);
    StripTrailingBackslash(d);
    StripTrailingBackslash(nullptr);
    EXPECT_STREQ(a, "C:");
    EXPECT_STREQ(b, "C:\\ZOV\\");
    EXPECT_STREQ(c, "C:\\ZOV");
}

TEST(CreateDirectoryChain, CreatesEveryLevel)
{
    TempDir dir;
    std::string deep = dir / "ZOV\\IDB\\SUB";
    EXPECT_EQ(CreateDirectoryChain((deep + "\\").c_str()), 1);
    EXPECT_TRUE(PathExists(deep.c_str()));
    EXPECT_EQ(CreateDirectoryChain(deep.c_str()), 0);  // it exists already
    EXPECT_TRUE(PathExists(deep.c_str()));
}

TEST(FileAndPathExists, FilesAndDirectories)
{
    TempDir dir;
    std::string f = dir / "f.txt";
    testing_support::WriteWholeFile(f, "x");
    EXPECT_EQ(FileExists(f.c_str()), 1);
    EXPECT_EQ(PathExists(f.c_str()), 1);
    EXPECT_EQ(PathExists(dir.path()), 1);
    EXPECT_EQ(FileExists((dir / "none").c_str()), 0);
    EXPECT_EQ(PathExists((dir / "none").c_str()), 0);
    std::string g = dir / "g.txt";
    EXPECT_EQ(MovePath(f.c_str(), g.c_str()), 1);
    EXPECT_EQ(FileExists(g.c_str()), 1);
    EXPECT_EQ(FileExists(f.c_str()), 0);
}

TEST(LinePaths, QuotedForProgramsShortForCommandCom)
{
    char out[300];
    EXPECT_EQ(QuotePath(out, sizeof out, "C:\\Program Files\\ZOV\\X.EXE"), 1);
    EXPECT_STREQ(out, "\"C:\\Program Files\\ZOV\\X.EXE\"");
    EXPECT_EQ(QuotePath(out, 6, "C:\\ab"), 0) << "the quotes must fit too";
    EXPECT_STREQ(out, "");

    // Without a blank the path stays as it is, tail and all.
    EXPECT_EQ(DosLinePath(out, sizeof out, "C:\\ZOV", "\\tod\\*.tod"), 1);
    EXPECT_STREQ(out, "C:\\ZOV\\tod\\*.tod");

    // With one, the short form of what is on the disk, then the tail.
    TempDir dir;
    std::string spaced = dir / "My Client";
    ASSERT_TRUE(CreateDirectoryA(spaced.c_str(), nullptr));
    testing_support::WriteWholeFile(spaced + "\\A.DLL", "x");
    ASSERT_EQ(DosLinePath(out, sizeof out, spaced.c_str(), "\\A.DLL"), 1);
    EXPECT_EQ(strchr(out, ' '), nullptr) << out;
    EXPECT_NE(out[0], '"');
    EXPECT_EQ(FileExists(out), 1) << out;
    ASSERT_EQ(DosLinePath(out, sizeof out, (spaced + "\\A.DLL").c_str(), nullptr), 1);
    EXPECT_EQ(strchr(out, ' '), nullptr) << out;
    EXPECT_EQ(FileExists(out), 1) << out;

    // Nothing on the disk has no short form: quoted whole.
    std::string absent = dir / "Not There";
    ASSERT_EQ(DosLinePath(out, sizeof out, absent.c_str(), "\\A.DLL"), 1);
    EXPECT_EQ(std::string(out), "\"" + absent + "\\A.DLL\"");
    EXPECT_EQ(DosLinePath(out, 8, absent.c_str(), nullptr), 0);
    EXPECT_STREQ(out, "");
}

TEST(IsDriveRoot, Table)
{
    EXPECT_EQ(IsDriveRoot("C:\\"), 1);
    EXPECT_EQ(IsDriveRoot("d:\\"), 1);
    EXPECT_EQ(IsDriveRoot("C:"), 0);
    EXPECT_EQ(IsDriveRoot("C:\\ZOV"), 0);
    EXPECT_EQ(IsDriveRoot("\\"), 0);
    EXPECT_EQ(IsDriveRoot(""), 0);
}

TEST(CurrentDirectory, ChangeAndRead)
{
    TempDir dir;
    char saved[260];
    GetCurrentDirectoryA(sizeof saved, saved);
    ASSERT_EQ(ChangeDirectory(dir.path()), 1);
    EXPECT_EQ(CurrentDriveLetter(), (char)toupper(dir.path()[0]));
    EXPECT_EQ(lstrcmpiA(DriveCurrentDirectory(0), dir.path()), 0);
    EXPECT_EQ(lstrcmpiA(DriveCurrentDirectory(dir.path()[0]), dir.path()), 0);
    EXPECT_EQ(ChangeDirectory(nullptr), 0);
    EXPECT_EQ(ChangeDrive('C'), 0);
    ChangeDirectory(saved);
}

TEST(WriteWithRetry, WritesEverythingWhenThereIsRoom)
{
    TempDir dir;
    std::string f = dir / "w.bin";
    HANDLE h = CreateFileA(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::string data(32768, 'z');
    EXPECT_EQ(WriteWithRetry(h, data.data(), (uint32_t)data.size()), 1);
    CloseHandle(h);
    EXPECT_EQ(testing_support::ReadWholeFile(f), data);
}

// The long name decides, as the deletion lists need it: the system's own
// search also matches short aliases ("*.ZOV" finds "x.zovx" through X~1.ZOV).
TEST(Paths, MatchesWildcardOnTheLongName)
{
    struct Row {
        const char *name, *pattern;
        int match;
    } rows[] = {
        {"x.zov", "*.ZOV", 1},      {"x.zovx", "*.ZOV", 0},     {"README", "*.*", 1},
        {"readme", "README.*", 1},  {"a.b.c", "*.c", 1},        {"abc", "a?c", 1},
        {"ac", "a?c", 0},           {"zov1.tmp", "zov*.tmp", 1}, {"zov.tmp.bak", "zov*.tmp", 0},
        {"anything", "*", 1},       {"", "*", 1},               {"x", "", 0},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(MatchesWildcard(row.name, row.pattern), row.match) << row.name << " ~ " << row.pattern;
    EXPECT_EQ(EqualNames("win.ini", "WIN.INI"), 1);
    EXPECT_EQ(EqualNames("win.ini", "WIN.IN"), 0);
    EXPECT_EQ(EqualNames("", ""), 1);
}

// ---- Double-byte code page ----------------------------------------------
// In code page 932, 0x83 0x5C is one character whose trail byte equals a
// backslash.

TEST(Dbcs, TrailByteIsNeverABackslash)
{
    if (!HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    const char *path = "C:\\\x83\x5C\\A\x83\x5C";
    char out[260];
    EXPECT_STREQ(FilePart(path), "A\x83\x5C");
    EXPECT_STREQ(DirectoryPart(out, path), "C:\\\x83\x5C");
    const char *t = "\x83\x5C" "x\\y";
    EXPECT_EQ(FindChar(t, '\\'), t + 3);
    EXPECT_EQ(FindLastChar("\x83\x5C", '\\'), nullptr);
    EXPECT_EQ(FindSubstring("\x83\x5C\x5C", "\x5C\x5C"), nullptr);

    char s[] = "C:\\\x83\x5C";  // ends in a trail byte, not a separator
    StripTrailingBackslash(s);
    EXPECT_STREQ(s, "C:\\\x83\x5C");

    EXPECT_STREQ(JoinPath(out, "C:\\\x83\x5C", "A", (char *)nullptr), "C:\\\x83\x5C\\A");
    EXPECT_EQ(IsValidPath("C:\\\x83\x5C"), 1);

    char base[16];
    // Eight bytes: a pair that would pass the eighth byte ends the name.
    EXPECT_STREQ(ShortBaseName(base, "ABCDEFG\x83\x5C.TXT"), "ABCDEFG");
    EXPECT_STREQ(ShortBaseName(base, "ABCDEF\x83\x5C.TXT"), "ABCDEF\x83\x5C");
    char ext[8];
    EXPECT_STREQ(ShortExtension(ext, "A.\x83\x5C"), "\x83\x5C");
}

TEST(Dbcs, WildcardsAndNamesTakeWholeCharacters)
{
    if (!HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    // "?" is one double-byte character; case is not folded inside one
    // (0x83 0x61 and 0x83 0x41 are different characters).
    EXPECT_EQ(MatchesWildcard("\x83\x5C.txt", "?.TXT"), 1);
    EXPECT_EQ(MatchesWildcard("\x83\x5C.txt", "??.TXT"), 0);
    EXPECT_EQ(MatchesWildcard("\x83\x61", "\x83\x41"), 0);
    EXPECT_EQ(EqualNames("\x83\x61.txt", "\x83\x61.TXT"), 1);
    EXPECT_EQ(EqualNames("\x83\x61", "\x83\x41"), 0);
}

TEST(Dbcs, DirectoryChainWithTrailBackslash)
{
    if (!HaveDoubleByteCodePage())
        GTEST_SKIP() << "needs code page 932";
    TempDir dir;
    std::string deep = dir / "\x83\x5C" "\\IDB";
    EXPECT_EQ(CreateDirectoryChain(deep.c_str()), 1);
    EXPECT_TRUE(PathExists(deep.c_str()));
    // The lead byte was not cut off into a directory of its own: the one
    // entry of the directory is the double-byte name.
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir / "*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string names;
    do {
        if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, ".."))
            names += std::string(fd.cFileName) + "|";
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    EXPECT_EQ(names, "\x83\x5C|");
}

}  // namespace
