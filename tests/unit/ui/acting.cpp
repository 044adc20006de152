#include "acting.h"

namespace ui_testing {

namespace {

const DWORD kStepLimitMs = 10000;

struct Search {
    int control;
    const std::vector<HWND> *done;
    HWND found;
};

BOOL CALLBACK FindWindowWithControl(HWND window, LPARAM param)
{
    auto *s = (Search *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(window) || !GetDlgItem(window, s->control))
        return TRUE;
    for (HWND d : *s->done)
        if (d == window)
            return TRUE;
    s->found = window;
    return FALSE;
}

std::string TextOf(HWND window)
{
    char text[1024] = "";
    DWORD_PTR ignored;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, (LPARAM)text, SMTO_NORMAL, 2000, &ignored);
    text[sizeof text - 1] = '\0';
    return text;
}

BOOL CALLBACK CollectText(HWND child, LPARAM param)
{
    (*(std::map<int, std::string> *)param)[GetDlgCtrlID(child)] = TextOf(child);
    return TRUE;
}

}  // namespace

Actor::Actor(std::initializer_list<Step> steps, HWND watched) : steps_(steps), watched_(watched)
{
    thread_ = std::thread([this] { Run(); });
}

Actor::~Actor()
{
    if (thread_.joinable())
        thread_.join();
}

void Actor::Run()
{
    std::vector<HWND> done;
    for (const Step &step : steps_) {
        Seen seen;
        DWORD start = GetTickCount();
        Search search = {step.control, &done, nullptr};
        while (!search.found && GetTickCount() - start < kStepLimitMs) {
            EnumWindows(FindWindowWithControl, (LPARAM)&search);
            if (!search.found)
                Sleep(20);
        }
        if (!search.found) {
            seen_.push_back(seen);
            break;
        }
        HWND window = search.found;
        Sleep(50);   // let the dialog fill in its controls
        seen.found = true;
        seen.window = window;
        seen.caption = TextOf(window);
        seen.owner = GetWindow(window, GW_OWNER);
        seen.watched_visible = watched_ && IsWindowVisible(watched_);
        EnumChildWindows(window, CollectText, (LPARAM)&seen.texts);
        if (!step.type.empty() || step.edit) {
            DWORD_PTR ignored;
            SendMessageTimeoutA(GetDlgItem(window, step.edit), WM_SETTEXT, 0, (LPARAM)step.type.c_str(),
                                SMTO_NORMAL, 2000, &ignored);
        }
        if (step.press == PRESS_CLOSE)
            PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        else if (step.press != PRESS_NOTHING)
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(step.press, BN_CLICKED),
                         (LPARAM)GetDlgItem(window, step.press));
        seen_.push_back(seen);
        if (step.press != PRESS_NOTHING) {
            // Wait for a window that goes away to be gone; one that stays
            // (a progress dialog) is not matched again by the next step.
            DWORD pressed = GetTickCount();
            while (IsWindow(window) && IsWindowVisible(window) && GetTickCount() - pressed < 500)
                Sleep(10);
            done.push_back(window);
        }
    }
    InterlockedExchange(&done_, 1);
}

void Actor::PumpUntilDone()
{
    DWORD start = GetTickCount();
    while (!done_ && GetTickCount() - start < 2 * kStepLimitMs) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        Sleep(10);
    }
}

const std::vector<Seen> &Actor::Finish()
{
    if (thread_.joinable())
        thread_.join();
    return seen_;
}

}  // namespace ui_testing

// Every test of the user interface runs with the frame up, as the program
// does: it registers the gauge class and owns the dialogs.
#include "setup/setup.h"
#include "ui/ui.h"
#include <gtest/gtest.h>

namespace {

class FrameEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(CreateFrame("ZOV Update"), 1) << "setup error " << setup_error; }
    void TearDown() override { DestroyFrame(); }
};

const ::testing::Environment *const frame_environment =
    ::testing::AddGlobalTestEnvironment(new FrameEnvironment);

}  // namespace

