// Members out of the package, and the decompression library that expands
// them. Every member is a one-file ZIP archive; the library dunzip32.dll
// (loaded from client_dir, possibly written there from the package first)
// expands it into a directory.
#include "install/install.h"

#include <string.h>
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

uint16_t skip_first;

namespace {

const char kLibraryName[] = "dunzip32.dll";
const char kLibraryEntry[] = "dunzip";

typedef uint32_t(WINAPI *DecompressorEntry)(void *record);

// Loaded by LoadDecompressor, freed by UnloadDecompressor (ReleasePackage).
HMODULE decompressor;
DecompressorEntry decompressor_entry;

// The request record lives in static storage: the library may keep the
// addresses it was given for the length of the call only, but a static
// record keeps the byte layout inspectable between calls.
uint8_t unzip_record[UNZIP_RECORD_SIZE];

void PutRecord32(uint32_t offset, uint32_t value)
{
    if (offset + 4 > sizeof unzip_record)
        return;
    for (int i = 0; i < 4; i++)
        unzip_record[offset + i] = (uint8_t)(value >> (8 * i));
}

uint32_t Address(const void *p) { return (uint32_t)(uintptr_t)p; }

// The library reports progress and the member it is about to write through
// these; the installation loop drives its own gauge, so both only agree.
BOOL WINAPI ProgressCallback(DWORD, DWORD, DWORD) { return 1; }
BOOL WINAPI MemberCallback(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) { return 1; }

int CopyMember(HANDLE file, const FileEntry *entry, HWND dialog, uint32_t start, uint32_t scale)
{
    LONG high = 0;
    if (SetFilePointer(package_handle, (LONG)entry->offset, &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        setup_error = ERR_MEMBER_SEEK;
        return 0;
    }
    HWND gauge = DialogItem(dialog, IDC_GAUGE);
    uint32_t copied = 0;
    uint32_t chunk = COPY_CHUNK;
    while (copied < entry->packed_size) {
        if (entry->packed_size - copied < chunk)
            chunk = entry->packed_size - copied;
        if (!ReadPackageBytes(copy_buffer, (uint16_t)chunk)) {
            setup_error = ERR_MEMBER_READ;
            return 0;
        }
        if (!WriteWithRetry(file, copy_buffer, chunk)) {
            setup_error = ERR_COPY_WRITE;
            return 0;
        }
        if (gauge)
            SendMessageA(gauge, GAUGE_SETPOS, 0, (LPARAM)((start + copied) / scale));
        copied += chunk;
    }
    return 1;
}

}  // namespace

int ExtractDecompressor()
{
    skip_first = 0;
    if (file_count == 0 || lstrcmpiA(file_table[0]->name, kLibraryName) != 0)
        return 1;   // the library must already be in client_dir
    skip_first = 1;
    char path[CLIENT_DIR_BUF];
    // The client's own copy is kept aside until the update commits.
    HANDLE file = JournalReplace(ClientPath(path, kLibraryName))
        ? CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr)
        : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        setup_error = ERR_COPY_CREATE;
        return 0;
    }
    if (!CopyMemberBytes(file, file_table[0], nullptr, 0)) {
        CloseHandle(file);
        return 0;
    }
    if (!CloseHandle(file)) {
        setup_error = ERR_COPY_CLOSE;
        return 0;
    }
    return 1;
}

int LoadDecompressor()
{
    char path[CLIENT_DIR_BUF];
    if (!decompressor) {
        decompressor = LoadLibraryA(ClientPath(path, kLibraryName));
        if (!decompressor) {
            setup_error = ERR_DECOMP_LOAD;
            return 0;
        }
    }
    decompressor_entry = (DecompressorEntry)(void *)GetProcAddress(decompressor, kLibraryEntry);
    if (!decompressor_entry) {
        setup_error = ERR_DECOMP_ENTRY;
        return 0;
    }
    return 1;
}

void UnloadDecompressor()
{
    if (decompressor)
        FreeLibrary(decompressor);
    decompressor = nullptr;
    decompressor_entry = nullptr;
}

int CopyMemberBytes(HANDLE file, const FileEntry *entry, HWND dialog, uint32_t start)
{
    return CopyMember(file, entry, dialog, start, 1);
}

int CopyMemberBytes(HANDLE file, const FileEntry *entry, HWND dialog, uint32_t start,
                    uint32_t scale)
{
    return CopyMember(file, entry, dialog, start, scale ? scale : 1);
}

uint32_t UnzipToDirectory(HWND dialog, const char *archive, const char *directory)
{
    // The record is first set to the library's defaults, then to this
    // request: expand (8) the archive into the directory, no overwrite
    // prompt, callbacks that always agree.
    memset(unzip_record, 0, sizeof unzip_record);
    PutRecord32(0, UNZIP_RECORD_SIZE);
    PutRecord32(4, 9);
    PutRecord32(20, 0xFFFFFFFFu);
    PutRecord32(36, 1);
    PutRecord32(40, 1);
    PutRecord32(48, 1);
    PutRecord32(52, 1);
    PutRecord32(56, 1);

    PutRecord32(24, Address(directory));
    PutRecord32(8, Address(archive));
    PutRecord32(56, 0);
    PutRecord32(20, 0);
    PutRecord32(16, 0);
    PutRecord32(4, 8);
    PutRecord32(68, Address((const void *)&ProgressCallback));
    PutRecord32(100, Address((const void *)&MemberCallback));
    if (!decompressor_entry)
        return ERR_DECOMP_ENTRY;
    return decompressor_entry(unzip_record);
}

const uint8_t *UnzipRecord() { return unzip_record; }
