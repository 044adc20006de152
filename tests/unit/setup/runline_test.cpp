// The client's entry in win.ini run=: added once, never twice, never cut.
#include "package/package.h"
#include "setup/setup.h"

#include <gtest/gtest.h>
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
        strcpy(client_dir, "C:\\Program Files\\ZOV");
        launch_client = 1;
    }
    void TearDown() override
    {
        WriteProfileStringA("Windows", "run", saved_run_ == "<none>" ? NULL : saved_run_.c_str());
        WriteProfileStringA("DIZO", "ClearRun", saved_clear_ == "<none>" ? NULL : saved_clear_.c_str());
        launch_client = 0;
        client_dir[0] = '\0';
    }
    std::string saved_run_, saved_clear_;
};

TEST_F(RunLine, AddsTheClientOnceAndMarksClearRun)
{
    struct Case {
        const char *before, *after, *clear_run;
    } cases[] = {
        {"", " C:\\Program Files\\ZOV\\zov.exe", "Yes"},
        {"a.exe", "a.exe C:\\Program Files\\ZOV\\zov.exe", "Yes"},
        // Already there, anywhere and in any case: untouched, no ClearRun.
        {"c:\\program files\\zov\\ZOV.EXE", "c:\\program files\\zov\\ZOV.EXE", "<none>"},
        {"a.exe C:\\Program Files\\ZOV\\zov.exe -x", "a.exe C:\\Program Files\\ZOV\\zov.exe -x", "<none>"},
        // A longer path that begins with the client's is also taken as it.
        {"C:\\Program Files\\ZOV\\zov.exe.bak", "C:\\Program Files\\ZOV\\zov.exe.bak", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        WriteProfileStringA("Windows", "run", c.before);
        WriteProfileStringA("DIZO", "ClearRun", NULL);
        AddClientToRunLine();
        EXPECT_EQ(Profile("Windows", "run"), c.after);
        EXPECT_EQ(Profile("DIZO", "ClearRun"), c.clear_run);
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
    // and the client's 29 characters still takes it.
    const size_t command = strlen(" C:\\Program Files\\ZOV\\zov.exe");
    std::string fits(499 - command, 'x');
    WriteProfileStringA("Windows", "run", fits.c_str());
    AddClientToRunLine();
    EXPECT_EQ(Profile("Windows", "run"), fits + " C:\\Program Files\\ZOV\\zov.exe");

    std::string full(499 - command + 1, 'y');
    WriteProfileStringA("Windows", "run", full.c_str());
    WriteProfileStringA("DIZO", "ClearRun", NULL);
    AddClientToRunLine();
    EXPECT_EQ(Profile("Windows", "run"), full);
    EXPECT_EQ(Profile("DIZO", "ClearRun"), "<none>");
}

}  // namespace
