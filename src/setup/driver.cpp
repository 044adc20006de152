// The setup driver's operations: starting outside programs, the checks at
// start-up, the relaunch from a temporary copy and the end of the run.
// WinMain (main.cpp) calls them in the order of one run.
#include "setup/setup.h"

#include "install/install.h"
#include "integration/integration.h"
#include "package/package.h"
#include "support/support.h"
#include "ui/resources/resource.h"
#include "ui/ui.h"

#include <stdio.h>
#include <string.h>

static const char kBrowserKey[] = "Software\\Microsoft\\Internet Explorer";
// Windows runs what is listed here once, at its next start, before the
// user's programs; that is when the deferred system files can be replaced.
static const char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
static const char kRunOnceValue[] = "ZOVRestSys";
// "ZOV31\SETUP16.EXE", the 16-bit setup for machines below the minimum.
static const UINT kAlternativeSetupString = 34012;

const char *original_command_line;

// ---- outside programs ----------------------------------------------------------

HANDLE RunProgram(const char *path, const char *arguments, int show)
{
    // The program reads its own path as the first word of its command
    // line: quoted, a path with blanks ("C:\Program Files\...") stays whole
    // and the arguments after it are read as arguments.
    char line[RUN_LINE_BUF];
    char quoted[PATH_BUF + 2];
    int n = QuotePath(quoted, sizeof quoted, path)
        ? snprintf(line, sizeof line, "%s %s", quoted, arguments ? arguments : "")
        : -1;
    if (n < 0 || (size_t)n >= sizeof line) {
        LogMessage("Command line too long: %s", path);
        return NULL;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = (WORD)show;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    if (!CreateProcessA(path, line, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL,
                        &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    return process.hProcess;
}

int RunAndWait(const char *path, const char *arguments)
{
    HANDLE process = RunProgram(path, arguments, SW_SHOWNORMAL);
    if (!process)
        return 0;
    // No time-out: only the program's end or Windows shutting down ends it.
    while (!windows_ending) {
        if (WaitForSingleObject(process, 500) != WAIT_TIMEOUT)
            break;
        PumpMessages();
    }
    CloseHandle(process);
    return 1;
}

int WindowClassExists(const char *class_name)
{
    return FindWindowA(class_name, NULL) != NULL;
}

int IsCdRomDrive(int drive)
{
    if (drive < 0 || drive > 25)
        return 0;
    char root[4];
    wsprintfA(root, "%c:\\", 'A' + drive);
    return GetDriveTypeA(root) == DRIVE_CDROM;
}

// ---- start-up ------------------------------------------------------------------

// The instance that started this one (the copy relaunched from the disk,
// or the previous disk of a set) is still closing its frame for a moment
// after it started us; another run is one whose frame stays.
static HWND LastingOtherFrame()
{
    for (int waited = 0; ; waited += 250) {
        HWND other = FindWindowA("_ZOVSETUP_Frame", NULL);
        if (!other || waited >= 5000)
            return other;
        Sleep(250);
    }
}

int CheckOtherInstances()
{
    HWND other = LastingOtherFrame();
    if (other) {
        SetForegroundWindow(other);
        return 0;
    }
    if (WindowClassExists("ZOV Frame") || WindowClassExists("ZOV Frame25") ||
        GetModuleHandleA(LoadShortString(IDS_CLIENT_MODULE))) {
        ShowErrorBox(LoadMessage(1, IDS_CLIENT_RUNNING));
        return 0;
    }
    return 1;
}

// "setupthp.exe" in C:\RECYCLED\ when that exists, else in the temporary
// directory. 0 when the path would not fit 260 bytes.
static int TemporaryCopyPath(char *out)
{
    char dir[PATH_BUF];
    if (GetFileAttributesA("C:\\RECYCLED") != INVALID_FILE_ATTRIBUTES)
        CopyText(dir, sizeof dir, "C:\\RECYCLED\\");
    else if (GetTempPathA(257, dir) == 0 || strlen(dir) >= 257)
        dir[0] = '\0';
    if (snprintf(out, PATH_BUF, "%ssetupthp.exe", dir) >= PATH_BUF) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int MakeTemporaryCopy(char *out)
{
    if (!TemporaryCopyPath(out)) {
        setup_error = ERR_COPY_CREATE;
        return 0;
    }
    HANDLE file = CreateFileA(out, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        setup_error = ERR_COPY_CREATE;
        return 0;
    }
    // The image without its package: the first package_offset bytes.
    FileEntry image;
    memset(&image, 0, sizeof image);
    image.size = package_offset;
    image.packed_size = package_offset;
    image.offset = 0;
    int copied = CopyMemberBytes(file, &image, NULL, 0);
    if (!CloseHandle(file) && copied) {
        setup_error = ERR_COPY_CLOSE;
        return 0;
    }
    return copied;
}

int RelaunchFromTemporaryCopy()
{
    if (explicit_package)
        return 0;
    char own[PATH_BUF];
    DWORD n = GetModuleFileNameA(NULL, own, 257);
    if (n == 0 || n >= 257)
        own[0] = '\0';
    CharUpperA(own);
    if (!IsCdRomDrive(own[0] - 'A') && !relaunch_from_temp)
        return 0;

    // The line must fit before anything is written: a cut line would start
    // the copy with a different package path or options.
    // Both paths are quoted: the copy's own (a temporary directory may have
    // blanks) and the package's, which ParseCommandLine reads whole.
    char copy[PATH_BUF];
    char line[RELAUNCH_LINE_BUF];
    const char *original = original_command_line ? original_command_line : "";
    TemporaryCopyPath(copy);
    char quoted_copy[PATH_BUF + 2], quoted_package[PATH_BUF + 2];
    int len = QuotePath(quoted_copy, sizeof quoted_copy, copy) &&
                      QuotePath(quoted_package, sizeof quoted_package, package_path)
        ? snprintf(line, sizeof line, "%s -T %lu -X %s %s", quoted_copy,
                   (unsigned long)package_offset, quoted_package, original)
        : -1;
    if (len < 0 || (size_t)len >= sizeof line) {
        LogMessage("Relaunch line too long");
        return 0;
    }
    if (!MakeTemporaryCopy(copy))
        return 0;
    if (WinExec(line, SW_SHOW) < 32)
        return 0;
    quit_flag = 1;
    return 1;
}

// ---- prerequisite checks ----------------------------------------------------------

// The 16-bit alternative setup lies beside the package's directory: the
// directory part shortened by five characters, then "ZOV31\SETUP16.EXE".
static void StartAlternativeSetup()
{
    char dir[PATH_BUF];
    DirectoryPart(dir, package_path);
    size_t len = strlen(dir);
    if (len < 5)
        return;
    dir[len - 5] = '\0';
    char path[PATH_BUF];
    if (snprintf(path, sizeof path, "%s%s", dir, LoadShortString(kAlternativeSetupString)) >=
        (int)sizeof path)
        return;
    HANDLE process = RunProgram(path, "", SW_SHOWNORMAL);
    if (process)
        CloseHandle(process);
}

void CheckHardware()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    MEMORYSTATUS memory;
    memory.dwLength = sizeof memory;
    GlobalMemoryStatus(&memory);
    if (system.dwProcessorType < 586 || memory.dwTotalPhys < 15000000) {
        int r = ShowDialog(IDD_HARDWARE, NULL);
        if (r == CMD_DISK_OK) {
            StartAlternativeSetup();
            quit_flag = 1;
        } else if (r == CMD_CANCEL) {
            quit_flag = 1;
        }
    }
    if (!quit_flag) {
        int r = ShowDialog(IDD_SYSTEM_CHECK, NULL);
        if (r == CMD_RUN_CHECK) {
            StartAlternativeSetup();
            quit_flag = 1;
        } else if (r == CMD_CANCEL) {
            quit_flag = 1;
        }
    }
}

int ReadBrowserBuild()
{
    // The value is taken into a generous buffer and then cut to the 15
    // characters the build text may have, so a long value cannot overrun.
    char text[REGISTRY_VALUE_BUF];
    if (ReadRegistryString(HKEY_LOCAL_MACHINE, kBrowserKey, "Build", text) != 0)
        return 0;
    text[MSIE_BUILD_BUF - 1] = '\0';
    int build = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        if (build > 100000000)
            break;
        build = build * 10 + (*p - '0');
    }
    installed_msie_build = build;
    return 1;
}

void CheckBrowser()
{
    if (required_msie_build == 0 || msie_installers.count != 0)
        return;
    ReadBrowserBuild();
    if (installed_msie_build < (int)required_msie_build) {
        LogMessage("Required MSIE not present");
        ShowErrorBox(LoadMessage(1, IDS_NEED_MSIE));
        quit_flag = 1;
    }
}

void CheckPlatform()
{
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;   // 148 bytes
    if (!GetVersionExA(&version))
        return;
    if (version.dwPlatformId == VER_PLATFORM_WIN32s) {
        ShowErrorBox(LoadMessage(1, IDS_NEED_WIN95));
        quit_flag = 1;
    } else if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        ShowErrorBox(LoadMessage(1, IDS_ONLY_WIN95));
        quit_flag = 1;
    }
}

// ---- the end of the run -------------------------------------------------------------

void AbortBranch()
{
    // A client left between its old and new files is not "installed":
    // the error that says so stays, and nothing claims otherwise.
    if (continuation && later_disk_tag_2[0] == '\0' && setup_error != ERR_UNDO_INCOMPLETE) {
        if (!quiet_finish)
            ShowDialog(IDD_PARTLY_INSTALLED, NULL);
        // An earlier disk installed the client: nothing to report.
        setup_error = 0;
    }
}

void ReleasePackage()
{
    if (package_handle != INVALID_HANDLE_VALUE && package_handle != NULL) {
        CloseHandle(package_handle);
        package_handle = INVALID_HANDLE_VALUE;
    }
    if (copy_buffer) {
        FreeBlock(copy_buffer);
        copy_buffer = NULL;
    }
    UnloadDecompressor();
    FreePackageTables();
}

// One clean-up line for the files of `extension` in client_dir\tod, the
// pattern in the form COMMAND.COM reads whole (DosLinePath).
static void WriteCleanUpLine(const char *extension)
{
    char tail[16];
    snprintf(tail, sizeof tail, "\\tod\\*.%s", extension);
    // A client at a drive root is held as "C:\"; the tail brings its own.
    char dir[CLIENT_DIR_BUF];
    CopyText(dir, sizeof dir, client_dir);
    StripTrailingBackslash(dir);
    char pattern[PATH_BUF + 16];
    if (!DosLinePath(pattern, sizeof pattern, dir, tail))
        return;
    char line[2 * sizeof pattern + 32];
    int n = snprintf(line, sizeof line, "if exist %s del %s\r\n\r\n", pattern, pattern);
    if (n < 0 || (size_t)n >= sizeof line)
        return;
    DWORD written;
    WriteFile(restsys_handle, line, (DWORD)n, &written, NULL);
}

static int BatchIsOpen()
{
    return restsys_handle != NULL && restsys_handle != INVALID_HANDLE_VALUE;
}

// True when the batch file holds a deferred replacement ("copy ... > nul").
static int BatchHasDeferredCopies()
{
    HANDLE file = CreateFileA(restsys_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD size = GetFileSize(file, NULL);
    int found = 0;
    if (size != INVALID_FILE_SIZE && size > 0 && size < 1024 * 1024) {
        char *text = (char *)AllocBlock(size + 1);
        DWORD got = 0;
        if (ReadFile(file, text, size, &got, NULL)) {
            text[got] = '\0';
            for (char *line = text; line && *line; ) {
                if (_strnicmp(line, "copy ", 5) == 0) {
                    found = 1;
                    break;
                }
                line = strchr(line, '\n');
                if (line)
                    line++;
            }
        }
        FreeBlock(text);
    }
    CloseHandle(file);
    return found;
}

int ScheduleRestsysBatch()
{
    if (!restsys_path[0] || !BatchHasDeferredCopies())
        return 0;
    char shell[PATH_BUF];
    DWORD n = GetEnvironmentVariableA("COMSPEC", shell, sizeof shell);
    if (n == 0 || n >= sizeof shell)
        JoinPath(shell, windows_dir, "COMMAND.COM", (char *)NULL);
    // COMMAND.COM reads what follows /c as a command line of its own.
    char dos_shell[PATH_BUF + 2], dos_batch[PATH_BUF + 2];
    if (!DosLinePath(dos_shell, sizeof dos_shell, shell, nullptr) ||
        !DosLinePath(dos_batch, sizeof dos_batch, restsys_path, nullptr))
        return 0;
    char command[2 * PATH_BUF + 16];
    if (snprintf(command, sizeof command, "%s /c %s", dos_shell, dos_batch) >=
        (int)sizeof command)
        return 0;
    HKEY key;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kRunOnceKey, &key) != ERROR_SUCCESS)
        return 0;
    LONG r = RegSetValueExA(key, kRunOnceValue, 0, REG_SZ, (const BYTE *)command,
                            (DWORD)strlen(command) + 1);
    RegCloseKey(key);
    // Nothing is logged here: the log was flushed before the batch file
    // was finished.
    return r == ERROR_SUCCESS;
}

