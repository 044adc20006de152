// After the update proper: the version file, hxinst32.dll, the outside
// programs the package names, the next disk and the closing dialogs. The
// restart itself and the relaunch of the client belong to the end of run.
#include "setup/setup.h"

#include "package/package.h"
#include "support/support.h"
#include "ui/ui.h"

#include <stdio.h>
#include <string.h>

// Builds client_dir\name into `out` (260 bytes); 0 when it does not fit.
// JoinPath keeps one backslash after a client at a drive root ("C:\").
static int ClientProgramPath(char *out, const char *name)
{
    return JoinPath(out, client_dir, name, (char *)NULL) != NULL;
}

// ---- 1. VERSION.INF ------------------------------------------------------------

static void WriteVersionFile()
{
    if (write_version_inf != 1)
        return;
    char path[PATH_BUF];
    if (!ClientProgramPath(path, "VERSION.INF"))
        return;
    WritePrivateProfileStringA("Application Information", "Application", "zov.exe", path);
    WritePrivateProfileStringA("Application Information", "Version", client_version, path);
}

// ---- 2. hxinst32.dll -------------------------------------------------------------

// The library's exports take their arguments on the stack and leave them
// for the caller to remove.
typedef int(__cdecl *DoNotRebootProc)(int);
typedef int(__cdecl *InstallZovmacProc)(HWND);
typedef int(__cdecl *CheckRebootFlagProc)(void);

void CallInstallLibrary()
{
    char path[PATH_BUF];
    if (!ClientProgramPath(path, "hxinst32.dll"))
        return;

    // The library finds its companions in the current directory: load it
    // from within client_dir, then go back where we were.
    char *saved = (char *)AllocBlock(PATH_BUF);
    char drive = CurrentDriveLetter();
    CopyText(saved, PATH_BUF, DriveCurrentDirectory(drive));
    if (client_dir[0])
        ChangeDrive(client_dir[0]);
    ChangeDirectory(client_dir);
    HMODULE library = LoadLibraryA(path);
    ChangeDrive(drive);
    ChangeDirectory(saved);
    FreeBlock(saved);
    if (!library)
        return;

    int result = 0x7FFFFFFF;
    DoNotRebootProc do_not_reboot = (DoNotRebootProc)(void *)GetProcAddress(library, "do_not_reboot");
    if (do_not_reboot)
        result = do_not_reboot(1);
    InstallZovmacProc install_zovmac =
        (InstallZovmacProc)(void *)GetProcAddress(library, "install_zovmac");
    if (install_zovmac)
        result = install_zovmac(frame_window);
    CheckRebootFlagProc check_reboot_flag =
        (CheckRebootFlagProc)(void *)GetProcAddress(library, "check_reboot_flag");
    if (check_reboot_flag)
        result = check_reboot_flag();
    if (result != 0)
        restart_needed = 1;
    FreeLibrary(library);
}

// ---- 3. setup programs --------------------------------------------------------------

static void RunSetupPrograms()
{
    for (uint16_t i = 0; i < setup_apps.count; i++) {
        char path[PATH_BUF];
        if (!ClientProgramPath(path, setup_apps.column[0][i]))
            continue;
        LogMessage("Executing app: %s", path);
        RunAndWait(path, setup_apps.column[1][i]);
    }
}

// ---- 4. the browser -------------------------------------------------------------------

static int InRangeForFixups(uint32_t build)
{
    return build >= 1215 && build <= 1300;
}

// Runs one program of the fix-up pair and deletes it when it could start.
static void RunFixup(const char *name, const char *arguments)
{
    char path[PATH_BUF];
    if (!ClientProgramPath(path, name))
        return;
    LogMessage("Executing app: %s", path);
    if (RunAndWait(path, arguments))
        DeleteFileA(path);
}

static void RunFixupPair()
{
    RunFixup("VADEVIZ.EXE", "/Q:a");
    RunFixup("ROZA2ZAZ.EXE", "/Q:A /R:N");
}

// 0 when Windows asked to shut down while the installers ran.
static int CheckBrowserAfterUpdate()
{
    ReadBrowserBuild();
    if (installed_msie_build >= (int)required_msie_build) {
        if (InRangeForFixups(required_msie_build))
            RunFixupPair();
        return 1;
    }
    LogMessage("User needs MSIE to be installed");
    if (msie_installers.count == 0)
        return 1;
    for (;;) {
        for (uint16_t i = 0; i < msie_installers.count; i++) {
            char path[PATH_BUF];
            if (!ClientProgramPath(path, msie_installers.column[0][i]))
                continue;
            LogMessage("Executing app: %s", path);
            RunAndWait(path, "");
        }
        // Only the exact build counts as installed.
        if (ReadBrowserBuild() && installed_msie_build == (int)required_msie_build)
            break;
        LogMessage("MSIE install failed");
        if (!AskYesNo(LoadMessage(3, IDS_MSIE_FAILED, IDS_MSIE_NO_BROWSER, IDS_MSIE_TRY_AGAIN)))
            break;
    }
    if (InRangeForFixups(required_msie_build)) {
        uint32_t ending = windows_ending;
        RunFixupPair();
        windows_ending = ending;
    }
    return !windows_ending;
}

// ---- 5. add-ons -----------------------------------------------------------------------

