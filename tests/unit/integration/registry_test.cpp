// Registry strings and the registrations, against the machine's real
// registry and a real Windows.cnt; every key made here is removed after.
#include "integration/integration.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <string>

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

namespace {

const char TEST_KEY[] = "Software\\ZovRegistryTest\\Inner";
const char TEST_PARENT[] = "Software\\ZovRegistryTest";

void DeleteTree(HKEY root, const char *key)
{
    HKEY opened;
    if (RegOpenKeyExA(root, key, 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS)
        return;
    char name[256];
    while (RegEnumKeyA(opened, 0, name, sizeof name) == ERROR_SUCCESS) {
        std::string sub = std::string(key) + "\\" + name;
        DeleteTree(root, sub.c_str());
    }
    RegCloseKey(opened);
    RegDeleteKeyA(root, key);
}

void SetString(HKEY root, const char *key, const char *value, const std::string &text)
{
    HKEY opened;
    ASSERT_EQ(RegCreateKeyA(root, key, &opened), ERROR_SUCCESS);
    RegSetValueExA(opened, value, 0, REG_SZ, (const BYTE *)text.c_str(), (DWORD)text.size() + 1);
    RegCloseKey(opened);
}

struct ScratchKey {
    ScratchKey() { DeleteTree(HKEY_CURRENT_USER, TEST_PARENT); }
    ~ScratchKey() { DeleteTree(HKEY_CURRENT_USER, TEST_PARENT); }
};

TEST(ReadRegistryString, ResultCodes)
{
    ScratchKey scratch;
    char out[REGISTRY_VALUE_BUF];
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "AppPath", out), 2);
    HKEY created;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, TEST_KEY, &created), ERROR_SUCCESS);
    RegCloseKey(created);
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "AppPath", out), 2) << "no values";
    SetString(HKEY_CURRENT_USER, TEST_KEY, "Other", "x");
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "AppPath", out), 259);
    SetString(HKEY_CURRENT_USER, TEST_KEY, "AppPath", "C:\\ZOV");
    strcpy(out, "canary");
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "apppath", out), 0);
    EXPECT_STREQ(out, "C:\\ZOV");
    EXPECT_EQ(ReadRegistryString(nullptr, TEST_KEY, "AppPath", out), 2);

    // A value longer than the buffer is cut, and nothing is written past it.
    std::string longer(400, 'L');
    SetString(HKEY_CURRENT_USER, TEST_KEY, "Long", longer);
    char guarded[REGISTRY_VALUE_BUF + 8];
    memset(guarded, '#', sizeof guarded);
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "Long", guarded), 0);
    EXPECT_EQ(std::string(guarded), longer.substr(0, REGISTRY_VALUE_BUF - 1));
    EXPECT_EQ(guarded[REGISTRY_VALUE_BUF], '#');
}

TEST(WriteRegistryString, CreatesMissingKeys)
{
    ScratchKey scratch;
    char out[REGISTRY_VALUE_BUF];
    EXPECT_EQ(WriteRegistryString(HKEY_CURRENT_USER, TEST_KEY, "A", "one"), 0);
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "A", out), 0);
    EXPECT_STREQ(out, "one");
    DeleteTree(HKEY_CURRENT_USER, TEST_PARENT);
    EXPECT_EQ(SetRegistryString(HKEY_CURRENT_USER, TEST_KEY, "B", "two"), 0);
    EXPECT_EQ(SetRegistryString(HKEY_CURRENT_USER, TEST_KEY, "C", "three"), 0);
    EXPECT_EQ(SetRegistryString(HKEY_CURRENT_USER, TEST_KEY, "B", "TWO"), 0);
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "B", out), 0);
    EXPECT_STREQ(out, "TWO");
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, TEST_KEY, "C", out), 0);
    EXPECT_STREQ(out, "three");
    EXPECT_EQ(WriteRegistryString(nullptr, TEST_KEY, "A", "x"), 2);
}

