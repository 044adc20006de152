// useract: plays the user of a Win32 program from outside, in the same Wine
// prefix. It follows a script of steps; each step waits (with a time limit)
// for a visible top-level dialog or message box that carries given control
// ids, caption or text, writes down everything the window shows, and then
// may fill in an edit field and press a button or close the window.
//
//   useract SCRIPT OUTPUT
//
// SCRIPT has one step per line; blank lines and lines starting with # are
// skipped. A step is a verb and key=value pairs (values may be written in
// double quotes, with \" and \\ inside):
//
//   expect ids=1201,401 caption="Welcome" text="ZOV" timeout=30
//          edit=501 value="C:\\ZOV" press=408 keep
//   absent ids=65535 timeout=5
//
// expect: waits for a window that has every listed control id, the exact
//   caption and a control whose text contains `text`; records it; sets the
//   edit control's text; presses the button (WM_COMMAND with BN_CLICKED, as a
//   click does) or, with `close`, sends the system-menu Close. After a press
//   it waits (up to the time limit) for the window to go away, unless the
//   step says `keep` (a button that leaves its window open). A window that
//   an earlier step pressed is not matched again while it is going away.
// absent: succeeds when no such window shows within the time limit.
//
// OUTPUT gets one JSON line per step, written as soon as the step ends:
//   {"step":1,"verb":"expect","ok":true,"ms":812,"caption":"Welcome",
//    "class":"#32770","controls":[{"id":503,"class":"Static","text":"..."},
//    {"id":502,"class":"_ZOVSETUP_Gauge","text":"","gauge":[250,1000]}],
//    "pressed":401,"closed":true}
// A press waits (within the time limit) until the window and the button are
// there, shown and enabled, as a person's click would need; otherwise the
// step fails with "refused" saying why. A step that fails (nothing came,
// something came that should not, or the click was refused) gets
// "ok":false and, for a missed expect, the visible top-level windows of the
// moment under "windows"; the script then stops. The exit code is 0 when
// every step succeeded, 1 when one failed, 2 for a bad script.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

struct Step {
    int line = 0;
    std::string verb;
    std::vector<int> ids;
    std::string caption;
    bool has_caption = false;
    std::string text;
    int timeout_ms = 60000;
    int press = 0;
    bool close = false;
    bool keep = false;
    int edit = 0;
    std::string value;
};

struct Control {
    int id;
    std::string klass;
    std::string text;
    bool gauge;
    DWORD position, range;
};

std::vector<HWND> pressed_windows;

// ---- the script -------------------------------------------------------------
bool ParseStep(const std::string &line, int number, Step *step, std::string *error)
{
    size_t i = 0;
    auto skip_blanks = [&] { while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++; };
    auto word = [&] {
        std::string w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '=') w += line[i++];
        return w;
    };
    step->line = number;
    skip_blanks();
    step->verb = word();
    if (step->verb != "expect" && step->verb != "absent") {
        *error = "unknown verb '" + step->verb + "'";
        return false;
    }
    for (;;) {
        skip_blanks();
        if (i >= line.size())
            break;
        std::string key = word(), value;
        bool has_value = i < line.size() && line[i] == '=';
        if (has_value) {
            i++;
            if (i < line.size() && line[i] == '"') {
                i++;
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                        i++;
                    value += line[i++];
                }
                if (i >= line.size()) {
                    *error = "unterminated quote";
                    return false;
                }
                i++;
            } else {
                while (i < line.size() && line[i] != ' ' && line[i] != '\t') value += line[i++];
            }
        }
        if (key == "ids" && has_value) {
            for (const char *p = value.c_str(); *p;) {
                char *end;
                long id = strtol(p, &end, 10);
                if (end == p) {
                    *error = "bad id list";
                    return false;
                }
                step->ids.push_back((int)id);
                p = *end == ',' ? end + 1 : end;
            }
        } else if (key == "caption" && has_value) {
            step->caption = value;
            step->has_caption = true;
        } else if (key == "text" && has_value) {
            step->text = value;
        } else if (key == "timeout" && has_value) {
            step->timeout_ms = (int)(atof(value.c_str()) * 1000);
        } else if (key == "press" && has_value) {
            step->press = atoi(value.c_str());
        } else if (key == "edit" && has_value) {
            step->edit = atoi(value.c_str());
        } else if (key == "value" && has_value) {
            step->value = value;
        } else if (key == "close" && !has_value) {
            step->close = true;
        } else if (key == "keep" && !has_value) {
            step->keep = true;
        } else {
            *error = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// ---- what a window shows ------------------------------------------------------
std::string WindowText(HWND window)
{
    char text[2048];
    text[0] = '\0';
    // WM_GETTEXT is carried across processes; GetWindowText would not ask
    // a window of another process for a control's text.
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, nullptr);
    text[sizeof text - 1] = '\0';
    return text;
}

