// Modal and modeless dialogs, the message pump and the dialog procedures,
// answered by a user thread.
#include "acting.h"
#include "locate/locate.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

using namespace ui_testing;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

namespace {

struct EndCase {
    UINT dialog;
    int head;       // the control that tells the dialog apart
    int press;      // a button, or PRESS_CLOSE
    int result;
};

TEST(ShowDialog, EndsWithTheCommandOrCancelForClose)
{
    const EndCase cases[] = {
        {IDD_WELCOME, IDC_HEAD_201, CMD_UPDATE, 401},
        {IDD_WELCOME, IDC_HEAD_201, CMD_REVIEW, 402},
        {IDD_WELCOME, IDC_HEAD_201, CMD_EXIT, 403},
        {IDD_WELCOME, IDC_HEAD_201, PRESS_CLOSE, 406},
        {IDD_CONFIRM_EXIT, IDC_HEAD_205, CMD_RESUME, 407},
        {IDD_USER_STOPPED, IDC_HEAD_212, PRESS_CLOSE, 406},
        {IDD_UPDATED, IDC_HEAD_213, CMD_OK, 408},
        {IDD_UPDATED, IDC_HEAD_213, PRESS_CLOSE, 406},    // has no button 406
        {IDD_RESTART_ADVISED, IDC_HEAD_218, CMD_CANCEL, 406},
        {IDD_NEXT_DISK, IDC_HEAD_219, CMD_DISK_OK, 412},
        {IDD_NEXT_DISK, IDC_HEAD_219, CMD_EXIT, 403},
        {IDD_PARTLY_INSTALLED, IDC_HEAD_222, PRESS_CLOSE, 406},
        {IDD_RESTART_REQUIRED, IDC_HEAD_233, CMD_OK, 408},
        {IDD_UPDATED_RELAUNCH, IDC_HEAD_234, CMD_OK, 408},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "dialog " << c.dialog << " press " << c.press);
        Actor user({{c.head, c.press}});
        EXPECT_EQ(ShowDialog(c.dialog, nullptr), c.result);
        const Seen &seen = user.Finish().at(0);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.owner, frame_window);
    }
}

TEST(ShowDialog, TemplatesNotInTheResourcesGiveMinusOne)
{
    for (UINT id : {IDD_MERGE_A_PROGRESS, IDD_MERGE_B_PROGRESS, IDD_FALLBACK, IDD_HARDWARE, IDD_SYSTEM_CHECK,
                    IDD_CHOOSE_ADDONS})
        EXPECT_EQ(ShowDialog(id, nullptr), -1) << id;
}

TEST(ShowDialog, TextGoesIntoTheDescriptionOnlyWhenGiven)
{
    Actor user({{IDC_HEAD_201, CMD_EXIT}, {IDC_HEAD_201, CMD_EXIT}});
    ShowDialog(IDD_WELCOME, "This update brings ZOV to version 2.5.");
    ShowDialog(IDD_WELCOME, nullptr);
    const std::vector<Seen> &seen = user.Finish();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].texts.at(IDC_TEXT), "This update brings ZOV to version 2.5.");
    EXPECT_EQ(seen[1].texts.at(IDC_TEXT), "");
}

TEST(ShowDialog, NextDiskPromptCarriesTheLabel)
{
    const char *default_prompt = "Please insert Disk 2 of the install and click OK to continue installation.";
    const struct {
        const char *label;
        const char *prompt;
    } cases[] = {
        {"Disk 2", default_prompt},
        {"Disk 3", "Please insert Disk 3 of the install and click OK to continue installation."},
        {"100%s", "Please insert 100%s of the install and click OK to continue installation."},
        {"", default_prompt},    // no label: the template's own text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CopyText(next_disk_label, sizeof next_disk_label, c.label);
        Actor user({{IDC_HEAD_219, CMD_DISK_OK}});
        EXPECT_EQ(ShowDialog(IDD_NEXT_DISK, nullptr), CMD_DISK_OK);
        const Seen &seen = user.Finish().at(0);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.texts.at(IDC_DISK_PROMPT), c.prompt);
    }
    next_disk_label[0] = '\0';
}

