// Registry strings, and the registrations that follow a successful
// database merge: the uninstall entry, the help index lines and the
// default of the web-acceleration option.
//
// Keys touched here:
//   HKLM and HKCU  SOFTWARE\Fendral\ZOV\CurrentVersion  "AppPath"
//   HKCU           Software\Fendral\ZOV\CurrentVersion  "WWWUseKelvra"
//   HKLM           Software\Microsoft\Windows\CurrentVersion\Uninstall\Fendral
//                  "DisplayName", "UninstallString"
// and the file  <Windows>\Help\Windows.cnt.
#include "integration/integration.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

#include <stdio.h>
#include <string.h>

static const char KELVRA_KEY[] = "Software\\Fendral\\ZOV\\CurrentVersion";
static const char KELVRA_VALUE[] = "WWWUseKelvra";
static const char HELP_CONTENTS_FILE[] = "\\Help\\Windows.cnt";
static const char HELP_INCLUDE[] = "zov95f.cnt";
static const char HELP_LINES[] =
    ":Index Fendral Help=zov95f.hlp\r\n"
    ":Link zov95f.hlp\r\n"
    ":include zov95f.cnt\r\n";
static const char DEFAULT_UNINSTALLER[] = "RM_ZOV.EXE";

LONG FindRegistryValue(HKEY key, const char *value, char *out)
{
    DWORD values = 0, longest_name = 0, longest_data = 0;
    LONG result = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, &longest_name, &longest_data, nullptr, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    DWORD name_size = longest_name + 4;
    DWORD data_size = longest_data + 4;
    char *name = (char *)AllocBlock(name_size);
    uint8_t *data = (uint8_t *)AllocBlock(data_size);
    HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));

    result = ERROR_FILE_NOT_FOUND;
    for (DWORD index = 0; values; index++) {
        DWORD name_length = name_size;
        DWORD data_length = data_size;
        DWORD type = 0;
        memset(data, 0, data_size);
        LONG r = RegEnumValueA(key, index, name, &name_length, nullptr, &type, data, &data_length);
        if ((r == ERROR_SUCCESS || r == ERROR_INSUFFICIENT_BUFFER) && lstrcmpiA(name, value) == 0) {
            // The data buffer is zeroed and 4 bytes longer than any value,
            // so it always ends in a NUL; a long value is cut to the
            // caller's buffer.
            CopyText(out, REGISTRY_VALUE_BUF, (const char *)data);
            result = r;
            break;
        }
        if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) {
            result = r;
            break;
        }
    }

    FreeBlock(name);
    FreeBlock(data);
    SetCursor(previous ? previous : LoadCursor(nullptr, IDC_ARROW));
    return result;
}

LONG ReadRegistryString(HKEY root, const char *key, const char *value, char *out)
{
    if (!root)
        return ERROR_FILE_NOT_FOUND;
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &opened);
    if (result != ERROR_SUCCESS)
        return result;
    result = FindRegistryValue(opened, value, out);
    RegCloseKey(opened);
    return result;
}

static int CreateKey(HKEY root, const char *key)
{
    HKEY created = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &created, &disposition) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(created);
    return 1;
}

LONG WriteRegistryString(HKEY root, const char *key, const char *value, const char *text)
{
    if (!root)
        return ERROR_FILE_NOT_FOUND;
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &opened);
    if (result == ERROR_FILE_NOT_FOUND) {
        if (!CreateKey(root, key) ||
            RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS)
            return 1;
    } else if (result != ERROR_SUCCESS) {
        return result;
    }
    result = RegSetValueExA(opened, value, 0, REG_SZ, (const BYTE *)text, (DWORD)strlen(text) + 1);
    RegCloseKey(opened);
    return result;
}