std::string ClassOf(HWND window)
{
    char name[256];
    if (!GetClassNameA(window, name, sizeof name))
        name[0] = '\0';
    return name;
}

BOOL CALLBACK CollectControl(HWND child, LPARAM param)
{
    auto *controls = (std::vector<Control> *)param;
    Control c;
    c.id = GetDlgCtrlID(child);
    c.klass = ClassOf(child);
    // An icon's window text is its resource number, not something shown.
    bool icon = c.klass == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
    c.text = icon ? std::string() : WindowText(child);
    c.gauge = c.klass == "_ZOVSETUP_Gauge";
    c.position = c.gauge ? (DWORD)GetWindowLongA(child, 0) : 0;
    c.range = c.gauge ? (DWORD)GetWindowLongA(child, 4) : 0;
    controls->push_back(c);
    return TRUE;
}

std::vector<Control> ControlsOf(HWND window)
{
    std::vector<Control> controls;
    EnumChildWindows(window, CollectControl, (LPARAM)&controls);
    return controls;
}

bool Matches(HWND window, const Step &step)
{
    if (!IsWindowVisible(window))
        return false;
    for (HWND done : pressed_windows)
        if (done == window)
            return false;
    if (step.has_caption && WindowText(window) != step.caption)
        return false;
    for (int id : step.ids)
        if (!GetDlgItem(window, id))
            return false;
    if (!step.text.empty()) {
        bool seen = false;
        for (const Control &c : ControlsOf(window))
            if (c.text.find(step.text) != std::string::npos)
                seen = true;
        if (!seen)
            return false;
    }
    return true;
}

struct Search {
    const Step *step;
    HWND found;
};