TEST(ShowDirectoryDialog, CopiesTheFieldBackOnlyOn408)
{
    const struct {
        UINT dialog;
        int head;
        int press;
        int result;
        bool copied;
    } cases[] = {
        {IDD_REVIEW, IDC_HEAD_208, CMD_OK, 408, true},
        {IDD_REVIEW, IDC_HEAD_208, CMD_RESTORE, 409, false},
        {IDD_REVIEW, IDC_HEAD_208, CMD_CANCEL, 406, false},
        {IDD_REVIEW, IDC_HEAD_208, PRESS_CLOSE, 406, false},
        {IDD_NOT_FOUND, IDC_HEAD_215, CMD_OK, 408, true},
        {IDD_NOT_FOUND, IDC_HEAD_215, CMD_CANCEL, 406, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "dialog " << c.dialog << " press " << c.press);
        char directory[PATH_BUF] = "C:\\ZOV";
        Actor user({{c.head, c.press, "D:\\Programs\\ZOV 2", IDC_DIRECTORY}});
        EXPECT_EQ(ShowDirectoryDialog(c.dialog, directory, "ZOV 2.0 for Windows 95"), c.result);
        const Seen &seen = user.Finish().at(0);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.texts.at(IDC_DIRECTORY), "C:\\ZOV");           // shown as given
        if (c.dialog == IDD_NOT_FOUND) {
            EXPECT_EQ(seen.texts.at(IDC_TEXT), "ZOV 2.0 for Windows 95");
        }
        EXPECT_STREQ(directory, c.copied ? "D:\\Programs\\ZOV 2" : "C:\\ZOV");
    }
}

TEST(ShowDirectoryDialog, AnEntryIsCutAt255Characters)
{
    char directory[PATH_BUF] = "C:\\ZOV";
    std::string typed = "C:\\" + std::string(300, 'a');
    Actor user({{IDC_HEAD_208, CMD_OK, typed, IDC_DIRECTORY}});
    EXPECT_EQ(ShowDirectoryDialog(IDD_REVIEW, directory, nullptr), CMD_OK);
    user.Finish();
    EXPECT_EQ(std::string(directory), typed.substr(0, 255));
}

// Closes whatever modeless dialogs a test left open.
void CloseAll(std::initializer_list<UINT> ids)
{
    for (UINT id : ids)
        CloseModelessDialog(id);
}

TEST(ModelessDialogs, FifthIsRefusedAndTheFreedSlotIsReused)
{
    ASSERT_TRUE(OpenModelessDialog(IDD_PROGRESS, ProgressDialogProc));
    ASSERT_TRUE(OpenModelessDialog(IDD_DB_PROGRESS, ProgressDialogProc));
    ASSERT_TRUE(OpenModelessDialog(IDD_INSTALL_PROGRESS, ProgressDialogProc));
    HWND search = OpenModelessDialog(IDD_SEARCH, SearchDialogProc);
    ASSERT_TRUE(search);
    EXPECT_EQ(GetWindow(search, GW_OWNER), frame_window);
    {
        Actor user({{BOX_TEXT, IDOK}});
        EXPECT_EQ(OpenModelessDialog(IDD_UPDATED, GenericDialogProc), nullptr);
        const Seen &box = user.Finish().at(0);
        ASSERT_TRUE(box.found);
        EXPECT_EQ(box.texts.at(BOX_TEXT), "Too many simultaneous dialogs");
    }
    EXPECT_EQ(CloseModelessDialog(IDD_DB_PROGRESS), 1);
    HWND again = OpenModelessDialog(IDD_UPDATED, GenericDialogProc);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(CloseModelessDialog(IDD_UPDATED), 1);
    EXPECT_FALSE(IsWindow(again));
    CloseAll({IDD_PROGRESS, IDD_INSTALL_PROGRESS, IDD_SEARCH});
}

