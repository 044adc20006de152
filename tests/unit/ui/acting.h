#pragma once
// Acting as the user inside a test program: a second thread waits for the
// dialogs and message boxes that the code under test shows on the main
// thread, writes down what they show, and presses their buttons, as a
// person would (WM_COMMAND of the button, or the system-menu Close).
#include <windows.h>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ui_testing {

enum { PRESS_NOTHING = 0, PRESS_CLOSE = -1 };
// The text control of a message box.
enum { BOX_TEXT = 0xFFFF };

struct Step {
    Step(int control, int press = PRESS_NOTHING, std::string type = "", int edit = 0)
        : control(control), press(press), type(std::move(type)), edit(edit) {}
    int control;                  // the window must have this control
    int press;                    // a button id, PRESS_CLOSE or nothing
    std::string type;             // text put into `edit` before the press
    int edit;
};

struct Seen {
    bool found = false;
    HWND window = nullptr;
    std::string caption;
    std::map<int, std::string> texts;   // by control id (the last of equal ids)
    HWND owner = nullptr;
    bool watched_visible = false;       // the watched window, when it came
};

class Actor {
public:
    // Starts acting at once; `watched` (may be null) is a window whose
    // visibility is noted at each step.
    explicit Actor(std::initializer_list<Step> steps, HWND watched = nullptr);
    Actor(const Actor &) = delete;
    Actor &operator=(const Actor &) = delete;
    ~Actor();
    // For code that does not block in a dialog of its own: pumps the main
    // thread's messages until every step is done (or 20 seconds passed).
    void PumpUntilDone();
    // Waits for the thread; what each step saw.
    const std::vector<Seen> &Finish();

private:
    void Run();
    std::vector<Step> steps_;
    HWND watched_;
    std::vector<Seen> seen_;
    volatile LONG done_ = 0;
    std::thread thread_;
};

}  // namespace ui_testing