LONG SetRegistryString(HKEY root, const char *key, const char *value, const char *text)
{
    char scratch[REGISTRY_VALUE_BUF];
    LONG found = ReadRegistryString(root, key, value, scratch);
    if (found == ERROR_SUCCESS || found == ERROR_NO_MORE_ITEMS)
        return WriteRegistryString(root, key, value, text);
    if (found == ERROR_FILE_NOT_FOUND) {
        if (!root || !CreateKey(root, key))
            return 1;
        return WriteRegistryString(root, key, value, text) != ERROR_SUCCESS ? 1 : 0;
    }
    return found;
}

int RegisterUninstaller()
{
    const char *name = LoadShortString(IDS_UNINSTALLER_NAME);
    char uninstaller[CLIENT_DIR_BUF + 64];
    int n = snprintf(uninstaller, sizeof uninstaller, "%s\\%s", client_dir,
                     name && name[0] ? name : DEFAULT_UNINSTALLER);
    if (n < 0 || (size_t)n >= sizeof uninstaller || !FileExists(uninstaller))
        return 0;
    char *key = (char *)AllocBlock(PATH_BUF);
    char *display = (char *)AllocBlock(PATH_BUF);
    snprintf(key, PATH_BUF, "%s\\%s", ZOV_UNINSTALL_PARENT, ZOV_UNINSTALL_NAME);
    CopyText(display, PATH_BUF, LoadShortString(IDS_PRODUCT));
    SetRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayName", display);
    // A command line that Windows runs as it stands: quoted, so that a client
    // in "C:\Program Files\ZOV" names the uninstaller, not "C:\Program".
    char command[sizeof uninstaller + 2];
    QuotePath(command, sizeof command, uninstaller);
    SetRegistryString(HKEY_LOCAL_MACHINE, key, "UninstallString", command);
    FreeBlock(key);
    FreeBlock(display);
    return 1;
}

// Exact-case search in `size` bytes, a double-byte character at a time so
// that a trail byte never starts a match; NUL bytes do not end the search.
static int ContainsBytes(const uint8_t *bytes, uint32_t size, const char *pattern)
{
    uint32_t length = (uint32_t)strlen(pattern);
    for (uint32_t i = 0; i + length <= size;) {
        if (memcmp(bytes + i, pattern, length) == 0)
            return 1;
        i += (IsDBCSLeadByte(bytes[i]) && i + 1 < size) ? 2 : 1;
    }
    return 0;
}

int AddHelpIndexEntry()
{
    char path[PATH_BUF];
    UINT n = GetWindowsDirectoryA(path, sizeof path);
    if (n == 0 || n + sizeof HELP_CONTENTS_FILE > sizeof path)
        return 0;
    StripTrailingBackslash(path);
    lstrcatA(path, HELP_CONTENTS_FILE);

    HANDLE probe = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return 0;
    DWORD high = 0;
    DWORD size = GetFileSize(probe, &high);
    CloseHandle(probe);
    if (size == 0 || size == INVALID_FILE_SIZE || high)
        return 0;

    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    uint8_t *bytes = (uint8_t *)AllocBlock(size);
    DWORD got = 0;
    if (!ReadFile(file, bytes, size, &got, nullptr) || got == 0) {
        CloseHandle(file);
        FreeBlock(bytes);
        return 0;
    }
    if (!ContainsBytes(bytes, got, HELP_INCLUDE)) {
        SetFilePointer(file, 0, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(file, HELP_LINES, sizeof HELP_LINES - 1, &written, nullptr);
    }
    CloseHandle(file);
    FreeBlock(bytes);
    return 1;
}

int DefaultKelvraSetting()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, KELVRA_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 0;
    BYTE current[4];
    DWORD size = sizeof current;
    DWORD type = 0;
    if (RegQueryValueExA(key, KELVRA_VALUE, nullptr, &type, current, &size) != ERROR_SUCCESS) {
        DWORD one = 1;
        RegSetValueExA(key, KELVRA_VALUE, 0, REG_DWORD, (const BYTE *)&one, sizeof one);
    }
    RegCloseKey(key);
    return 0;
}