TEST(DefaultKelvraSetting, OnlyWhenAbsentAndOnlyInAnExistingKey)
{
    const char *key = "Software\\Fendral\\ZOV\\CurrentVersion";
    DeleteTree(HKEY_CURRENT_USER, "Software\\Fendral");
    EXPECT_EQ(DefaultKelvraSetting(), 0);
    HKEY opened;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened), ERROR_SUCCESS)
        << "a missing key is not created";

    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, key, &opened), ERROR_SUCCESS);
    DefaultKelvraSetting();
    DWORD value = 7, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(opened, "WWWUseKelvra", nullptr, &type, (BYTE *)&value, &size), 0);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(value, 1u);

    DWORD zero = 0;
    RegSetValueExA(opened, "WWWUseKelvra", 0, REG_DWORD, (const BYTE *)&zero, sizeof zero);
    DefaultKelvraSetting();
    size = sizeof value;
    RegQueryValueExA(opened, "WWWUseKelvra", nullptr, &type, (BYTE *)&value, &size);
    EXPECT_EQ(value, 0u) << "the user's choice stays";
    RegCloseKey(opened);
    DeleteTree(HKEY_CURRENT_USER, "Software\\Fendral");
}

TEST(RegisterUninstaller, OnlyWhenTheUninstallerIsThere)
{
    const char *key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Fendral";
    DeleteTree(HKEY_LOCAL_MACHINE, key);
    TempDir dir;
    CopyText(client_dir, sizeof client_dir, dir.path());
    EXPECT_EQ(RegisterUninstaller(), 0);
    HKEY opened;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_SUCCESS);

    WriteWholeFile(dir / "RM_ZOV.EXE", "MZ");
    EXPECT_EQ(RegisterUninstaller(), 1);
    char out[REGISTRY_VALUE_BUF];
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayName", out), 0);
    EXPECT_STREQ(out, "ZOV");
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, key, "UninstallString", out), 0);
    EXPECT_EQ(std::string(out), "\"" + (dir / "RM_ZOV.EXE") + "\"");
    DeleteTree(HKEY_LOCAL_MACHINE, key);
    client_dir[0] = '\0';
}

TEST(AddHelpIndexEntry, AppendsTheLinesOnce)
{
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof windows);
    std::string help = std::string(windows) + "\\Help";
    std::string cnt = help + "\\Windows.cnt";
    CreateDirectoryA(help.c_str(), nullptr);
    std::string saved = GetFileAttributesA(cnt.c_str()) != INVALID_FILE_ATTRIBUTES
                            ? ReadWholeFile(cnt) : std::string();
    const std::string lines =
        ":Index Fendral Help=zov95f.hlp\r\n:Link zov95f.hlp\r\n:include zov95f.cnt\r\n";

    struct { std::string before; int result; bool appended; } cases[] = {
        {":Base windows.hlp\r\n:Index Windows Help=windows.hlp", 1, true},
        {":Base x\r\n:include ZOV95F.CNT\r\n", 1, true},       // other case: not ours
        {":Link other\r\n; mentions zov95f.cnt in passing", 1, false},
        {std::string("\0\0binary\0zov95f.cnt", 19), 1, false},  // a NUL does not end the search
        {"", 0, false},                                          // empty: nothing read
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.before);
        WriteWholeFile(cnt, c.before);
        EXPECT_EQ(AddHelpIndexEntry(), c.result);
        std::string after = ReadWholeFile(cnt);
        EXPECT_EQ(after, c.appended ? c.before + lines : c.before);
        AddHelpIndexEntry();
        EXPECT_EQ(ReadWholeFile(cnt), after) << "a second run adds nothing";
    }
    DeleteFileA(cnt.c_str());
    EXPECT_EQ(AddHelpIndexEntry(), 0);
    EXPECT_FALSE(PathExists(cnt.c_str()));
    if (!saved.empty())
        WriteWholeFile(cnt, saved);
}

}  // namespace
