// The Program Manager item over DDE, against pmserver.exe, our own
// Program Manager (peers/progman), started as a separate process per case.
// The server writes down what it received; the update log says what the
// program made of the answers.
#include "integration/integration.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::Listing;
using testing_support::Lines;
using testing_support::TakeLog;

namespace {

std::string BuildDir()
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path = self;
    path = path.substr(0, path.rfind('\\'));   // BUILD\unit
    return path.substr(0, path.rfind('\\'));   // BUILD
}


bool Contains(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// Our Program Manager, running for the length of one case.
class Server {
public:
    Server(const TempDir &dir, const std::string &name, const std::string &options)
        : record_(dir / (name + ".txt"))
    {
        DeleteFileA(record_.c_str());
        std::string command = "\"" + BuildDir() + "\\win32\\pmserver.exe\" \"" + record_ + "\" " + options;
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &process_);
        for (int i = 0; started_ && i < 200 && window_ == nullptr; i++) {
            for (const std::string &l : Lines(ReadWholeFile(record_)))
                if (l.rfind("READY hwnd=", 0) == 0)
                    window_ = (HWND)(ULONG_PTR)strtoul(l.c_str() + 11, nullptr, 10);
            if (!window_)
                Sleep(50);
        }
    }
    ~Server() { Stop(); }
    void Kill()
    {
        if (started_)
            TerminateProcess(process_.hProcess, 1);
        Stop();
    }
    bool ready() const { return window_ != nullptr; }
    // Ends the server and returns every line it recorded after READY.
    std::vector<std::string> Stop()
    {
        if (started_) {
            if (window_)
                PostMessageA(window_, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0)
                TerminateProcess(process_.hProcess, 1);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
            started_ = false;
        }
        std::vector<std::string> lines = Lines(ReadWholeFile(record_));
        if (!lines.empty() && lines[0].rfind("READY", 0) == 0)
            lines.erase(lines.begin());
        return lines;
    }

private:
    std::string record_;
    PROCESS_INFORMATION process_ = {};
    bool started_ = false;
    HWND window_ = nullptr;
};


class ProgmanItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterDdeClientClass();
        TakeLog(dir);
    }
    void TearDown() override { UnregisterDdeClientClass(); }
    TempDir dir;
};

std::vector<std::string> Executes(const std::vector<std::string> &record)
{
    std::vector<std::string> out;
    for (const std::string &l : record)
        if (l.rfind("EXECUTE ", 0) == 0)
            out.push_back(l.substr(8));
    return out;
}

struct ItemCase {
    const char *name;
    const char *server_options;
    const char *title;
    int result;
    std::vector<std::string> log;
};

// The three commands always go out, in order, with the texts as given (no
// quoting of commas or parentheses), while Program Manager is disabled; a
// refused one is logged and makes the result 0 without stopping the rest.
TEST_F(ProgmanItem, CommandsAndAnswers)
{
    const ItemCase cases[] = {
        {"all accepted", "", "ZOV Online", 1, {}},
        {"comma and parenthesis", "", "ZOV, Online (new)", 1, {}},
        {"group refused", "refuse=CreateGroup", "ZOV Online", 0, {"CreateGroup failed"}},
        {"item refused", "refuse=AddItem", "ZOV Online", 0, {"AddItem failed"}},
        {"show refused", "refuse=ShowGroup", "ZOV Online", 0, {"ShowGroup failed"}},
        {"all refused", "refuse=( refuse=)", "ZOV Online", 0,
         {"CreateGroup failed", "AddItem failed", "ShowGroup failed"}},
    };
    for (const ItemCase &c : cases) {
        SCOPED_TRACE(c.name);
        Server server(dir, "pm", c.server_options);
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(AddProgmanItem("ZOV", c.title, "C:\\Program Files\\ZOV\\zov.exe", 0), c.result);
        std::vector<std::string> record = server.Stop();
        EXPECT_EQ(Executes(record), (std::vector<std::string>{
            "[CreateGroup(ZOV)] enabled=0 iconic=0",
            std::string("[AddItem(C:\\Program Files\\ZOV\\zov.exe,") + c.title + ")] enabled=0 iconic=0",
            "[ShowGroup(ZOV,7)] enabled=0 iconic=0",
        }));
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.front(), "INITIATE PROGMAN PROGMAN");
        EXPECT_EQ(record.back(), "ENABLE 1");
        EXPECT_TRUE(Contains(record, "ENABLE 0"));
        EXPECT_EQ(TakeLog(dir), c.log);
    }
}

TEST_F(ProgmanItem, MinimisedProgramManagerIsRestoredFirst)
{
    Server server(dir, "pm", "minimized");
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(AddProgmanItem("ZOV", "ZOV", "C:\\ZOV\\zov.exe", 0), 1);
    std::vector<std::string> record = server.Stop();
    EXPECT_EQ(Executes(record).size(), 3u);
    for (const std::string &e : Executes(record))
        EXPECT_NE(e.find("enabled=0 iconic=0"), std::string::npos) << e;
    EXPECT_EQ(record.back(), "ENABLE 1");
}