BOOL CALLBACK FindMatch(HWND window, LPARAM param)
{
    auto *search = (Search *)param;
    if (Matches(window, *search->step)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindWindowFor(const Step &step)
{
    Search search = {&step, nullptr};
    EnumWindows(FindMatch, (LPARAM)&search);
    return search.found;
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param)
{
    if (IsWindowVisible(window))
        ((std::vector<HWND> *)param)->push_back(window);
    return TRUE;
}

// ---- the record -----------------------------------------------------------------
// Texts are the program's ANSI bytes; bytes above 127 are written as the
// Latin-1 code points they would be, which keeps the JSON valid.
std::string Json(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char ch : text) {
        char buf[8];
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch < 32 || ch > 126) {
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

std::string Describe(HWND window)
{
    std::string out = "\"caption\":" + Json(WindowText(window)) + ",\"class\":" + Json(ClassOf(window)) +
                      ",\"controls\":[";
    bool first = true;
    for (const Control &c : ControlsOf(window)) {
        char head[64];
        snprintf(head, sizeof head, "%s{\"id\":%d,\"class\":", first ? "" : ",", c.id);
        out += head + Json(c.klass) + ",\"text\":" + Json(c.text);
        if (c.gauge) {
            char gauge[64];
            snprintf(gauge, sizeof gauge, ",\"gauge\":[%lu,%lu]", (unsigned long)c.position,
                     (unsigned long)c.range);
            out += gauge;
        }
        out += "}";
        first = false;
    }
    return out + "]";
}

std::string DescribeScreen()
{
    std::vector<HWND> windows;
    EnumWindows(CollectTopLevel, (LPARAM)&windows);
    std::string out = "\"windows\":[";
    for (size_t i = 0; i < windows.size(); i++)
        out += (i ? "," : "") + std::string("{") + Describe(windows[i]) + "}";
    return out + "]";
}

// ---- acting -----------------------------------------------------------------------
bool WaitGone(HWND window, DWORD deadline)
{
    while (IsWindow(window) && IsWindowVisible(window)) {
        if ((LONG)(GetTickCount() - deadline) >= 0)
            return false;
        Sleep(50);
    }
    return true;
}

// Why the step's click cannot be made (null when it can), after waiting
// until the step's deadline for the window and button to become enabled.
const char *ClickRefused(HWND window, const Step &step, DWORD deadline)
{
    for (;;) {
        const char *why = nullptr;
        HWND button = step.press ? GetDlgItem(window, step.press) : nullptr;
        if (!IsWindow(window))
            why = "the window went away";
        else if (!IsWindowEnabled(window))
            why = "the window is disabled";
        else if (step.press && !button)
            why = "no such button";
        else if (button && !IsWindowVisible(button))
            why = "the button is hidden";
        else if (button && !IsWindowEnabled(button))
            why = "the button is disabled";
        // A missing window or button does not come back by waiting.
        bool final = !IsWindow(window) || (step.press && !button);
        if (!why || final || (LONG)(GetTickCount() - deadline) >= 0)
            return why;
        Sleep(50);
    }
}

// One step; appends its record to `line`; true when it succeeded.
bool RunStep(const Step &step, int number, std::string *line)
{
    DWORD start = GetTickCount();
    DWORD deadline = start + (DWORD)step.timeout_ms;
    HWND window = nullptr;
    for (;;) {
        window = FindWindowFor(step);
        if (window || (LONG)(GetTickCount() - deadline) >= 0)
            break;
        Sleep(50);
    }
    char head[128];
    bool ok = step.verb == "absent" ? window == nullptr : window != nullptr;
    snprintf(head, sizeof head, "{\"step\":%d,\"line\":%d,\"verb\":%s,\"ok\":%s,\"ms\":%lu", number, step.line,
             Json(step.verb).c_str(), ok ? "true" : "false", (unsigned long)(GetTickCount() - start));
    *line = head;
    if (!window) {
        if (!ok)
            *line += "," + DescribeScreen();
        *line += "}";
        return ok;
    }
    // A little time for the dialog to fill in its controls after it shows.
    Sleep(100);
    *line += "," + Describe(window);
    if (step.verb == "expect") {
        if (step.edit) {
            HWND edit = GetDlgItem(window, step.edit);
            SendMessageTimeoutA(edit, WM_SETTEXT, 0, (LPARAM)step.value.c_str(), SMTO_ABORTIFHUNG, 2000, nullptr);
            *line += ",\"typed\":" + Json(step.value);
        }
        if (step.press || step.close) {
            // A person can only click what is there, shown and enabled, in
            // a window that is not disabled by a modal box over it.
            const char *refused = ClickRefused(window, step, deadline);
            if (refused) {
                ok = false;
                *line += ",\"refused\":" + Json(refused);
                line->replace(line->find("\"ok\":true"), 9, "\"ok\":false");
            } else if (step.press) {
                HWND button = GetDlgItem(window, step.press);
                PostMessageA(window, WM_COMMAND, MAKEWPARAM(step.press, BN_CLICKED), (LPARAM)button);
                char pressed[32];
                snprintf(pressed, sizeof pressed, ",\"pressed\":%d", step.press);
                *line += pressed;
            } else {
                PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
                *line += ",\"pressed\":\"close\"";
            }
            if (!refused) {
                pressed_windows.push_back(window);
                if (!step.keep) {
                    DWORD until = deadline;
                    if ((LONG)(until - GetTickCount()) < 5000)
                        until = GetTickCount() + 5000;
                    *line += WaitGone(window, until) ? ",\"closed\":true" : ",\"closed\":false";
                } else {
                    // The window stays: let the press take effect before the
                    // next step looks, then allow it to be matched again.
                    Sleep(200);
                    pressed_windows.pop_back();
                }
            }
        }
    }
    *line += "}";
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: useract SCRIPT OUTPUT\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "useract: cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<Step> steps;
    char buffer[4096];
    int number = 0;
    while (fgets(buffer, sizeof buffer, in)) {
        number++;
        std::string text = buffer;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;
        Step step;
        std::string error;
        if (!ParseStep(text, number, &step, &error)) {
            fprintf(stderr, "useract: %s line %d: %s\n", argv[1], number, error.c_str());
            fclose(in);
            return 2;
        }
        steps.push_back(step);
    }
    fclose(in);

    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "useract: cannot write %s\n", argv[2]);
        return 2;
    }
    int result = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        std::string line;
        bool ok = RunStep(steps[i], (int)i + 1, &line);
        fprintf(out, "%s\n", line.c_str());
        fflush(out);
        if (!ok) {
            result = 1;
            break;
        }
    }
    fclose(out);
    return result;
}
