// The layouts of database files: record headers of both forms, the file
// header's form, and finding a database file by the kind in its header.
#include "clientdb/engine.h"
#include "setup/setup.h"
#include "support/support.h"

void DbDecodeRecordHeader(const uint8_t *b, int form, DbRecordHeader *h)
{
    if (form == DB_FORM_OLD) {
        h->signature = (b[0] == 'R' && b[1] == 'E') ? DB_RECORD_SIGNATURE : 0;
        h->gid = Le32(b + 2);
        h->length = Le16(b + 6);
        h->flags = Le16(b + 8);
        h->reserved_a = Le32(b + 10);
        h->reserved_b = Le32(b + 14);
        h->own_offset = Le32(b + 18);
    } else {
        h->signature = Le32(b);
        h->gid = Le32(b + 4);
        h->length = Le32(b + 8);
        h->flags = Le16(b + 12);
        h->reserved_a = Le32(b + 14);
        h->reserved_b = Le32(b + 18);
        h->own_offset = Le32(b + 22);
    }
}

uint32_t DbEncodeRecordHeader(const DbRecordHeader *h, int form, uint8_t *b)
{
    if (form == DB_FORM_OLD) {
        b[0] = 'R';
        b[1] = 'E';
        PutLe32(b + 2, h->gid);
        PutLe16(b + 6, (uint16_t)h->length);
        PutLe16(b + 8, h->flags);
        PutLe32(b + 10, h->reserved_a);
        PutLe32(b + 14, h->reserved_b);
        PutLe32(b + 18, h->own_offset);
        return DB_RECORD_HEADER_OLD;
    }
    PutLe32(b, h->signature);
    PutLe32(b + 4, h->gid);
    PutLe32(b + 8, h->length);
    PutLe16(b + 12, h->flags);
    PutLe32(b + 14, h->reserved_a);
    PutLe32(b + 18, h->reserved_b);
    PutLe32(b + 22, h->own_offset);
    return DB_RECORD_HEADER_CURRENT;
}

int DbProbeForm(HANDLE file)
{
    uint8_t bytes[DB_FILE_HEADER_CURRENT];
    if (SeekTo(file, 0) && ReadSome(file, bytes, DB_FILE_HEADER_OLD) == DB_FILE_HEADER_OLD &&
        bytes[0] == 'D' && bytes[1] == 'C')
        return DB_FORM_OLD;
    SeekTo(file, 0);
    ReadSome(file, bytes, DB_FILE_HEADER_CURRENT);
    return DB_FORM_CURRENT;
}

// "ZOVDB-25" and its NUL, letters in either case.
static int IsCurrentSignature(const uint8_t *bytes)
{
    static const char signature[] = "ZOVDB-25";
    for (int i = 0; i < 9; i++) {
        uint8_t c = bytes[i];
        if (c >= 'a' && c <= 'z')
            c = (uint8_t)(c - 'a' + 'A');
        if (c != (uint8_t)signature[i])
            return 0;
    }
    return 1;
}

char *DbFindFile(char *out, const char *directory, uint32_t kind)
{
    char pattern[PATH_BUF];
    if (!JoinPath(pattern, directory, "*.*", nullptr))
        return nullptr;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return nullptr;
    char *result = nullptr;
    do {
        if (!JoinPath(out, directory, found.cFileName, nullptr))
            continue;
        HANDLE file = CreateFileA(out, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        uint8_t bytes[DB_FILE_HEADER_CURRENT];
        int match = ReadSome(file, bytes, DB_FILE_HEADER_OLD) == DB_FILE_HEADER_OLD &&
                    bytes[0] == 'D' && bytes[1] == 'C' && Le32(bytes + 2) == kind;
        if (!match && SeekTo(file, 0) &&
            ReadSome(file, bytes, DB_FILE_HEADER_CURRENT) == DB_FILE_HEADER_CURRENT)
            match = IsCurrentSignature(bytes) && Le32(bytes + 9) == kind;
        CloseHandle(file);
        if (match)
            result = out;
    } while (!result && FindNextFileA(find, &found));
    FindClose(find);
    return result;
}