TEST(ModelessDialogs, FailuresAreToldAndLeaveTheSlotFree)
{
    const struct {
        UINT id;
        DLGPROC procedure;
        const char *told;
    } cases[] = {
        {IDD_MERGE_A_PROGRESS, ProgressDialogProc, "Failed to create dialog 224"},
        {IDD_PROGRESS, nullptr, "Failed MPI for dialog 200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.told);
        Actor user({{BOX_TEXT, IDOK}});
        EXPECT_EQ(OpenModelessDialog(c.id, c.procedure), nullptr);
        const Seen &box = user.Finish().at(0);
        ASSERT_TRUE(box.found);
        EXPECT_EQ(box.texts.at(BOX_TEXT), c.told);
    }
    {
        Actor user({{BOX_TEXT, IDOK}});
        EXPECT_EQ(CloseModelessDialog(IDD_MERGE_A_PROGRESS), 0);
        EXPECT_EQ(user.Finish().at(0).texts.at(BOX_TEXT), "No such dialog open");
    }
    // All four slots are still free.
    for (UINT id : {IDD_PROGRESS, IDD_DB_PROGRESS, IDD_INSTALL_PROGRESS, IDD_SEARCH})
        EXPECT_TRUE(OpenModelessDialog(id, ProgressDialogProc)) << id;
    CloseAll({IDD_PROGRESS, IDD_DB_PROGRESS, IDD_INSTALL_PROGRESS, IDD_SEARCH});
}

TEST(ModelessDialogs, TheyTakeTheirOwnMessages)
{
    HWND progress = OpenModelessDialog(IDD_INSTALL_PROGRESS, ProgressDialogProc);
    ASSERT_TRUE(progress);
    MSG for_dialog = {GetDlgItem(progress, CMD_CANCEL), WM_NULL, 0, 0, 0, {0, 0}};
    MSG for_frame = {frame_window, WM_NULL, 0, 0, 0, {0, 0}};
    EXPECT_TRUE(IsModelessDialogMessage(&for_dialog));
    EXPECT_FALSE(IsModelessDialogMessage(&for_frame));
    CloseModelessDialog(IDD_INSTALL_PROGRESS);
    EXPECT_FALSE(IsModelessDialogMessage(&for_dialog));
}

// A window that counts the WM_APP messages dispatched to it.
int app_messages;
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_APP)
        app_messages++;
    return DefWindowProcA(window, message, wparam, lparam);
}

TEST(PumpMessages, QuitEndsThePumpWithoutBeingDispatched)
{
    WNDCLASSA counting = {};
    counting.lpfnWndProc = CountingProc;
    counting.hInstance = GetModuleHandleA(nullptr);
    counting.lpszClassName = "ZovUiTestCounter";
    RegisterClassA(&counting);
    HWND window = CreateWindowA("ZovUiTestCounter", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                counting.hInstance, nullptr);
    ASSERT_TRUE(window);
    PumpMessages();
    app_messages = 0;

    PostMessageA(window, WM_APP, 0, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
    PostMessageA(window, WM_APP, 0, 0);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(app_messages, 1);           // the pump stopped at the quit
    EXPECT_EQ(PumpMessages(), 1);         // the quit was taken from the queue
    EXPECT_EQ(app_messages, 2);
    EXPECT_EQ(PumpMessages(), 1);         // an empty queue
    DestroyWindow(window);
    UnregisterClassA("ZovUiTestCounter", counting.hInstance);
}

TEST(ProgressDialog, CancelAsksAndSetsTheFlagOnlyOnYes)
{
    HWND progress = OpenModelessDialog(IDD_INSTALL_PROGRESS, ProgressDialogProc);
    ASSERT_TRUE(progress);
    cancel_request = 0;
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        Actor user({{IDC_HEAD_220, CMD_CANCEL}, {BOX_TEXT, answer}});
        user.PumpUntilDone();
        const std::vector<Seen> &seen = user.Finish();
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_TRUE(seen[1].found);
        EXPECT_EQ(seen[1].texts.at(BOX_TEXT), "Are you sure you want to cancel the install?");
        EXPECT_EQ(cancel_request, answer == IDYES ? 1u : 0u);
        EXPECT_TRUE(IsWindowVisible(progress));      // the dialog stays; the loop decides
    }
    cancel_request = 0;
    CloseModelessDialog(IDD_INSTALL_PROGRESS);
}

