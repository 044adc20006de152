// update.log: escaping, the collecting and flushing rules, crash mode.
// Flushing depends on state that lives once per process (the first flush
// replaces the file, later ones append), so those cases run in a fresh copy
// of this test program: the parent starts it with one scenario and checks
// the files it leaves.
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

namespace {

struct EscapeCase {
    std::string text;
    std::string logged;  // without the closing CR LF
};

TEST(EscapeLogLine, Table)
{
    const EscapeCase cases[] = {
        {"plain text", "plain text"},
        {"a\tb", "a\\009b"},
        {"line\r\n", "line\\r\\n"},
        {"C:\\ZOV\\zov.exe", "C:\\ZOV\\zov.exe"},  // a backslash is not doubled
        {"\xff", "\\255"},
        {"\xe9t\xe9", "\\233t\\233"},
        {"\x82\xa0", "\\130\\160"},                 // a double-byte character: two escapes
        {"\x7f~ ", "\\127~ "},
        {"\x01\x1f", "\\001\\031"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.text);
        char out[LOG_ESCAPED_BUF];
        size_t n = EscapeLogLine(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.logged + "\r\n");
    }
}

// A line whose escaped form would not fit is cut at a whole escape, and the
// buffer is never written past its end.
TEST(EscapeLogLine, LongLineIsCutAtAWholeEscape)
{
    std::string text(767, '\x01');
    char out[LOG_ESCAPED_BUF + 8];
    memset(out, '#', sizeof out);
    size_t n = EscapeLogLine(text.c_str(), out, LOG_ESCAPED_BUF);
    ASSERT_LE(n + 1, (size_t)LOG_ESCAPED_BUF);
    EXPECT_EQ((n - 2) % 4, 0u);
    EXPECT_EQ(std::string(out + n - 2, 2), "\r\n");
    for (size_t i = LOG_ESCAPED_BUF; i < sizeof out; i++)
        EXPECT_EQ(out[i], '#');
}

std::string Format(size_t size, const char *format, ...)
{
    char out[72];  // room for a canary past the largest size used
    memset(out, '#', sizeof out);
    va_list args;
    va_start(args, format);
    size_t n = FormatLogLine(out, size, format, args);
    va_end(args);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[size], '#') << "written past the buffer";
    return std::string(out, n);
}

// The formats the program logs with, and what wvsprintfA makes of them.
TEST(FormatLogLine, Table)
{
    EXPECT_EQ(Format(64, "Wrote GID %lu (size %u)", 4294967295ul, 65535u), "Wrote GID 4294967295 (size 65535)");
    EXPECT_EQ(Format(64, "Wrote GID %lu (size %u)", 0ul, 0u), "Wrote GID 0 (size 0)");
    EXPECT_EQ(Format(64, "%d|%d|%i", -5, 2147483647, (int)0x80000000), "-5|2147483647|-2147483648");
    EXPECT_EQ(Format(64, "build %0X, %X, %x", 0xCAu, 0u, 0xBEEFu), "build CA, 0, beef");
    EXPECT_EQ(Format(64, "[%04X] [%5u] [%-5u] [%05d]", 0xAu, 42u, 42u, -42), "[000A] [   42] [42   ] [-0042]");
    EXPECT_EQ(Format(64, "Drive %c: %s = %s", 'C', "a", (const char *)nullptr), "Drive C: a = (null)");
    EXPECT_EQ(Format(64, "[%-4s] [%4s] 100%%", "ab", "ab"), "[ab  ] [  ab] 100%");
    EXPECT_EQ(Format(64, "odd %q and a lone %"), "odd %q and a lone %");
    EXPECT_EQ(Format(8, "%s", "a long text"), "a long ");
    EXPECT_EQ(Format(8, "12345%u", 678u), "1234567");
}

TEST(FormatDecimal, Table)
{
    for (uint32_t v : {0u, 7u, 10u, 99u, 100u, 99999u, 100000u, 100005u, 1234567u, 1000000000u,
                       2654435761u, 4294967295u}) {
        char out[12];
        memset(out, '#', sizeof out);
        size_t n = FormatDecimal(out, v);
        EXPECT_EQ(std::string(out, n), std::to_string(v));
        EXPECT_EQ(out[n], '#') << "wrote past its digits";
    }
}

// ---- Scenarios run in a child process ----------------------------------

