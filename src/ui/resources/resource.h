#pragma once
// Resource ids of the program: one header for the resource script and the
// code. Ranges: icons and bitmaps 300-399, commands 400-418, dialogs
// 200-299, controls 500-1599, strings 34000-34999, RCDATA 100.

// ---- Icons, bitmaps, raw data ------------------------------------------------
#define IDR_PACKAGE_LOCATOR 100

// ---- Strings -----------------------------------------------------------------
#define IDS_NO_DISK_SPACE 34050
#define IDS_NO_MEMORY 34200
#define IDS_CANNOT_CONTINUE 34202
