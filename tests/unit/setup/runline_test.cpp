// The client's entry in win.ini run=: added once, never twice, never cut.
#include "package/package.h"
#include "setup/setup.h"

#include "testing.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>
#include <string>

namespace {

std::string Profile(const char *section, const char *key)
{
    char value[1024];
    GetProfileStringA(section, key, "<none>", value, sizeof value);
    return value;
}

// Puts run= and ClearRun back as they were, whatever the test did.
class RunLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_run_ = Profile("Windows", "run");
        saved_clear_ = Profile("DIZO", "ClearRun");
        WriteProfileStringA("DIZO", "ClearRun", NULL);
        // run= separates programs by blanks: a client in a directory with
        // blanks goes in by its short path, as the system gives it.
        std::string spaced = dir_ / "Program Files";
        CreateDirectoryA(spaced.c_str(), nullptr);
        strcpy(client_dir, spaced.c_str());
        char brief[MAX_PATH];
        DWORD n = GetShortPathNameA(client_dir, brief, sizeof brief);
        ASSERT_TRUE(n > 0 && n < sizeof brief);
        ASSERT_EQ(strchr(brief, ' '), nullptr) << brief;
        client_ = std::string(brief) + "\\zov.exe";
        launch_client = 1;
    }
    void TearDown() override
    {
        WriteProfileStringA("Windows", "run", saved_run_ == "<none>" ? NULL : saved_run_.c_str());
        WriteProfileStringA("DIZO", "ClearRun", saved_clear_ == "<none>" ? NULL : saved_clear_.c_str());
        launch_client = 0;
        client_dir[0] = '\0';
    }
    testing_support::TempDir dir_;
    std::string saved_run_, saved_clear_;
    std::string client_;   // what goes into run=
};

TEST_F(RunLine, AddsTheClientOnceAndMarksClearRun)
{
    const std::string c = client_;
    std::string upper = c;
    for (char &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    struct Case {
        std::string before, after, clear_run;
    } cases[] = {
        {"", " " + c, "Yes"},
        {"a.exe", "a.exe " + c, "Yes"},
        // Already there, anywhere and in any case: untouched, no ClearRun.
        {upper, upper, "<none>"},
        {"a.exe " + c + " -x", "a.exe " + c + " -x", "<none>"},
        // A longer path that begins with the client's is also taken as it.
        {c + ".bak", c + ".bak", "<none>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.before);
        WriteProfileStringA("Windows", "run", k.before.c_str());
        WriteProfileStringA("DIZO", "ClearRun", NULL);
        AddClientToRunLine();
        EXPECT_EQ(Profile("Windows", "run"), k.after);
        EXPECT_EQ(Profile("DIZO", "ClearRun"), k.clear_run);
    }
}

TEST_F(RunLine, NothingWithoutLaunchClient)
{
    WriteProfileStringA("Windows", "run", "a.exe");
    launch_client = 0;
    AddClientToRunLine();
    EXPECT_EQ(Profile("Windows", "run"), "a.exe");
    EXPECT_EQ(Profile("DIZO", "ClearRun"), "<none>");
}

TEST_F(RunLine, AFullLineIsLeftAsItIs)
{
    // 499 bytes fill the value; one that leaves exactly room for the blank
    // and the client still takes it.
    const size_t command = 1 + client_.size();
    std::string fits(499 - command, 'x');
    WriteProfileStringA("Windows", "run", fits.c_str());
    AddClientToRunLine();
    EXPECT_EQ(Profile("Windows", "run"), fits + " " + client_);

    std::string full(499 - command + 1, 'y');
    WriteProfileStringA("Windows", "run", full.c_str());
    WriteProfileStringA("DIZO", "ClearRun", NULL);
    AddClientToRunLine();
    EXPECT_EQ(Profile("Windows", "run"), full);
    EXPECT_EQ(Profile("DIZO", "ClearRun"), "<none>");
}

}  // namespace
