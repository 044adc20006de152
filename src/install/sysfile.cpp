// Shared Windows files: a staged copy in client_dir replaces the file of
// the same name in the system directory by version and date rules. One
// that a running process has loaded is waited for, or, in an in-place
// update, left to restsys.bat, which copies it after the restart.
#include "install/install.h"

#include <string.h>
#include <tlhelp32.h>
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

namespace {

// Writes one formatted batch line to restsys.bat; lost when no batch file
// is open (only defer_system_files set). COMMAND.COM splits the line at
// blanks, so each path goes in the form DosLinePath gives it.
void WriteBatchLine(const char *format, const char *a, const char *b)
{
    if (restsys_handle == nullptr || restsys_handle == INVALID_HANDLE_VALUE)
        return;
    char dos_a[PATH_BUF + 2], dos_b[PATH_BUF + 2];
    if (!DosLinePath(dos_a, sizeof dos_a, a, nullptr) ||
        (b && !DosLinePath(dos_b, sizeof dos_b, b, nullptr)))
        return;
    char line[3 * PATH_BUF];
    int n = b ? wsprintfA(line, format, dos_a, dos_b) : wsprintfA(line, format, dos_a);
    if (n > 0)
        WriteWithRetry(restsys_handle, line, (uint32_t)n);
}

// Opens for reading with no sharing: a file another process holds open
// counts as unreadable.
HANDLE OpenExclusive(const char *path)
{
    return CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

int InstallSystemFile(const char *staged_path)
{
    const char *name = FilePart(staged_path);
    char system_dir[PATH_BUF];
    UINT n = GetSystemDirectoryA(system_dir, sizeof system_dir);
    if (n == 0 || n >= sizeof system_dir)
        system_dir[0] = 0;
    char target[PATH_BUF];
    if (!JoinPath(target, system_dir, name, nullptr) || !system_dir[0])
        target[0] = 0;

    if (!target[0] || !FileExists(target)) {
        // Not there yet: no comparison, no in-use test.
        if (!JoinPath(target, windows_dir, "SYSTEM", name, nullptr))
            return 0;
    } else {
        uint32_t existing = GetFileDosStamp(target);
        uint32_t packaged = GetFileDosStamp(staged_path);
        LogMessage("System file %s exists (current=%lu, install=%lu)", target,
                   (unsigned long)existing, (unsigned long)packaged);
        int r = CompareFileVersions(staged_path, target);
        int replace = r == VERSION_NEITHER ? packaged <= existing
                                           : r != VERSION_EXISTING_NEWER && r != VERSION_PACKAGED_NONE;
        if (!replace) {
            LogMessage("Retaining existing");
            return DeleteFileA(staged_path) ? 1 : 0;
        }
        LogMessage("Replacing existing");
        while (IsModuleInUse(name)) {
            LogMessage("In use; prompt");
            if (in_place_update || defer_system_files) {
                WriteBatchLine("copy %s %s > nul\r\n\r\n", staged_path, target);
                WriteBatchLine("del %s > nul\r\n\r\n", staged_path, nullptr);
                restart_needed = 1;
                return 1;
            }
            if (!AskRetryCancel(LoadMessage(1, IDS_SYSTEM_FILE_BUSY))) {
                cancel_request = 1;
                return 1;
            }
        }
    }
    LogMessage("Copy %s -> %s", staged_path, target);
    if (!CopyFileA(staged_path, target, FALSE)) {
        LogMessage("Copy failed");
        return 0;
    }
    return DeleteFileA(staged_path) ? 1 : 0;
}

int CompareFileVersions(const char *packaged, const char *existing)
{
    uint32_t p_high, p_low, e_high, e_low;
    GetFileVersionPair(packaged, &p_high, &p_low);
    GetFileVersionPair(existing, &e_high, &e_low);
    int p_has = p_high || p_low;
    int e_has = e_high || e_low;
    if (!p_has && !e_has)
        return VERSION_NEITHER;
    if (!p_has)
        return VERSION_PACKAGED_NONE;
    if (!e_has)
        return VERSION_EXISTING_NONE;
    if (e_high < p_high)
        return VERSION_PACKAGED_NEWER;
    if (e_high > p_high)
        return VERSION_EXISTING_NEWER;
    if (e_low < p_low)
        return VERSION_PACKAGED_NEWER;
    if (e_low > p_low)
        return VERSION_EXISTING_NEWER;
    return VERSION_EQUAL;
}

void GetFileVersionPair(const char *path, uint32_t *high, uint32_t *low)
{
    *high = 0;
    *low = 0;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0)
        return;
    void *block = AllocBlock(size);
    VS_FIXEDFILEINFO *info = nullptr;
    UINT info_size = 0;
    if (GetFileVersionInfoA(path, 0, size, block) &&
        VerQueryValueA(block, "\\", (void **)&info, &info_size) && info &&
        info_size >= sizeof(VS_FIXEDFILEINFO)) {
        *high = info->dwFileVersionMS;
        *low = info->dwFileVersionLS;
    }
    FreeBlock(block);
}

int IsModuleInUse(const char *name)
{
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes == INVALID_HANDLE_VALUE)
        return 0;
    int found = 0;
    PROCESSENTRY32 process;
    process.dwSize = sizeof process;
    for (BOOL more = Process32First(processes, &process); more && !found;
         more = Process32Next(processes, &process)) {
        HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process.th32ProcessID);
        if (modules == INVALID_HANDLE_VALUE)
            continue;
        MODULEENTRY32 module;
        module.dwSize = sizeof module;
        for (BOOL m = Module32First(modules, &module); m; m = Module32Next(modules, &module)) {
            if (lstrcmpiA(module.szModule, name) == 0) {
                found = 1;
                break;
            }
        }
        CloseHandle(modules);
    }
    CloseHandle(processes);
    return found;
}

uint32_t GetFileDosStamp(const char *path)
{
    HANDLE file = OpenExclusive(path);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    FILETIME written;
    BOOL ok = GetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    WORD date = 0, time = 0;
    if (!ok || !FileTimeToDosDateTime(&written, &date, &time))
        return 0;
    return ((uint32_t)date << 16) | time;
}

uint32_t GetFileSizeByName(const char *path)
{
    HANDLE file = OpenExclusive(path);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD size = GetFileSize(file, nullptr);
    CloseHandle(file);
    return size == INVALID_FILE_SIZE ? 0 : size;
}
