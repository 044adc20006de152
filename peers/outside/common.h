#pragma once
// What every peer shares: the record of each call in C:\peers.log, and the
// settings file beside the peer's own image (NAME.ini).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Appends "name|text|current directory" to C:\peers.log. Opened, written
// and closed per line so that a peer killed at any moment leaves whole lines.
static inline void PeerRecord(const char *name, const char *text)
{
    char cwd[MAX_PATH];
    if (!GetCurrentDirectoryA(sizeof cwd, cwd))
        cwd[0] = '\0';
    char line[2048];
    int n = snprintf(line, sizeof line, "%s|%s|%s\r\n", name, text, cwd);
    if (n < 0 || n >= (int)sizeof line)
        n = (int)strlen(line);
    for (int attempt = 0; attempt < 50; attempt++) {
        HANDLE f = CreateFileA("C:\\peers.log", FILE_APPEND_DATA, 0, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written;
            SetFilePointer(f, 0, NULL, FILE_END);
            WriteFile(f, line, (DWORD)n, &written, NULL);
            CloseHandle(f);
            return;
        }
        Sleep(20);
    }
}

// The settings file of a module: its own path with the extension replaced
// by ".ini" (C:\ZOV\msieinst.exe -> C:\ZOV\msieinst.ini).
static inline void PeerSettingsPath(HMODULE module, char *out, size_t size)
{
    GetModuleFileNameA(module, out, (DWORD)size);
    char *dot = strrchr(out, '.');
    char *slash = strrchr(out, '\\');
    if (dot && (!slash || dot > slash))
        *dot = '\0';
    strncat(out, ".ini", size - strlen(out) - 1);
}

// The module's file name without directory and extension.
static inline void PeerName(HMODULE module, char *out, size_t size)
{
    char path[MAX_PATH];
    GetModuleFileNameA(module, path, sizeof path);
    const char *slash = strrchr(path, '\\');
    snprintf(out, size, "%s", slash ? slash + 1 : path);
    char *dot = strrchr(out, '.');
    if (dot)
        *dot = '\0';
}
