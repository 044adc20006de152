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

uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The member's last bytes, as CheckMemberArchive read them into
// copy_buffer: [tail_start, entry's packed size).
uint32_t tail_start;

// Reads `count` bytes at `at` bytes into the member's stored bytes; from
// the tail already read when they lie there (a small member lies there
// whole, so its headers cost no further reads).
int ReadMemberAt(const FileEntry *entry, uint32_t at, void *buffer, uint16_t count)
{
    if (at >= tail_start && at <= entry->packed_size && count <= entry->packed_size - at &&
        buffer != copy_buffer) {
        memcpy(buffer, copy_buffer + (at - tail_start), count);
        return 1;
    }
    LONG high = 0;
    SetLastError(NO_ERROR);
    if (SetFilePointer(package_handle, (LONG)(entry->offset + at), &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        setup_error = ERR_MEMBER_SEEK;
        return 0;
    }
    if (!ReadPackageBytes(buffer, count)) {
        setup_error = ERR_MEMBER_READ;
        return 0;
    }
    return 1;
}

int RefuseMember(const FileEntry *entry, const char *why)
{
    LogMessage("Member %s refused: %s", entry->name, why);
    setup_error = ERR_MEMBER_ARCHIVE;
    return 0;
}

// The stored name of a header (`length` bytes at `bytes`) is the entry's
// file name.
int IsEntryName(const FileEntry *entry, const uint8_t *bytes, uint16_t length)
{
    char stored[PATH_BUF];
    if (length >= sizeof stored)
        return 0;
    memcpy(stored, bytes, length);
    stored[length] = 0;
    return strlen(stored) == length && EqualNames(stored, FilePart(entry->name));
}

}  // namespace

int CheckMemberArchive(const FileEntry *entry)
{
    enum { END_SIZE = 22, CENTRAL_SIZE = 46, LOCAL_SIZE = 30 };
    uint32_t packed = entry->packed_size;
    if (packed < END_SIZE)
        return RefuseMember(entry, "no archive");
    // The end record with its comment lies in the last bytes; a comment
    // longer than the copy buffer holds is refused rather than searched.
    uint32_t tail = packed < COPY_BUFFER_SIZE ? packed : (uint32_t)COPY_BUFFER_SIZE;
    tail_start = packed;   // nothing read yet
    if (!ReadMemberAt(entry, packed - tail, copy_buffer, (uint16_t)tail))
        return 0;
    tail_start = packed - tail;
    // The last signature whose comment reaches exactly to the end, as the
    // library looks for it.
    const uint8_t *end = nullptr;
    for (uint32_t i = tail - END_SIZE + 1; i-- > 0;) {
        const uint8_t *p = copy_buffer + i;
        if (Get32(p) == 0x06054B50 && i + END_SIZE + Get16(p + 20) == tail) {
            end = p;
            break;
        }
    }
    if (!end)
        return RefuseMember(entry, "no end record");
    uint32_t end_at = packed - tail + (uint32_t)(end - copy_buffer);
    uint32_t central_size = Get32(end + 12), central_at = Get32(end + 16);
    if (Get16(end + 4) || Get16(end + 6) || Get16(end + 8) != 1 || Get16(end + 10) != 1 ||
        central_at > end_at || central_size > end_at - central_at || central_size < CENTRAL_SIZE)
        return RefuseMember(entry, "not one file");

    uint8_t header[CENTRAL_SIZE + PATH_BUF];
    if (!ReadMemberAt(entry, central_at, header, CENTRAL_SIZE))
        return 0;
    uint16_t name_length = Get16(header + 28);
    uint32_t size = Get32(header + 24), local_at = Get32(header + 42);
    if (Get32(header) != 0x02014B50 || name_length >= PATH_BUF ||
        CENTRAL_SIZE + (uint32_t)name_length > central_size)
        return RefuseMember(entry, "damaged directory");
    if (!ReadMemberAt(entry, central_at + CENTRAL_SIZE, header + CENTRAL_SIZE, name_length))
        return 0;
    if (!IsEntryName(entry, header + CENTRAL_SIZE, name_length))
        return RefuseMember(entry, "another name stored");
    if (size != entry->size)
        return RefuseMember(entry, "another size stored");

    // The local header names the same file, for a library that reads it.
    uint8_t local[LOCAL_SIZE + PATH_BUF];
    if (local_at > central_at || central_at - local_at < LOCAL_SIZE)
        return RefuseMember(entry, "damaged directory");
    if (!ReadMemberAt(entry, local_at, local, LOCAL_SIZE))
        return 0;
    uint16_t local_length = Get16(local + 26), flags = Get16(local + 6);
    if (Get32(local) != 0x04034B50 || local_length >= PATH_BUF ||
        central_at - local_at - LOCAL_SIZE < local_length)
        return RefuseMember(entry, "damaged directory");
    if (!ReadMemberAt(entry, local_at + LOCAL_SIZE, local + LOCAL_SIZE, local_length))
        return 0;
    if (!IsEntryName(entry, local + LOCAL_SIZE, local_length))
        return RefuseMember(entry, "another name stored");
    // Without a trailing descriptor (flag 8) the local sizes are real too.
    if (!(flags & 8) && Get32(local + 22) != entry->size)
        return RefuseMember(entry, "another size stored");
    return 1;
}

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