// Set by the add-on choice (dialog 235) for each add-on left out.
static uint8_t addon_skip[ADDON_MAX];

static void RunAddons()
{
    if (addon_apps.count == 0 || !AskYesNo(LoadMessage(1, IDS_OFFER_ADDONS)))
        return;
    if (choose_addons &&
        DialogBoxParamA(app_instance, MAKEINTRESOURCEA(IDD_CHOOSE_ADDONS), frame_window,
                        GenericDialogProc, 0) != CMD_UPDATE)
        return;
    // An add-on installer asks for a restart by writing "YES" here.
    WriteProfileStringA("DIZO", "Restart", "");
    SetCursor(LoadCursor(NULL, IDC_WAIT));
    for (uint16_t i = 0; i < addon_apps.count && i < ADDON_MAX; i++) {
        if (addon_skip[i])
            continue;
        char path[PATH_BUF];
        if (!ClientProgramPath(path, addon_apps.column[0][i]))
            continue;
        LogMessage("Installing addon app: %s %s", path, addon_apps.column[1][i]);
        HANDLE process = RunProgram(path, addon_apps.column[1][i], SW_SHOWNORMAL);
        if (!process)
            continue;
        while (!windows_ending) {
            SetCursor(LoadCursor(NULL, IDC_WAIT));
            if (WaitForSingleObject(process, 500) != WAIT_TIMEOUT)
                break;
            PumpMessages();
        }
        CloseHandle(process);
    }
    SetCursor(LoadCursor(NULL, IDC_ARROW));
    char answer[256];
    GetProfileStringA("DIZO", "Restart", "", answer, sizeof answer);
    if (lstrcmpiA(answer, "YES") == 0)
        restart_needed = 1;
}

// ---- 6. the next disk ---------------------------------------------------------------------

static void OfferNextDisk()
{
    if ((!next_disk_program[0] && !required_next_disk_program[0]) || setup_error != 0)
        return;
    for (;;) {
        int r = ShowDialog(IDD_NEXT_DISK, NULL);
        if (r == CMD_DISK_OK) {
            LogMessage("User installing next disk: %s", next_disk_program);
            next_disk_started = 1;
            // The next disk's program lies beside the package; -P is last
            // because it takes the rest of the line.
            char path[2 * PATH_BUF];
            char dir[PATH_BUF];
            int n;
            if (next_disk_program[0])
                n = snprintf(path, sizeof path, "%s\\%s", DirectoryPart(dir, package_path),
                             next_disk_program);
            else
                n = snprintf(path, sizeof path, "%s", required_next_disk_program);
            char arguments[RUN_LINE_BUF];
            int m = snprintf(arguments, sizeof arguments, "%s -P %s",
                             restart_needed ? " -R " : "", client_dir);
            if (n >= 0 && n < (int)sizeof path && m >= 0 && m < (int)sizeof arguments) {
                HANDLE process = RunProgram(path, arguments, SW_SHOWNORMAL);
                if (process) {
                    CloseHandle(process);
                    break;
                }
            }
            continue;   // back to the disk prompt
        }
        next_disk_started = 0;
        if (r == CMD_EXIT && required_next_disk_program[0]) {
            ShowDialog(IDD_USER_STOPPED, NULL);
            restart_needed = 0;
        }
        break;
    }
}

// ---- 7. the closing dialogs --------------------------------------------------------------

void RunClientProgram()
{
    // Quoted: WinExec takes the first word of the line for the program,
    // and a client in "C:\Program Files\ZOV" would otherwise be "C:\Program".
    char path[PATH_BUF], line[PATH_BUF + 2];
    if (JoinPath(path, client_dir, "zov.exe", (char *)NULL) && QuotePath(line, sizeof line, path))
        WinExec(line, SW_SHOW);
}

void StartClient()
{
    if (launch_client)
        RunClientProgram();
}

static void ShowFinalDialogs()
{
    if (next_disk_started || setup_error != 0 || required_next_disk_program[0])
        return;
    int restart_pending_here = restart_needed && (in_place_update || defer_system_files);
    if (!quiet_finish && !restart_pending_here) {
        if (!next_disk_program[0] && continuation == 1) {
            ShowDialog(IDD_INSTALLED, NULL);
            StartClient();
        } else if (in_place_update) {
            ShowDialog(IDD_UPDATED_RELAUNCH, NULL);
        } else {
            ShowDialog(IDD_UPDATED, NULL);
            StartClient();
        }
    }
    if (!restart_needed)
        return;
    if (in_place_update || defer_system_files) {
        if (ShowDialog(IDD_RESTART_REQUIRED, NULL) != CMD_OK &&
            !AskYesNo(LoadMessage(1, IDS_RESTART_NOW)))
            restart_needed = 0;
    } else if (ShowDialog(IDD_RESTART_ADVISED, NULL) != CMD_OK) {
        restart_needed = 0;
    }
}

int RunPostUpdateActions()
{
    WriteVersionFile();
    CallInstallLibrary();
    RunSetupPrograms();
    if (required_msie_build != 0) {
        if (!CheckBrowserAfterUpdate())
            return 0;
    } else {
        ReadBrowserBuild();
    }
    RunAddons();
    OfferNextDisk();
    ShowFinalDialogs();
    return 1;
}