TEST_F(ProgmanItem, ServerWithoutProgramManagerWindow)
{
    Server server(dir, "pm", "class=NotProgman");
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(AddProgmanItem("ZOV", "ZOV", "C:\\ZOV\\zov.exe", 0), 0);
    std::vector<std::string> record = server.Stop();
    EXPECT_TRUE(Executes(record).empty());
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[0], "INITIATE PROGMAN PROGMAN");
    EXPECT_EQ(record[1].rfind("TERMINATE", 0), 0u);
    EXPECT_EQ(TakeLog(dir), std::vector<std::string>{"Couldn't find PM window"});
}

// The first server to answer is the partner; the other is told to
// terminate at once and never sees a command. (Which one answers first is
// the window manager's order; the one that is not the partner may be the
// one whose window is Program Manager's.)
TEST_F(ProgmanItem, SecondServerIsToldToTerminate)
{
    Server first(dir, "first", "");
    Server second(dir, "second", "class=SecondServer");
    ASSERT_TRUE(first.ready() && second.ready());
    EXPECT_EQ(AddProgmanItem("ZOV", "ZOV", "C:\\ZOV\\zov.exe", 0), 1);
    std::vector<std::string> a = first.Stop(), b = second.Stop();
    const std::vector<std::string> &partner = Executes(a).empty() ? b : a;
    const std::vector<std::string> &other = Executes(a).empty() ? a : b;
    EXPECT_EQ(Executes(partner).size(), 3u);
    EXPECT_TRUE(Executes(other).empty());
    ASSERT_GE(other.size(), 2u);
    EXPECT_EQ(other[0], "INITIATE PROGMAN PROGMAN");
    EXPECT_EQ(other[1].rfind("TERMINATE", 0), 0u);
    EXPECT_TRUE(TakeLog(dir).empty());
}

// A program whose window does not answer messages (hung) does not hold up
// the item: the initiate passes it over and the live server gets the work.
TEST_F(ProgmanItem, HungWindowIsPassedOver)
{
    // Were it waited for, this case would not end before the test
    // program's time limit.
    Server hung(dir, "hung", "class=HungWindow hang=900");
    Server server(dir, "pm", "");
    ASSERT_TRUE(hung.ready() && server.ready());
    EXPECT_EQ(AddProgmanItem("ZOV", "ZOV", "C:\\ZOV\\zov.exe", 0), 1);
    EXPECT_EQ(Executes(server.Stop()).size(), 3u);
    hung.Kill();
}

// A server that ends in the middle of a command never answers it: the
// program must not wait for it for ever.
TEST_F(ProgmanItem, ServerGoneDuringCommand)
{
    Server server(dir, "pm", "vanish=AddItem");
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(AddProgmanItem("ZOV", "ZOV", "C:\\ZOV\\zov.exe", 0), 0);
    std::vector<std::string> record = server.Stop();
    EXPECT_EQ(Executes(record).size(), 2u);
    std::vector<std::string> log = TakeLog(dir);
    EXPECT_TRUE(Contains(log, "AddItem failed"));
    EXPECT_TRUE(Contains(log, "ShowGroup failed"));
}

// A command is at most 259 characters. One that would be longer is not cut
// into a different command: nothing is sent at all.
TEST_F(ProgmanItem, CommandLengthLimit)
{
    struct LengthCase {
        const char *name;
        std::string group, title, path;
        bool sent;
    };
    // "[AddItem(" + path + "," + title + ")]" is 12 characters around them.
    const LengthCase cases[] = {
        {"AddItem of exactly 259", "ZOV", std::string(100, 't'), "C:\\" + std::string(144, 'p'), true},
        {"AddItem of 260", "ZOV", std::string(101, 't'), "C:\\" + std::string(144, 'p'), false},
        {"group too long", std::string(250, 'g'), "ZOV", "C:\\ZOV\\zov.exe", false},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        Server server(dir, "pm", "");
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(AddProgmanItem(c.group.c_str(), c.title.c_str(), c.path.c_str(), 0), c.sent ? 1 : 0);
        std::vector<std::string> record = server.Stop();
        if (c.sent) {
            ASSERT_EQ(Executes(record).size(), 3u);
            EXPECT_EQ(Executes(record)[1], "[AddItem(" + c.path + "," + c.title + ")] enabled=0 iconic=0");
            EXPECT_TRUE(TakeLog(dir).empty());
        } else {
            EXPECT_TRUE(record.empty());
            EXPECT_EQ(TakeLog(dir),
                      std::vector<std::string>{"Program Manager command too long, item not added"});
        }
    }
}

}  // namespace
