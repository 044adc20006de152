// What a candidate copy's main database says about it: whether it is the
// client this package was made for (the two check records) and whether its
// build is one the package updates (the version record).
#include "locate/locate.h"
#include "clientdb/clientdb.h"
#include "package/package.h"
#include "support/support.h"

int ClientCheckMatches(int32_t check_value, uint8_t check_byte, int32_t a, uint8_t b)
{
    switch (check_byte) {
    case 1:
        return (b == 255 || b == 1) && (check_value == -1 || check_value == 0) && (a == -1 || a == 0);
    case '1':
        return (b == '1' && a == check_value) || (a == 2 && check_value == 2 && b != '1');
    default:
        return b == check_byte && a == check_value;
    }
}

int CheckClientMatch(int32_t check_value, uint8_t check_byte, const char *db_path)
{
    int32_t a = -1;
    uint8_t b = 255;
    DbHandle *db = nullptr;
    if (DbOpen(db_path, &db) == 0) {
        // Reads into a block of length + 1 zero bytes: a record shorter
        // than the bytes looked at reads as zeros there, never past it.
        uint16_t length = 0;
        if (uint8_t *value = (uint8_t *)DbReadRecord(db, GID_CHECK_VALUE, nullptr, &length)) {
            a = length >= 4 ? (int32_t)(value[2] | value[3] << 8)
                            : length == 3 ? (int32_t)value[2] : 0;
            FreeBlock(value);
        }
        if (uint8_t *value = (uint8_t *)DbReadRecord(db, GID_CHECK_BYTE, nullptr, &length)) {
            b = value[0];
            FreeBlock(value);
        }
        DbClose(db);
    }
    return ClientCheckMatches(check_value, check_byte, a, b);
}

int BuildAccepted(uint8_t major, uint8_t minor)
{
    for (uint16_t i = 0; i < accepted_builds.count && i < WORDS_MAX; i++) {
        uint16_t build = accepted_builds.value[i];
        if (build < 256 ? build == major : build == (uint16_t)(minor * 256 + major))
            return 1;
    }
    return 0;
}

int CopyVerdict(const char *db_path)
{
    DbHandle *db = nullptr;
    if (DbOpen(db_path, &db) != 0) {
        LogMessage("IAB:DBO failed on %s", db_path);
        return 0;
    }
    uint8_t major = 0, minor = 0;
    uint16_t length = 0;
    if (uint8_t *version = (uint8_t *)DbReadRecord(db, GID_VERSION, nullptr, &length)) {
        if (length > 1)
            major = version[1];
        if (length > 2)
            minor = version[2];
        FreeBlock(version);
    }
    DbClose(db);
    int yes = BuildAccepted(major, minor);
    LogMessage("IAB:Verdict for %s (build %0X) = %s", db_path, (unsigned)major, yes ? "yes" : "no");
    return yes;
}