void EndOfRun()
{
    // E1: the fallback program replaces the error report. Not for a client
    // left between its old and new files: another installer run over it
    // would be rolled back by the next start, which must first put the
    // old files back.
    if (offer_fallback && setup_error != ERR_UNDO_INCOMPLETE) {
        setup_error = 0;
        WriteOutLog();
        if (ShowDialog(IDD_FALLBACK, NULL) == CMD_RUN_FALLBACK) {
            char dir[PATH_BUF], path[PATH_BUF];
            DirectoryPart(dir, package_path);
            if (JoinPath(path, dir, fallback_program, (char *)NULL)) {
                HANDLE process = RunProgram(path, "", SW_SHOWNORMAL);
                if (process)
                    CloseHandle(process);
            }
        }
    }
    DestroyFrame();
    LogMessage("Peak handles = %u", (unsigned)PeakBlockCount());
    if (setup_error) {
        LogMessage("Fatal error #%u", (unsigned)setup_error);
        WriteOutLog();
        ShowErrorBox(LoadMessage(2, IDS_FATAL_ERROR, IDS_FATAL_ERROR_HELP),
                     (unsigned)setup_error);
    }
    FlushLog();
    UnregisterDdeClientClass();

    // E7: the clean-up lines close the batch file.
    int batch_kept = 0;
    if ((in_place_update || defer_system_files) && BatchIsOpen()) {
        if (in_place_update) {
            static const char *const extensions[] = {"tod", "utf", "aaa", "phx", "exe", "dll"};
            for (const char *extension : extensions)
                WriteCleanUpLine(extension);
        }
        CloseHandle(restsys_handle);
        restsys_handle = NULL;
        // A batch that still has system files to replace must outlive this
        // run: Windows runs it at its next start, whether the user restarts
        // now or later.
        // An update that did not commit replaces nothing later either.
        batch_kept = update_committed && ScheduleRestsysBatch();
    }

    // E8: restart Windows.
    if (!next_disk_started && restart_needed && quit_flag != 1 && cancel_request != 1) {
        AddClientToRunLine();
        ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
    }
    // A run that did not commit has had its batch file taken out by the
    // rollback, and a batch file an earlier update left waiting put back.
    if (restsys_path[0] && !batch_kept && update_committed)
        DeleteFileA(restsys_path);
    // A client left between its old and new files is not started: it
    // would hold open the files the next start must put back.
    if (!restart_needed && in_place_update && setup_error != ERR_UNDO_INCOMPLETE)
        RunClientProgram();
    quit_flag = 0;
}
