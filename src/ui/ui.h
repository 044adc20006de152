#pragma once
// User interface: frame window, gauge, dialogs, message boxes, strings.
#include <windows.h>
#include <stdint.h>

// ---- msgbox.cpp: message boxes and the string table ------------------------
// The texts are formats; the values for their placeholders follow.
int AskRetryCancel(const char *format, ...);
int AskYesNo(const char *format, ...);
int ShowErrorBox(const char *format, ...);
// Joins `count` string-table entries into the shared 512-byte buffer.
const char *LoadMessage(int count, ...);
// One entry (at most 49 characters) in the shared 50-byte buffer.
const char *LoadShortString(UINT id);