std::string RunScenario(const std::string &scenario, const std::string &dir)
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string cmd = std::string("\"") + self + "\" --gtest_filter=LogScenario.Run";
    SetEnvironmentVariableA("ZOV_LOG_SCENARIO", scenario.c_str());
    SetEnvironmentVariableA("ZOV_LOG_DIR", dir.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::string line = cmd;
    if (!CreateProcessA(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return "cannot start";
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    SetEnvironmentVariableA("ZOV_LOG_SCENARIO", nullptr);
    return code == 0 ? "" : "child failed";
}

std::string NumberedLine(int i)
{
    char buf[64];
    wsprintfA(buf, "line %05d of a long log", i);
    return buf;
}

// The long log's lines: mostly plain, some that need escaping, some cut.
// Each is logged with LogMessage("%s%c%s", a, c, b) and should read back
// as the expected text.
struct LongLine {
    std::string a;
    char c;
    std::string b;
    std::string expected;
};

LongLine LongLogLine(int i)
{
    std::string n = NumberedLine(i);
    switch (i % 701) {
    case 100:
        return {n + "\ttab", '\xe9', "\r\n", n + "\\009tab\\233\\r\\n"};
    case 200:  // a NUL from %c ends the line
        return {n, '\0', " never seen", n};
    case 300:  // cut at the formatted line's size, still plain
        return {n + std::string(800, 'x'), 'y', "z",
                (n + std::string(800, 'x')).substr(0, LOG_LINE_BUF - 1)};
    default:
        return {n, ' ', "of many", n + " of many"};
    }
}

// The child: does what the scenario names, then leaves.
TEST(LogScenario, Run)
{
    const char *scenario = getenv("ZOV_LOG_SCENARIO");
    if (!scenario)
        GTEST_SKIP() << "runs only as a child of the flush tests";
    std::string s = scenario;
    lstrcpyA(client_dir, getenv("ZOV_LOG_DIR"));
    if (s == "long") {
        // Every third line goes through LogPlainLine, which must add what
        // LogMessage would, whether or not the text is plain.
        for (int i = 0; i < 5000; i++) {
            LongLine line = LongLogLine(i);
            std::string whole = line.a + line.c + line.b;
            if (i % 3 == 1 && line.c != '\0') {
                LogPlainLine(whole.c_str(), whole.size());
            } else if (i % 3 == 2 && line.expected == whole) {
                // A plain line written straight into the log's text.
                char *space = PlainLineSpace();
                ASSERT_NE(space, nullptr);
                memcpy(space, whole.data(), whole.size());
                EndPlainLine(whole.size());
            } else
                LogMessage("%s%c%s", line.a.c_str(), line.c, line.b.c_str());
        }
    } else if (s == "error") {
        LogMessage("before the failure");
        setup_error = 5;
        LogMessage("Fatal error #%u", 5u);
    } else if (s == "nodir") {
        client_dir[0] = '\0';
        LogMessage("nobody reads this");
    } else if (s == "crash") {
        crash_mode = 1;
        LogMessage("Opt: Crash mode");
        // Every line is on the disk before LogMessage returns.
        EXPECT_EQ(ReadWholeFile(FixedDriveLogPath()), "Opt: Crash mode\r\n");
        LogMessage("second %d", 2);
        EXPECT_EQ(ReadWholeFile(FixedDriveLogPath()), "Opt: Crash mode\r\nsecond 2\r\n");
    }
    FlushLog();
}

TEST(LogFlush, LongLogIsOneFileWithEveryLineInOrderAndEscaped)
{
    TempDir dir;
    WriteWholeFile(dir / "update.log", "left by an earlier run\r\n");
    ASSERT_EQ(RunScenario("long", dir.path()), "");
    std::string expected;
    for (int i = 0; i < 5000; i++)
        expected += LongLogLine(i).expected + "\r\n";
    ASSERT_GT(expected.size(), 64000u * 2);
    std::string got = ReadWholeFile(dir / "update.log");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the log differs from the lines logged";
}

TEST(LogFlush, ErrorSendsTheLogToTheFixedDrive)
{
    TempDir dir;
    DeleteFileA("c:\\update.log");
    ASSERT_EQ(RunScenario("error", dir.path()), "");
    EXPECT_EQ(ReadWholeFile("c:\\update.log"), "before the failure\r\nFatal error #5\r\n");
    EXPECT_FALSE(PathExists((dir / "update.log").c_str()));
}

TEST(LogFlush, NoClientDirectoryMeansNoLog)
{
    TempDir dir;
    DeleteFileA("c:\\update.log");
    ASSERT_EQ(RunScenario("nodir", dir.path()), "");
    EXPECT_FALSE(PathExists("c:\\update.log"));
    EXPECT_FALSE(PathExists((dir / "update.log").c_str()));
}

TEST(LogFlush, CrashModeWritesThroughToTheFixedDrive)
{
    TempDir dir;
    WriteWholeFile("c:\\update.log", "stale");
    ASSERT_EQ(RunScenario("crash", dir.path()), "");
    EXPECT_EQ(ReadWholeFile("c:\\update.log"), "Opt: Crash mode\r\nsecond 2\r\n");
}

TEST(FixedDriveLogPath, FirstFixedDriveInLowerCase)
{
    EXPECT_STREQ(FixedDriveLogPath(), "c:\\update.log");
}

}  // namespace
