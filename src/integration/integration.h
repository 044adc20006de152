#pragma once
// System integration: the registry, the registrations that follow a
// successful database merge, and the Program Manager item. One section per
// file.
#include <windows.h>
#include <stdint.h>

// ---- registry.cpp: registry strings, uninstall entry, help index -------------
// Results are the system's registry codes: 0 success, 2 missing key (or a
// key without values), 259 key without this value. Every key is opened with
// KEY_ALL_ACCESS, also for reading.
enum {
    REGISTRY_VALUE_BUF = 260,        // the output buffer of ReadRegistryString
};
// The client's keys, below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
#define ZOV_CLIENT_KEY "SOFTWARE\\Fendral\\ZOV\\CurrentVersion"
#define ZOV_UNINSTALL_PARENT "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
#define ZOV_UNINSTALL_NAME "Fendral"

// Copies the string value (name compared without regard to case) into `out`
// (REGISTRY_VALUE_BUF bytes; a longer value is cut). A null root gives 2.
LONG ReadRegistryString(HKEY root, const char *key, const char *value, char *out);
// The lookup of ReadRegistryString in an already open key.
LONG FindRegistryValue(HKEY key, const char *value, char *out);
// Writes a REG_SZ value, creating a missing key (1 when that fails).
LONG WriteRegistryString(HKEY root, const char *key, const char *value, const char *text);
// Writes a REG_SZ value when the key can be read or created; other read
// errors (access denied) are returned without writing.
LONG SetRegistryString(HKEY root, const char *key, const char *value, const char *text);
// The uninstall entry "Fendral" for client_dir\RM_ZOV.EXE; 0 when that
// file is absent (then nothing is written), else 1.
int RegisterUninstaller();
// Appends the client's three lines to windows_dir\Help\Windows.cnt once;
// 1 when the file was read, 0 when it is missing, empty or unreadable.
int AddHelpIndexEntry();
// "WWWUseKelvra" = 1 under the current user's client key when absent and
// the key exists. Always 0.
int DefaultKelvraSetting();

// ---- progman.cpp: Program Manager DDE client ------------------------------------
// The item goes into a Program Manager group over raw DDE messages (service
// and topic "PROGMAN") through a hidden window of class "DDEClient", whose
// 4 bytes of window data hold the conversation partner.
enum {
    DDECLIENT_EXECUTE = WM_USER,     // wParam 0, lParam the command's memory handle
    DDE_COMMAND_BUF = 260,           // one formatted command, NUL included
};
// Registered at start-up (result ignored), unregistered at the very end.
int RegisterDdeClientClass();
void UnregisterDdeClientClass();
// "[CreateGroup(group)]", "[AddItem(command_line,title)]",
// "[ShowGroup(group,7)]" with Program Manager restored and disabled
// meanwhile. 1 when all three were acknowledged positively, else 0; every
// failure is logged. A command that would not fit DDE_COMMAND_BUF is not
// cut: nothing is sent. No items are ever deleted (`delete_items` unused).
int AddProgmanItem(const char *group, const char *title, const char *command_line,
                   int delete_items);
// Posts one command to the partner of `client` and waits for its answer;
// 1 when acknowledged positively.
int DdeExecute(HWND client, const char *command);
LRESULT CALLBACK DdeClientWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
