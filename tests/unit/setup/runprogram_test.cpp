// Outside programs: the command line "\"path\" arguments" must fit 256
// bytes; one byte more and the program is not started at all.
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

std::string OwnPath()
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, sizeof path);
    return path;
}

// Arguments that make "\"path\" arguments" exactly `length` characters
// long and make this test program start and end at once.
std::string ArgumentsFor(const std::string &path, size_t length)
{
    std::string args = "--gtest_filter=None.None --x=";
    size_t used = 1 + path.size() + 1 + 1 + args.size();
    EXPECT_LE(used, length);
    return args + std::string(length - used, 'a');
}

TEST(RunProgram, CommandLineUpTo255CharactersStarts)
{
    std::string path = OwnPath();
    ASSERT_LT(path.size(), 200u);
    struct Case {
        size_t length;
        bool starts;
    } cases[] = {{200, true}, {255, true}, {256, false}, {400, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        HANDLE process = RunProgram(path.c_str(), ArgumentsFor(path, c.length).c_str(),
                                    SW_HIDE);
        EXPECT_EQ(process != NULL, c.starts);
        if (process) {
            EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
            CloseHandle(process);
        }
    }
}

TEST(RunProgram, AMissingProgramIsNotStarted)
{
    EXPECT_EQ(RunProgram("C:\\NOWHERE\\NOTHING.EXE", "", SW_HIDE), (HANDLE)NULL);
    EXPECT_EQ(RunAndWait("C:\\NOWHERE\\NOTHING.EXE", "-x"), 0);
}

TEST(RunAndWait, WaitsForTheProgramsEnd)
{
    std::string path = OwnPath();
    windows_ending = 0;
    EXPECT_EQ(RunAndWait(path.c_str(), "--gtest_filter=None.None"), 1);
}

}  // namespace
