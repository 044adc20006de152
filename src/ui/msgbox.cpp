// Message boxes and the string-table loaders. Every text the user sees is
// a string-table entry; callers load it and pass it as the format.
#include "ui/ui.h"

#include <stdarg.h>
#include <stdio.h>

enum {
    MESSAGE_BUF = 512,
    SHORT_STRING_BUF = 50,
    BOX_TEXT_BUF = 512,
};

static char message_buffer[MESSAGE_BUF];
static char short_string[SHORT_STRING_BUF];

// Formats into a bounded buffer (a longer text is cut), beeps, and shows
// a task-modal box captioned "Setup" owned by the frame. A format that
// cannot be used shows nothing and gives 0.
static int ShowFormatted(UINT beep, UINT style, const char *format, va_list args)
{
    char text[BOX_TEXT_BUF];
    if (!format || vsnprintf(text, sizeof text, format, args) < 0)
        return 0;
    // The box stops the run: whatever the dialogs behind it say must be
    // up to date.
    ShowPendingText();
    MessageBeep(beep);
    const char *caption = LoadShortString(IDS_CAPTION);
    return MessageBoxA(frame_window, text, caption, style | MB_TASKMODAL);
}

int AskRetryCancel(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_ICONEXCLAMATION, MB_RETRYCANCEL | MB_ICONHAND, format, args);
    va_end(args);
    return r == IDRETRY;
}

int AskYesNo(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_ICONQUESTION, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1, format, args);
    va_end(args);
    return r == IDYES;
}

int ShowErrorBox(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_ICONEXCLAMATION, MB_OK | MB_ICONHAND, format, args);
    va_end(args);
    return r;
}

const char *LoadMessage(int count, ...)
{
    va_list ids;
    va_start(ids, count);
    UINT first = count > 0 ? va_arg(ids, UINT) : 0;
    if (first != 0) {
        HINSTANCE instance = GetModuleHandleA(nullptr);
        size_t used = 0;
        message_buffer[0] = '\0';
        UINT id = first;
        for (int i = 0; i < count && used + 1 < sizeof message_buffer; i++) {
            if (i > 0)
                id = va_arg(ids, UINT);
            // A missing entry adds nothing; LoadStringA always terminates.
            int n = LoadStringA(instance, id, message_buffer + used, (int)(sizeof message_buffer - used));
            if (n > 0)
                used += (size_t)n;
            message_buffer[used] = '\0';
        }
    }
    va_end(ids);
    return message_buffer;
}

const char *LoadShortString(UINT id)
{
    if (LoadStringA(GetModuleHandleA(nullptr), id, short_string, sizeof short_string) <= 0)
        short_string[0] = '\0';
    return short_string;
}
