// dunzip32.dll: expands the one member of a ZIP archive (stored or
// deflate) into a directory. The central directory is the authority for the
// member's name, sizes and CRC-32, so archives written with a trailing data
// descriptor (streamed writers) are read like any other. The output goes to
// a temporary file in the destination directory and takes the member's name
// only after the CRC-32 and size have been checked.
#include <windows.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>
#include "dunzip.h"

namespace {

enum {
    RECORD_SIZE = 142,
    OP_EXPAND = 8,
    IN_BUF = 64 * 1024,
    OUT_BUF = 256 * 1024,
    EOCD_SIZE = 22,
    EOCD_SEARCH = EOCD_SIZE + 0xFFFF,   // the record plus the longest comment
    CENTRAL_SIZE = 46,
    LOCAL_SIZE = 30,
    SIG_LOCAL = 0x04034b50,
    SIG_CENTRAL = 0x02014b50,
    SIG_EOCD = 0x06054b50,
};

typedef BOOL(WINAPI *ProgressFn)(DWORD, DWORD, DWORD);
typedef BOOL(WINAPI *MemberFn)(const char *, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD);

uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// What the central directory says about the one member.
struct Member {
    char name[MAX_PATH];
    uint16_t flags, method;
    uint32_t dos_stamp, crc, packed, size, local_offset;
    uint32_t data_offset;       // first byte of the stored data
};

// Reads exactly `count` bytes at `offset`.
int ReadAt(HANDLE file, uint32_t offset, void *buffer, uint32_t count) {
    if (SetFilePointer(file, (LONG)offset, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        return 0;
    DWORD got = 0;
    return ReadFile(file, buffer, count, &got, NULL) && got == count;
}

int IsUnsafeName(const char *name, size_t length) {
    if (length == 0)
        return 1;
    // A character at a time: the trail byte of a double-byte character (in
    // the system's code page) may be 0x5C or 0x7C and is then no backslash
    // or bar, only half of a letter.
    char last = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (IsDBCSLeadByte(c)) {
            if (i + 1 >= length)
                return 1;           // a lead byte without its trail byte
            i++;
            last = 'x';
            continue;
        }
        // No directories, no drives, nothing the file system would refuse or
        // read as a device or a wildcard.
        if (c < 32 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
            c == '"' || c == '<' || c == '>' || c == '|')
            return 1;
        if (c == '.' && last == '.')
            return 1;
        last = (char)c;
    }
    // Windows drops trailing dots and spaces, which would make "." of "x."
    // style names or write a file under another name than stored.
    return last == '.' || last == ' ';
}

// True when the directory's last character is a separator. Found a
// character at a time: a double-byte character's trail byte may be 0x5C.
int EndsWithSeparator(const char *directory) {
    const char *last = directory;
    for (const char *p = directory; *p; p = CharNextA(p))
        last = p;
    return *last == '\\' || *last == '/';
}

// Finds the end record and the one central record; fills `m`.
uint32_t ReadDirectory(HANDLE file, uint8_t *scratch, Member *m) {
    DWORD high = 0;
    DWORD file_size = GetFileSize(file, &high);
    if (file_size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return DUNZIP_NO_ARCHIVE;
    if (high != 0)
        return DUNZIP_UNSUPPORTED;
    if (file_size < EOCD_SIZE)
        return DUNZIP_DAMAGED;

    uint32_t tail = file_size < (uint32_t)EOCD_SEARCH ? file_size : (uint32_t)EOCD_SEARCH;
    uint32_t tail_start = file_size - tail;
    if (!ReadAt(file, tail_start, scratch, tail))
        return DUNZIP_NO_ARCHIVE;
    // The last signature whose comment length reaches exactly to the end.
    const uint8_t *eocd = NULL;
    for (uint32_t i = tail - EOCD_SIZE + 1; i-- > 0;) {
        const uint8_t *p = scratch + i;
        if (Get32(p) == SIG_EOCD && i + EOCD_SIZE + Get16(p + 20) == tail) {
            eocd = p;
            break;
        }
    }
    if (!eocd)
        return DUNZIP_DAMAGED;
    uint16_t disk = Get16(eocd + 4), cd_disk = Get16(eocd + 6);
    uint16_t entries_here = Get16(eocd + 8), entries = Get16(eocd + 10);
    uint32_t cd_size = Get32(eocd + 12), cd_offset = Get32(eocd + 16);
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF)
        return DUNZIP_UNSUPPORTED;          // zip64
    if (disk != 0 || cd_disk != 0 || entries_here != entries)
        return DUNZIP_UNSUPPORTED;          // spanned archives
    if (entries != 1)
        return entries == 0 ? DUNZIP_DAMAGED : DUNZIP_UNSUPPORTED;
    uint32_t eocd_offset = tail_start + (uint32_t)(eocd - scratch);
    if (cd_offset > eocd_offset || cd_size > eocd_offset - cd_offset || cd_size < CENTRAL_SIZE)
        return DUNZIP_DAMAGED;

    uint8_t c[CENTRAL_SIZE];
    if (!ReadAt(file, cd_offset, c, CENTRAL_SIZE))
        return DUNZIP_NO_ARCHIVE;
    if (Get32(c) != SIG_CENTRAL)
        return DUNZIP_DAMAGED;
    m->flags = Get16(c + 8);
    m->method = Get16(c + 10);
    m->dos_stamp = ((uint32_t)Get16(c + 14) << 16) | Get16(c + 12);
    m->crc = Get32(c + 16);
    m->packed = Get32(c + 20);
    m->size = Get32(c + 24);
    uint16_t name_len = Get16(c + 28);
    uint16_t extra_len = Get16(c + 30), comment_len = Get16(c + 32);
    m->local_offset = Get32(c + 42);
    if ((uint32_t)CENTRAL_SIZE + name_len + extra_len + comment_len > cd_size)
        return DUNZIP_DAMAGED;
    if (m->packed == 0xFFFFFFFF || m->size == 0xFFFFFFFF || m->local_offset == 0xFFFFFFFF)
        return DUNZIP_UNSUPPORTED;
    if (m->flags & 0x0041)                  // encrypted (traditional or strong)
        return DUNZIP_UNSUPPORTED;
    if (m->method != 0 && m->method != 8)
        return DUNZIP_UNSUPPORTED;
    if (name_len >= sizeof m->name)
        return DUNZIP_BAD_NAME;
    if (!ReadAt(file, cd_offset + CENTRAL_SIZE, m->name, name_len))
        return DUNZIP_NO_ARCHIVE;
    m->name[name_len] = 0;
    if (IsUnsafeName(m->name, name_len))
        return DUNZIP_BAD_NAME;

    uint8_t l[LOCAL_SIZE];
    if (m->local_offset > cd_offset || cd_offset - m->local_offset < LOCAL_SIZE)
        return DUNZIP_DAMAGED;
    if (!ReadAt(file, m->local_offset, l, LOCAL_SIZE))
        return DUNZIP_NO_ARCHIVE;
    if (Get32(l) != SIG_LOCAL)
        return DUNZIP_DAMAGED;
    uint32_t data = m->local_offset + LOCAL_SIZE + Get16(l + 26) + Get16(l + 28);
    if (data > cd_offset || m->packed > cd_offset - data)
        return DUNZIP_DAMAGED;
    if (m->method == 0 && m->packed != m->size)
        return DUNZIP_DAMAGED;
    m->data_offset = data;
    return DUNZIP_OK;
}

uint32_t WriteCode() {
    DWORD e = GetLastError();
    return (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) ? DUNZIP_DISK_FULL : DUNZIP_WRITE;
}

// Everything one expansion holds; Release frees what was acquired.
struct Job {
    HANDLE archive = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    char temp[MAX_PATH] = "";
    uint8_t *in = NULL;
    uint8_t *outbuf = NULL;
    z_stream z;
    int z_ready = 0;
    ProgressFn progress = NULL;
    uint32_t written = 0;
    uint32_t crc = 0;

    void Release(int keep_output) {
        if (z_ready)
            inflateEnd(&z);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        if (!keep_output && temp[0])
            DeleteFileA(temp);
        if (archive != INVALID_HANDLE_VALUE)
            CloseHandle(archive);
        if (in)
            HeapFree(GetProcessHeap(), 0, in);
        if (outbuf)
            HeapFree(GetProcessHeap(), 0, outbuf);
    }
};

uint32_t Emit(Job *job, const uint8_t *bytes, uint32_t count, uint32_t total) {
    if (count == 0)
        return DUNZIP_OK;
    if (count > total - job->written)       // more data than the directory says
        return DUNZIP_BAD_CRC;
    DWORD put = 0;
    if (!WriteFile(job->out, bytes, count, &put, NULL))
        return WriteCode();
    if (put != count)
        return DUNZIP_DISK_FULL;
    job->crc = (uint32_t)crc32(job->crc, bytes, count);
    job->written += count;
    if (job->progress && !job->progress(job->written, total, 0))
        return DUNZIP_STOPPED;
    return DUNZIP_OK;
}

uint32_t ExpandData(Job *job, const Member *m) {
    if (SetFilePointer(job->archive, (LONG)m->data_offset, NULL, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return DUNZIP_NO_ARCHIVE;
    uint32_t left = m->packed;
    if (m->method == 0) {
        while (left > 0) {
            DWORD want = left < (uint32_t)OUT_BUF ? left : (uint32_t)OUT_BUF, got = 0;
            if (!ReadFile(job->archive, job->outbuf, want, &got, NULL) || got != want)
                return DUNZIP_DAMAGED;
            left -= want;
            uint32_t r = Emit(job, job->outbuf, want, m->size);
            if (r != DUNZIP_OK)
                return r;
        }
        return DUNZIP_OK;
    }
    memset(&job->z, 0, sizeof job->z);
    int zr = inflateInit2(&job->z, -MAX_WBITS);
    if (zr != Z_OK)
        return zr == Z_MEM_ERROR ? DUNZIP_NO_MEMORY : DUNZIP_DAMAGED;
    job->z_ready = 1;
    for (;;) {
        if (job->z.avail_in == 0 && left > 0) {
            DWORD want = left < (uint32_t)IN_BUF ? left : (uint32_t)IN_BUF, got = 0;
            if (!ReadFile(job->archive, job->in, want, &got, NULL) || got != want)
                return DUNZIP_DAMAGED;
            left -= want;
            job->z.next_in = job->in;
            job->z.avail_in = want;
        }
        job->z.next_out = job->outbuf;
        job->z.avail_out = OUT_BUF;
        zr = inflate(&job->z, Z_NO_FLUSH);
        uint32_t produced = OUT_BUF - job->z.avail_out;
        uint32_t r = Emit(job, job->outbuf, produced, m->size);
        if (r != DUNZIP_OK)
            return r;
        if (zr == Z_STREAM_END)
            return DUNZIP_OK;
        if (zr == Z_MEM_ERROR)
            return DUNZIP_NO_MEMORY;
        if (zr != Z_OK && zr != Z_BUF_ERROR)
            return DUNZIP_DAMAGED;
        // No progress possible: the packed data ended before the stream did.
        if (zr == Z_BUF_ERROR && left == 0 && job->z.avail_in == 0)
            return DUNZIP_DAMAGED;
        if (produced == 0 && job->z.avail_in == 0 && left == 0)
            return DUNZIP_DAMAGED;
    }
}

// A new file "dnzXXXX.tmp" in `directory`, its name into `path` (MAX_PATH
// bytes), made by one create-new call per name tried: the number starts
// from the clock and counts up past names that are taken. Without a
// separate call that reserves the name first, a member costs the system
// fewer round trips.
HANDLE CreateTempOutput(const char *directory, char *path) {
    size_t n = strlen(directory);
    int slash = !EndsWithSeparator(directory);
    const size_t name_length = 11;  // dnzXXXX.tmp
    path[0] = 0;
    if (n + slash + name_length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    memcpy(path, directory, n);
    if (slash)
        path[n++] = '\\';
    static const char hex[] = "0123456789abcdef";
    DWORD start = GetTickCount();
    for (DWORD i = 0; i < 0x10000; i++) {
        DWORD number = (start + i) & 0xFFFF;
        char *p = path + n;
        memcpy(p, "dnz", 3);
        for (int d = 0; d < 4; d++)
            p[3 + d] = hex[(number >> (12 - 4 * d)) & 15];
        memcpy(p + 7, ".tmp", 5);
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            break;
    }
    path[0] = 0;
    return INVALID_HANDLE_VALUE;
}

uint32_t Expand(Job *job, const uint8_t *record) {
    if (Get32(record) != RECORD_SIZE || Get32(record + 4) != OP_EXPAND)
        return DUNZIP_BAD_REQUEST;
    const char *archive_path = (const char *)(uintptr_t)Get32(record + 8);
    const char *directory = (const char *)(uintptr_t)Get32(record + 24);
    job->progress = (ProgressFn)(uintptr_t)Get32(record + 68);
    MemberFn member_fn = (MemberFn)(uintptr_t)Get32(record + 100);
    if (!archive_path || !archive_path[0] || !directory || !directory[0])
        return DUNZIP_BAD_REQUEST;

    job->in = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, IN_BUF > EOCD_SEARCH ? IN_BUF : EOCD_SEARCH);
    job->outbuf = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, OUT_BUF);
    if (!job->in || !job->outbuf)
        return DUNZIP_NO_MEMORY;

    job->archive = CreateFileA(archive_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (job->archive == INVALID_HANDLE_VALUE)
        return DUNZIP_NO_ARCHIVE;
    Member m;
    uint32_t r = ReadDirectory(job->archive, job->in, &m);
    if (r != DUNZIP_OK)
        return r;

    // Destination: directory, one backslash, the stored name.
    char target[MAX_PATH];
    size_t dir_len = strlen(directory);
    int need_slash = !EndsWithSeparator(directory);
    if (dir_len + need_slash + strlen(m.name) >= sizeof target)
        return DUNZIP_BAD_NAME;
    memcpy(target, directory, dir_len);
    if (need_slash)
        target[dir_len++] = '\\';
    strcpy(target + dir_len, m.name);

    if (member_fn && !member_fn(m.name, m.size, m.packed, m.method, m.crc, m.dos_stamp, 0))
        return DUNZIP_STOPPED;

    job->out = CreateTempOutput(directory, job->temp);
    if (job->out == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL) ? DUNZIP_CREATE_DISK_FULL
                                                                      : DUNZIP_CREATE;
    }
    r = ExpandData(job, &m);
    if (r != DUNZIP_OK)
        return r;
    if (job->written != m.size || job->crc != m.crc)
        return DUNZIP_BAD_CRC;

    // The stored time becomes the file's time, as the archive recorded it.
    FILETIME local, utc;
    if (DosDateTimeToFileTime((WORD)(m.dos_stamp >> 16), (WORD)m.dos_stamp, &local) &&
        LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(job->out, NULL, NULL, &utc);
    HANDLE out = job->out;
    job->out = INVALID_HANDLE_VALUE;
    if (!CloseHandle(out))
        return WriteCode();
    // Put the complete file in place. An older copy goes only now, so a
    // failed expansion leaves it as it was.
    if (GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(target);
    }
    if (!MoveFileA(job->temp, target))
        return DUNZIP_CREATE;
    job->temp[0] = 0;
    return DUNZIP_OK;
}

}  // namespace

extern "C" __declspec(dllexport) uint32_t WINAPI dunzip(void *request) {
    if (!request)
        return DUNZIP_BAD_REQUEST;
    Job job;
    uint32_t r = Expand(&job, (const uint8_t *)request);
    job.Release(r == DUNZIP_OK);
    return r;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
