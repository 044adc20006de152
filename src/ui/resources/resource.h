#pragma once
// Resource ids of the program: one header for the resource script and the
// code. Ranges: RCDATA 100, dialogs 200-299, icons and bitmaps 300-399,
// commands 400-418, controls 500-1599, strings 34000-34999.

// ---- Icons, bitmaps, raw data ------------------------------------------------
#define IDR_PACKAGE_LOCATOR 100
#define IDI_SETUP 300                // top left of every dialog
#define IDB_TITLE 350                // 268 x 94, 1 bpp, white title on black

// ---- Dialog templates ----------------------------------------------------------
// Caption-less progress dialogs, opened modeless.
#define IDD_PROGRESS 200             // update progress: 503 file, 502 gauge
#define IDD_SEARCH 202               // disk search: 501 directory, Exit
#define IDD_DB_PROGRESS 210          // database update: 502 gauge
#define IDD_INSTALL_PROGRESS 220     // install progress with Cancel
// Captioned modal dialogs.
#define IDD_WELCOME 201              // Update / Review / Exit, 503 text
#define IDD_CONFIRM_EXIT 205         // Resume / Exit
#define IDD_REVIEW 208               // directory edit 501: Install / Restore / Cancel
#define IDD_USER_STOPPED 212         // OK
#define IDD_UPDATED 213              // OK
#define IDD_NOT_FOUND 215            // directory edit 501, 503 text: Continue / Exit
#define IDD_RESTART_ADVISED 218      // Restart Now / Restart Later
#define IDD_NEXT_DISK 219            // 513 prompt: OK / Stop Install
#define IDD_INSTALLED 221            // OK
#define IDD_PARTLY_INSTALLED 222     // OK
#define IDD_RESTART_REQUIRED 233     // Restart Now / Restart Later
#define IDD_UPDATED_RELAUNCH 234     // OK
// Requested by the code but not in the resources: the request fails and
// the caller goes on without the dialog.
#define IDD_MERGE_A_PROGRESS 224     // modeless, database merge pass A
#define IDD_MERGE_B_PROGRESS 225     // modeless, database merge pass B
#define IDD_FALLBACK 226             // modal, offer of the fallback program
#define IDD_HARDWARE 227             // modal, hardware below the minimum
#define IDD_SYSTEM_CHECK 228         // modal, system check
#define IDD_CHOOSE_ADDONS 235        // modal, choice of add-ons
#define IDD_FIRST 200                // range loaded at start-up
#define IDD_LAST 235

// ---- Commands (a modal dialog ends with the id of its command) -----------------
#define CMD_FIRST 400                // 400..418 end a modal dialog
#define CMD_UPDATE 401               // Update (201)
#define CMD_REVIEW 402               // Review (201)
#define CMD_EXIT 403                 // Exit (201, 202, 205), Stop Install (219)
#define CMD_CANCEL 406               // Cancel (208, 220), Exit (215), Restart Later
                                     // (218, 233); also the system-menu Close
#define CMD_RESUME 407               // Resume (205)
#define CMD_OK 408                   // OK (212, 213, 221, 222, 234), Install (208),
                                     // Continue (215), Restart Now (218, 233)
#define CMD_RESTORE 409              // Restore (208)
#define CMD_DISK_OK 412              // OK (219)
#define CMD_RUN_FALLBACK 413         // 226 (template absent)
#define CMD_RUN_CHECK 414            // 228 (template absent)
#define CMD_LAST 418

// ---- Controls --------------------------------------------------------------------
#define IDC_DIRECTORY 501            // edit field (208, 215); location text (202)
#define IDC_GAUGE 502                // progress gauge (200, 210, 220)
#define IDC_TEXT 503                 // description or current file
#define IDC_DISK_PROMPT 513          // disk prompt (219)
#define IDC_RULE 1502                // horizontal rule (201)
#define IDC_FIXED 1100               // the icon and the other fixed texts (not -1,
                                     // which is a message box's text)
// The first fixed text of each template carries 1000 + the template's id,
// so that a dialog can be told from the others by its controls alone
// (screen readers, the tests acting as the user).
#define IDC_HEAD_200 1200
#define IDC_HEAD_201 1201
#define IDC_HEAD_202 1202
#define IDC_HEAD_205 1205
#define IDC_HEAD_208 1208
#define IDC_HEAD_210 1210
#define IDC_HEAD_212 1212
#define IDC_HEAD_213 1213
#define IDC_HEAD_215 1215
#define IDC_HEAD_218 1218
#define IDC_HEAD_219 1219
#define IDC_HEAD_220 1220
#define IDC_HEAD_221 1221
#define IDC_HEAD_222 1222
#define IDC_HEAD_233 1233
#define IDC_HEAD_234 1234

// ---- Strings ---------------------------------------------------------------------
#define IDS_CLIENT_RUNNING 34001
#define IDS_FATAL_ERROR 34002        // %u = setup error code; 34003 follows
#define IDS_FATAL_ERROR_HELP 34003
#define IDS_SYSTEM_FILE_BUSY 34004
#define IDS_CONFIRM_CANCEL 34006
#define IDS_CLIENT_MODULE 34007      // "DIZO.EXE", a name
#define IDS_GAME_MEMBER 34008        // "DOSGAME.EXE", a name
#define IDS_NEED_WIN95 34010
#define IDS_ONLY_WIN95 34011
#define IDS_NEED_MSIE 34013
#define IDS_MSIE_FAILED 34014        // 34015 and 34016 follow
#define IDS_MSIE_NO_BROWSER 34015
#define IDS_MSIE_TRY_AGAIN 34016
#define IDS_RESTART_NOW 34019
#define IDS_OFFER_ADDONS 34021
#define IDS_NO_DISK_SPACE 34050
#define IDS_GAME_PIF 34080           // "DOSGAME.PIF", a name
#define IDS_NO_MEMORY 34200
#define IDS_CANNOT_CONTINUE 34202
#define IDS_TOO_MANY_DIALOGS 34300
#define IDS_NO_DIALOG_PROC 34301     // %d = template id
#define IDS_DIALOG_FAILED 34302      // %d = template id
#define IDS_NO_SUCH_DIALOG 34303
#define IDS_CAPTION 34304            // "Setup", every message box
#define IDS_OLE_TOO_OLD 34305
#define IDS_PRODUCT 34306            // "ZOV"
#define IDS_INSERT_DISK 34308        // %s = next_disk_label
#define IDS_DB_DISK_FULL 34400       // %c = drive letter
#define IDS_CANCEL_EXITS 34702
#define IDS_BAD_DIRECTORY 34706
#define IDS_FREE_SPACE_HINT 34716
#define IDS_DRIVE_TOO_SMALL 34800
#define IDS_NEED_SPACE 34801         // %lu = bytes; 34716, 34702 follow
#define IDS_NOT_FIRST_DISK 34802
#define IDS_UNINSTALLER_NAME 34912   // not in the table: an empty text
