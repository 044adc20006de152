// Message boxes and the string table loaders.
#include "ui/ui.h"

#include <stdarg.h>
#include <stdio.h>

static char message_buffer[512];
static char short_string[50];

static int ShowFormatted(UINT style, const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    return MessageBoxA(nullptr, text, "Setup", style | MB_TASKMODAL);
}

int AskRetryCancel(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_RETRYCANCEL | MB_ICONEXCLAMATION, format, args);
    va_end(args);
    return r == IDRETRY;
}

int AskYesNo(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_YESNO | MB_ICONQUESTION, format, args);
    va_end(args);
    return r == IDYES;
}

int ShowErrorBox(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = ShowFormatted(MB_OK | MB_ICONSTOP, format, args);
    va_end(args);
    return r;
}

const char *LoadMessage(int count, ...)
{
    va_list ids;
    va_start(ids, count);
    size_t used = 0;
    message_buffer[0] = '\0';
    for (int i = 0; i < count; i++) {
        UINT id = va_arg(ids, UINT);
        if (used + 1 < sizeof message_buffer) {
            int n = LoadStringA(GetModuleHandleA(nullptr), id, message_buffer + used,
                                (int)(sizeof message_buffer - used));
            used += (size_t)(n > 0 ? n : 0);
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
