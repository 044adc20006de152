// The command line: a table of lines and the settings each must leave.
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

void ClearSettings()
{
    crash_mode = quiet_finish = skip_modem = continuation = system_check = 0;
    offset_given = given_offset = write_version_inf = explicit_package = 0;
    restart_needed = 0;
    continuation_dir[0] = package_path[0] = '\0';
}

struct Expect {
    const char *line;
    uint32_t crash, quiet, modem, cont, system, restart, version;
    const char *dir;        // continuation_dir
    uint32_t tgiven, toffset, xgiven;
    const char *package;    // package_path
};

const Expect kCases[] = {
    // line                            C  D  M  P  S  R  V  -P dir           -T     -X
    {"-C",                             1, 0, 0, 0, 0, 0, 0, "",              0, 0,   0, ""},
    {"/s",                             0, 0, 0, 0, 1, 0, 0, "",              0, 0,   0, ""},
    {"-S",                             0, 0, 0, 0, 1, 0, 0, "",              0, 0,   0, ""},
    {"-d -m -r -v",                    0, 1, 1, 0, 0, 1, 1, "",              0, 0,   0, ""},
    {"-X C:\\A\\PKG.BIN",              0, 0, 0, 0, 0, 0, 0, "",              0, 0,   1, "C:\\A\\PKG.BIN"},
    {"-XC:\\A\\PKG.BIN",               0, 0, 0, 0, 0, 0, 0, "",              0, 0,   1, "C:\\A\\PKG.BIN"},
    {"-T 1234 -X a.exe",               0, 0, 0, 0, 0, 0, 0, "",              1, 1234, 1, "a.exe"},
    {"-T1234",                         0, 0, 0, 0, 0, 0, 0, "",              1, 1234, 0, ""},
    {"-T 12ab",                        0, 0, 0, 0, 0, 0, 0, "",              1, 12,  0, ""},
    {"-T",                             0, 0, 0, 0, 0, 0, 0, "",              1, 0,   0, ""},
    {"-X",                             0, 0, 0, 0, 0, 0, 0, "",              0, 0,   1, ""},
    {"-P C:\\Program Files\\ZOV -S",   0, 0, 0, 1, 0, 0, 0, "C:\\Program Files\\ZOV -S", 0, 0, 0, ""},
    {"-R -P C:\\ZOV",                  0, 0, 0, 1, 0, 1, 0, "C:\\ZOV",       0, 0,   0, ""},
    {"-Sxyz -D",                       0, 1, 0, 0, 1, 0, 0, "",              0, 0,   0, ""},
    {"-Q -",                           0, 0, 0, 0, 0, 0, 0, "",              0, 0,   0, ""},
    {"setup.exe -C",                   1, 0, 0, 0, 0, 0, 0, "",              0, 0,   0, ""},
    {"   -C   ",                       1, 0, 0, 0, 0, 0, 0, "",              0, 0,   0, ""},
    // The relaunch line: -T and -X first, then the first instance's options.
    {"C:\\TEMP\\setupthp.exe -T 400 -X D:\\UPDATE.EXE -S", 0, 0, 0, 0, 1, 0, 0, "", 1, 400, 1, "D:\\UPDATE.EXE"},
    {"-T 400 -X \"E:\\ZOV 2.1\\UPDATE.EXE\" -S", 0, 0, 0, 0, 1, 0, 0, "", 1, 400, 1, "E:\\ZOV 2.1\\UPDATE.EXE"},
    // A quoted path: blanks kept, the quote passed over, glued or not.
    {"-X\"C:\\My Downloads\\UPDATE.EXE\" -C", 1, 0, 0, 0, 0, 0, 0, "",   0, 0,   1, "C:\\My Downloads\\UPDATE.EXE"},
    {"-X \"\" -C",                      1, 0, 0, 0, 0, 0, 0, "",              0, 0,   1, ""},
    {"-X \"C:\\A B -C",                0, 0, 0, 0, 0, 0, 0, "",              0, 0,   1, "C:\\A B -C"},
    // Unquoted, a path still ends at the first blank, as it always did.
    {"-X C:\\My Downloads\\UPDATE.EXE -C", 1, 0, 0, 0, 0, 0, 0, "",        0, 0,   1, "C:\\My"},
};

TEST(ParseCommandLine, OptionTable)
{
    for (const Expect &e : kCases) {
        SCOPED_TRACE(e.line);
        ClearSettings();
        ParseCommandLine(e.line);
        EXPECT_EQ(crash_mode, e.crash);
        EXPECT_EQ(quiet_finish, e.quiet);
        EXPECT_EQ(skip_modem, e.modem);
        EXPECT_EQ(continuation, e.cont);
        EXPECT_EQ(system_check, e.system);
        EXPECT_EQ(restart_needed, e.restart);
        EXPECT_EQ(write_version_inf, e.version);
        EXPECT_STREQ(continuation_dir, e.dir);
        EXPECT_EQ(offset_given, e.tgiven);
        EXPECT_EQ(given_offset, e.toffset);
        EXPECT_EQ(explicit_package, e.xgiven);
        EXPECT_STREQ(package_path, e.package);
    }
}

TEST(ParseCommandLine, EmptyLineChangesNothing)
{
    ClearSettings();
    quiet_finish = system_check = 1;
    ParseCommandLine("");
    ParseCommandLine(nullptr);
    EXPECT_EQ(quiet_finish, 1u);
    EXPECT_EQ(system_check, 1u);
}

TEST(ParseCommandLine, ClearsTheFourHeaderSettingsFirst)
{
    ClearSettings();
    quiet_finish = system_check = write_version_inf = continuation = 1;
    crash_mode = 1;  // not among the four
    ParseCommandLine("-M");
    EXPECT_EQ(quiet_finish, 0u);
    EXPECT_EQ(system_check, 0u);
    EXPECT_EQ(write_version_inf, 0u);
    EXPECT_EQ(continuation, 0u);
    EXPECT_EQ(crash_mode, 1u);
}

// Arguments longer than their buffers are cut at the buffer, and nothing
// beyond the buffer is touched.
TEST(ParseCommandLine, LongArgumentsStayInsideTheirBuffers)
{
    ClearSettings();
    std::string longpath(1000, 'p');
    std::string longnum(50, '7');
    std::string line = "-X " + longpath + " -T " + longnum + " -P " + std::string(1000, 'd');
    ParseCommandLine(line.c_str());
    EXPECT_EQ(strlen(package_path), sizeof package_path - 1);
    EXPECT_EQ(strlen(continuation_dir), sizeof continuation_dir - 1);
    EXPECT_EQ(offset_given, 1u);
    EXPECT_EQ(continuation, 1u);
}

}  // namespace