TEST(SearchDialog, ExitAsksWithTheSearchHidden)
{
    HWND search = OpenModelessDialog(IDD_SEARCH, SearchDialogProc);
    ASSERT_TRUE(search);
    quit_flag = 0;
    search_abort = 0;
    {
        Actor user({{IDC_HEAD_202, CMD_EXIT}, {IDC_HEAD_205, CMD_RESUME}}, search);
        user.PumpUntilDone();
        const std::vector<Seen> &seen = user.Finish();
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_TRUE(seen[1].found);
        EXPECT_FALSE(seen[1].watched_visible);
        PumpMessages();
        EXPECT_TRUE(IsWindowVisible(search));
        EXPECT_EQ(quit_flag, 0u);
        EXPECT_EQ(search_abort, 0u);
    }
    {
        Actor user({{IDC_HEAD_202, CMD_EXIT}, {IDC_HEAD_205, CMD_EXIT}}, search);
        user.PumpUntilDone();
        ASSERT_EQ(user.Finish().size(), 2u);
        PumpMessages();
        EXPECT_FALSE(IsWindowVisible(search));
        EXPECT_EQ(quit_flag, 1u);
        EXPECT_EQ(search_abort, 1u);
    }
    quit_flag = 0;
    search_abort = 0;
    CloseModelessDialog(IDD_SEARCH);
}

TEST(ConfirmExit, ResumeShowsTheWindowAgainExitLeavesItHidden)
{
    TempDir dir;
    CopyText(client_dir, sizeof client_dir, dir.path());
    FlushLog();                                   // earlier lines go elsewhere
    DeleteFileA((dir / "update.log").c_str());

    HWND window = OpenModelessDialog(IDD_DB_PROGRESS, ProgressDialogProc);
    ASSERT_TRUE(window);
    quit_flag = 0;
    {
        Actor user({{IDC_HEAD_205, CMD_RESUME}}, window);
        EXPECT_EQ(ConfirmExit(window), 0);
        EXPECT_FALSE(user.Finish().at(0).watched_visible);
        EXPECT_TRUE(IsWindowVisible(window));
        EXPECT_EQ(quit_flag, 0u);
    }
    {
        Actor user({{IDC_HEAD_205, PRESS_CLOSE}}, window);
        EXPECT_EQ(ConfirmExit(window), 0);
        user.Finish();
        EXPECT_TRUE(IsWindowVisible(window));
    }
    {
        Actor user({{IDC_HEAD_205, CMD_EXIT}}, window);
        EXPECT_EQ(ConfirmExit(window), 1);
        user.Finish();
        EXPECT_FALSE(IsWindowVisible(window));
        EXPECT_EQ(quit_flag, 1u);
    }
    {
        Actor user({{IDC_HEAD_205, CMD_EXIT}});
        EXPECT_EQ(ConfirmExit(nullptr), 1);       // no window to hide
        EXPECT_TRUE(user.Finish().at(0).found);
    }
    FlushLog();
    EXPECT_EQ(ReadWholeFile(dir / "update.log"), "User exit\r\nUser exit\r\n");
    quit_flag = 0;
    client_dir[0] = '\0';
    CloseModelessDialog(IDD_DB_PROGRESS);
}

}  // namespace
