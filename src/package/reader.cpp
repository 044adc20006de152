// The install package reader: finds the package, then turns its header and
// file table into the setup settings. A package may come from a scratched
// CD or a half-finished download, so every count is checked against what
// the file can still hold before anything is allocated for it, and every
// failure stops at once with the code of the field it met.
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <string.h>

// Bytes of the package file; what lies beyond cannot be read, so no count
// may promise more entries than fit in it.
static uint32_t package_file_size;

static void Field(const char *name) { package_field = name; }

int ReadPackageBytes(void *buffer, uint16_t count)
{
    if (count == 0)
        return 1;
    DWORD got = 0;
    if (!ReadFile(package_handle, buffer, count, &got, nullptr))
        return 0;
    return got == count;
}

static int ReadU16(uint16_t *value)
{
    uint8_t b[2];
    if (!ReadPackageBytes(b, 2))
        return 0;
    *value = (uint16_t)(b[0] | (b[1] << 8));
    return 1;
}

static int ReadU32(uint32_t *value)
{
    uint8_t b[4];
    if (!ReadPackageBytes(b, 4))
        return 0;
    *value = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return 1;
}

// Bytes left between the read position and the end of the package file.
static uint32_t BytesLeft()
{
    DWORD pos = SetFilePointer(package_handle, 0, nullptr, FILE_CURRENT);
    if (pos == INVALID_SET_FILE_POINTER || pos >= package_file_size)
        return 0;
    return package_file_size - pos;
}

// True when `count` items of at least `least` bytes each can still follow.
static int CountFits(uint32_t count, uint32_t least)
{
    return (uint64_t)count * least <= BytesLeft();
}

char *ReadPackageText(char *buffer, uint16_t limit)
{
    uint16_t length;
    if (!ReadU16(&length) || limit == 0 || length > limit - 1)
        return nullptr;
    char *text = buffer ? buffer : (char *)AllocBlock((size_t)length + 1);
    if (!ReadPackageBytes(text, length)) {
        if (buffer)
            buffer[0] = 0;
        else
            FreeBlock(text);
        return nullptr;
    }
    text[length] = 0;
    return text;
}

int ReadTextList(uint16_t *count, char ***first, char ***second, char ***third)
{
    char ***columns[3] = {first, second, third};
    int k = 0;
    while (k < 3 && columns[k])
        k++;
    uint16_t n;
    if (!ReadU16(&n))
        return 0;
    if (n == 0)
        return 1;
    // Every text of the list takes at least its two length bytes.
    if (!CountFits(n, 2u * (uint32_t)k))
        return 0;
    for (int c = 0; c < k; c++)
        *columns[c] = (char **)AllocBlock(n * sizeof(char *));
    // The count grows with each complete entry, so that whoever looks at a
    // list cut short sees only texts that are there.
    for (uint16_t i = 0; i < n; i++) {
        for (int c = 0; c < k; c++) {
            char *text = ReadPackageText(nullptr, LIST_TEXT_BUF);
            if (!text) {
                for (int d = 0; d < c; d++) {
                    FreeBlock((*columns[d])[i]);
                    (*columns[d])[i] = nullptr;
                }
                return 0;
            }
            (*columns[c])[i] = text;
        }
        *count = (uint16_t)(i + 1);
    }
    return 1;
}

static int ReadList(TextList *list, int columns)
{
    return ReadTextList(&list->count, &list->column[0],
                        columns > 1 ? &list->column[1] : nullptr,
                        columns > 2 ? &list->column[2] : nullptr);
}

static int ReadWords(WordList *words)
{
    uint16_t n;
    if (!ReadU16(&n) || n > WORDS_MAX)
        return 0;
    for (uint16_t i = 0; i < n; i++) {
        if (!ReadU16(&words->value[i]))
            return 0;
        words->count = (uint16_t)(i + 1);
    }
    return 1;
}

// Leading decimal digits after optional blanks and a sign; 0 without any.
static int32_t LeadingNumber(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    int negative = 0;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (uint32_t)(*text++ - '0');
    return (int32_t)(negative ? 0u - value : value);
}

static int StartsWithYes(const char *text)
{
    return (text[0] | 0x20) == 'y' && (text[1] | 0x20) == 'e' && (text[2] | 0x20) == 's';
}

// The names a list joins to a directory (deletion patterns, programs)
// stay inside it; refused like an unsafe file table name.
static int ListNamesAreSafe(const char *field, const TextList *list)
{
    for (int c = 0; c < 3 && list->column[c]; c++)
        for (uint16_t i = 0; i < list->count; i++)
            if (!IsSafeFieldText(field, c, list->column[c][i]))
                return 0;
    return 1;
}

static void PrepareMergeResult(MergeResult *result, const TextList *list)
{
    if (list->count == 0)
        return;
    result->slot = (void **)AllocBlock(list->count * sizeof(void *));
    result->count = list->count;
}

static int ReadSpareRecord(SpareRecord *record)
{
    if (!ReadPackageText(record->name, SPARE_RECORD_TEXT_BUF) || !ReadU32(&record->value))
        return 0;
    uint16_t n;
    if (!ReadU16(&n) || !CountFits(n, 4))
        return 0;
    if (n) {
        record->values_a = (uint32_t *)AllocBlock(n * sizeof(uint32_t));
        for (uint16_t i = 0; i < n; i++) {
            if (!ReadU32(&record->values_a[i]))
                return 0;
            record->count_a = (uint16_t)(i + 1);
        }
    }
    if (!ReadU16(&n) || !CountFits(n, 2))
        return 0;
    if (n) {
        record->texts_b = (char (*)[SPARE_RECORD_TEXT_BUF])AllocBlock(n * (size_t)SPARE_RECORD_TEXT_BUF);
        for (uint16_t i = 0; i < n; i++) {
            if (!ReadPackageText(record->texts_b[i], SPARE_RECORD_TEXT_BUF))
                return 0;
            record->count_b = (uint16_t)(i + 1);
        }
    }
    return 1;
}

// Adds `entry`'s size to `total` when its name is one of `list` (once, at
// the first equal name).
static void AddWhenListed(uint32_t *total, const TextList *list, const FileEntry *entry)
{
    for (uint16_t i = 0; i < list->count; i++) {
        if (lstrcmpiA(entry->name, list->column[0][i]) == 0) {
            *total += entry->size;
            return;
        }
    }
}

static int ReadFileTable()
{
    Field("file_table");
    uint16_t n;
    if (!ReadU16(&n))
        return ERR_HEADER_FIELD;
    merge_total_a = 0;
    merge_total_b = 0;
    package_total_size = 0;
    // An entry takes at least 11 bytes: the length, one name byte, two sizes.
    if (!CountFits(n, 11))
        return ERR_TABLE_ENTRY;
    file_table = (FileEntry **)AllocBlock((n ? n : 1) * sizeof(FileEntry *));
    file_count = 0;
    for (uint16_t i = 0; i < n; i++) {
        uint16_t length;
        // Names are joined to directories in 260-byte buffers; a longer one
        // could never be installed.
        if (!ReadU16(&length) || length == 0 || length >= PATH_BUF)
            return ERR_TABLE_ENTRY;
        FileEntry *entry = (FileEntry *)AllocBlock(sizeof(FileEntry) + length + 1);
        entry->name = (char *)(entry + 1);
        if (!ReadPackageBytes(entry->name, length) || !ReadU32(&entry->size) ||
            !ReadU32(&entry->packed_size)) {
            FreeBlock(entry);
            return ERR_TABLE_ENTRY;
        }
        // A zero byte inside the name, or a name that leads out of its
        // directory, would put a file somewhere the package does not say.
        if (strlen(entry->name) != length || !IsSafeMemberName(entry->name)) {
            FreeBlock(entry);
            return ERR_TABLE_ENTRY;
        }
        AddWhenListed(&merge_total_a, &merge_list_a, entry);
        AddWhenListed(&merge_total_b, &merge_list_b, entry);
        package_total_size += entry->size;
        file_table[i] = entry;
        file_count = (uint16_t)(i + 1);
    }
    DWORD pos = SetFilePointer(package_handle, 0, nullptr, FILE_CURRENT);
    if (pos == INVALID_SET_FILE_POINTER)
        return ERR_TABLE_ENTRY;
    uint64_t offset = pos;
    for (uint16_t i = 0; i < file_count; i++) {
        file_table[i]->offset = (uint32_t)offset;
        offset += file_table[i]->packed_size;
        // Offsets past 4 GB would wrap round into the header.
        if (offset > 0xFFFFFFFFull)
            return ERR_TABLE_ENTRY;
    }
    return ERR_NONE;
}

// Reads H1..H54 and the file table; returns the error code, 0 on success.
static uint16_t ReadHeaderFields()
{
    struct { const char *name; char *buffer; uint16_t size; } texts[] = {
        {"spare_text_1", spare_text_1, sizeof spare_text_1},
        {"progman_group", progman_group, sizeof progman_group},
        {"progman_item_title", progman_item_title, sizeof progman_item_title},
        {"spare_text_2", spare_text_2, sizeof spare_text_2},
        {"progman_item_program", progman_item_program, sizeof progman_item_program},
        {"frame_title", frame_title, sizeof frame_title},
        {"client_version", client_version, sizeof client_version},
        {"welcome_text", welcome_text, sizeof welcome_text},
        {"not_found_text", not_found_text, sizeof not_found_text},
        {"next_disk_program", next_disk_program, sizeof next_disk_program},
        {"next_disk_label", next_disk_label, sizeof next_disk_label},
        {"required_next_disk_program", required_next_disk_program, sizeof required_next_disk_program},
        {"later_disk_tag", later_disk_tag, sizeof later_disk_tag},
        {"later_disk_tag_2", later_disk_tag_2, sizeof later_disk_tag_2},
        {"spare_text_3", spare_text_3, sizeof spare_text_3},
        {"spare_text_4", spare_text_4, sizeof spare_text_4},
        {"fallback_program", fallback_program, sizeof fallback_program},
        {"raw_member_name", raw_member_name, sizeof raw_member_name},
    };
    for (auto &t : texts) {
        Field(t.name);
        if (!ReadPackageText(t.buffer, t.size))
            return ERR_HEADER_FIELD;
        if (!IsSafeFieldText(t.name, 0, t.buffer))
            return ERR_TABLE_ENTRY;
    }

    char number[6];
    Field("client_check_byte");
    if (!ReadPackageText(number, sizeof number))
        return ERR_CHECK_BYTE;
    if (number[0])
        client_check_byte = (uint8_t)LeadingNumber(number);
    Field("client_check_value");
    if (!ReadPackageText(number, sizeof number))
        return ERR_CHECK_VALUE;
    if (number[0])
        client_check_value = LeadingNumber(number);
    Field("spare_yes_1");
    if (!ReadPackageText(spare_yes_1, sizeof spare_yes_1))
        return ERR_SPARE_YES_1;
    if (StartsWithYes(spare_yes_1))
        spare_yes_flag_1 = 1;
    Field("spare_yes_2");
    if (!ReadPackageText(spare_yes_2, sizeof spare_yes_2))
        return ERR_SPARE_YES_2;
    if (StartsWithYes(spare_yes_2)) {
        spare_yes_flag_1 = 1;
        spare_yes_flag_2 = 1;
    }

    // A setting the command line already turned on keeps its value.
    struct { const char *name; uint32_t *setting; } options[] = {
        {"skip_modem", &skip_modem}, {"quiet_finish", &quiet_finish}, {"system_check", &system_check},
    };
    for (auto &o : options) {
        Field(o.name);
        uint16_t value;
        if (!ReadU16(&value))
            return ERR_HEADER_FIELD;
        if (!*o.setting)
            *o.setting = value;
    }
    struct { const char *name; uint16_t *setting; } flags[] = {
        {"launch_client", &launch_client}, {"in_place_update", &in_place_update},
        {"defer_system_files", &defer_system_files}, {"relaunch_from_temp", &relaunch_from_temp},
        {"choose_addons", &choose_addons},
    };
    for (auto &f : flags) {
        Field(f.name);
        if (!ReadU16(f.setting))
            return ERR_HEADER_FIELD;
    }
    uint16_t value;
    Field("write_version_inf");
    if (!ReadU16(&value))
        return ERR_HEADER_FIELD;
    write_version_inf = value;
    Field("new_db_version");
    if (!ReadU16(&new_db_version))
        return ERR_HEADER_FIELD;

    Field("spare_numbers");
    uint16_t n;
    if (!ReadU16(&n) || !CountFits(n, 4))
        return ERR_HEADER_FIELD;
    if (n) {
        spare_numbers = (uint32_t *)AllocBlock(n * sizeof(uint32_t));
        for (uint16_t i = 0; i < n; i++) {
            if (!ReadU32(&spare_numbers[i]))
                return ERR_HEADER_FIELD;
            spare_numbers_count = (uint16_t)(i + 1);
        }
    }

    struct { const char *name; TextList *list; int columns; } lists1[] = {
        {"spare_pairs_1", &spare_pairs_1, 2}, {"carry_over_files", &carry_over_files, 2},
        {"dest_subdirs", &dest_subdirs, 1}, {"windows_dir_deletes", &windows_dir_deletes, 1},
        {"client_dir_deletes", &client_dir_deletes, 1}, {"merge_list_a", &merge_list_a, 1},
        {"merge_list_b", &merge_list_b, 1},
    };
    for (auto &l : lists1) {
        Field(l.name);
        if (!ReadList(l.list, l.columns))
            return ERR_HEADER_FIELD;
        if (!ListNamesAreSafe(l.name, l.list))
            return ERR_TABLE_ENTRY;
    }
    PrepareMergeResult(&merge_result_a, &merge_list_a);
    PrepareMergeResult(&merge_result_b, &merge_list_b);

    Field("accepted_builds");
    if (!ReadWords(&accepted_builds))
        return ERR_HEADER_FIELD;
    Field("version_delete_keys");
    if (!ReadWords(&version_delete_keys))
        return ERR_HEADER_FIELD;
    // The file patterns are paired with the keys by index, and their count
    // serves both: more patterns than the 64 keys would pair with nothing.
    Field("version_delete_files");
    if (!ReadList(&version_delete_files, 1) || version_delete_files.count > WORDS_MAX)
        return ERR_HEADER_FIELD;
    if (!ListNamesAreSafe("version_delete_files", &version_delete_files))
        return ERR_TABLE_ENTRY;
    version_delete_keys.count = version_delete_files.count;
    Field("spare_words_1");
    if (!ReadWords(&spare_words_1))
        return ERR_HEADER_FIELD;
    Field("spare_words_2");
    if (!ReadWords(&spare_words_2))
        return ERR_HEADER_FIELD;

    struct { const char *name; TextList *list; int columns; } lists2[] = {
        {"msie_installers", &msie_installers, 1}, {"spare_pairs_2", &spare_pairs_2, 2},
        {"spare_pairs_3", &spare_pairs_3, 2}, {"setup_apps", &setup_apps, 2},
        {"addon_apps", &addon_apps, 3}, {"spare_list", &spare_list, 1},
    };
    for (auto &l : lists2) {
        Field(l.name);
        if (!ReadList(l.list, l.columns))
            return ERR_HEADER_FIELD;
        if (!ListNamesAreSafe(l.name, l.list))
            return ERR_TABLE_ENTRY;
    }
    // One flag per add-on is kept for the add-on dialog; no more fit.
    Field("addon_apps");
    if (addon_apps.count > ADDON_MAX)
        return ERR_HEADER_FIELD;
    Field("extra_space_kb");
    if (!ReadU16(&extra_space_kb))
        return ERR_HEADER_FIELD;
    Field("required_msie_build");
    if (!ReadU16(&value))
        return ERR_HEADER_FIELD;
    required_msie_build = value;

    Field("spare_records");
    if (!ReadU16(&n) || n > SPARE_RECORD_MAX)
        return ERR_HEADER_FIELD;
    for (uint16_t i = 0; i < n; i++) {
        if (!ReadSpareRecord(&spare_records[i]))
            return ERR_TABLE_ENTRY;
        spare_record_count = (uint16_t)(i + 1);
    }

    return (uint16_t)ReadFileTable();
}

int ReadPackageHeader()
{
    Field("package_offset");
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(package_handle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        setup_error = ERR_PACKAGE_SEEK;
        return 0;
    }
    // The format's offsets are 32-bit; a larger file is read as far as they reach.
    package_file_size = high ? 0xFFFFFFFFu : low;
    // With a high part the offset counts as unsigned, so packages past 2 GB seek right.
    LONG high_part = 0;
    SetLastError(NO_ERROR);
    if (SetFilePointer(package_handle, (LONG)package_offset, &high_part, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR) {
        setup_error = ERR_PACKAGE_SEEK;
        return 0;
    }
    Field("magic");
    uint8_t magic[2];
    if (!ReadPackageBytes(magic, 2) || magic[0] != 'R' || magic[1] != 'S') {
        setup_error = ERR_BAD_MAGIC;
        return 0;
    }
    uint16_t code = ReadHeaderFields();
    if (code) {
        setup_error = code;
        return 0;
    }
    Field("");
    return 1;
}

int OpenPackage()
{
    if (!copy_buffer)
        copy_buffer = (uint8_t *)AllocBlock(COPY_BUFFER_SIZE);
    package_offset = 0;
    if (!package_path[0]) {
        HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(LOCATOR_RESOURCE_ID), (LPCSTR)RT_RCDATA);
        HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
        const uint8_t *locator = loaded ? (const uint8_t *)LockResource(loaded) : nullptr;
        if (locator && SizeofResource(nullptr, found) >= LOCATOR_SIZE) {
            package_offset = (uint32_t)locator[8] | ((uint32_t)locator[9] << 8) |
                             ((uint32_t)locator[10] << 16) | ((uint32_t)locator[11] << 24);
            // At most 15 characters, whatever the bytes say.
            memcpy(stamp_text, locator + 12, STAMP_TEXT_BUF - 1);
            stamp_text[STAMP_TEXT_BUF - 1] = 0;
        }
        if (loaded)
            FreeResource(loaded);
        if (package_offset == 0) {
            setup_error = ERR_NO_LOCATOR;
            return 0;
        }
        DWORD length = GetModuleFileNameA(nullptr, package_path, 257);
        if (length == 0 || length >= 257) {
            package_path[0] = 0;
            setup_error = ERR_OWN_NAME;
            return 0;
        }
    } else if (offset_given) {
        package_offset = given_offset;
    }
    package_handle = CreateFileA(package_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (package_handle == INVALID_HANDLE_VALUE) {
        setup_error = ERR_PACKAGE_OPEN;
        return 0;
    }
    return 1;
}

// ---- Releasing --------------------------------------------------------------------

void FreePackageTables()
{
    if (file_table) {
        for (uint16_t i = 0; i < file_count; i++)
            FreeBlock(file_table[i]);
        FreeBlock(file_table);
        file_table = nullptr;
    }
    file_count = 0;
    if (spare_numbers) {
        FreeBlock(spare_numbers);
        spare_numbers = nullptr;
    }
    spare_numbers_count = 0;
}

static void FreeList(TextList *list)
{
    for (int c = 0; c < 3; c++) {
        if (!list->column[c])
            continue;
        for (uint16_t i = 0; i < list->count; i++)
            if (list->column[c][i])
                FreeBlock(list->column[c][i]);
        FreeBlock(list->column[c]);
    }
    memset(list, 0, sizeof *list);
}

void ResetPackageSettings()
{
    FreePackageTables();
    TextList *lists[] = {&spare_pairs_1, &carry_over_files, &dest_subdirs, &windows_dir_deletes,
                         &client_dir_deletes, &merge_list_a, &merge_list_b, &version_delete_files,
                         &msie_installers, &spare_pairs_2, &spare_pairs_3, &setup_apps,
                         &addon_apps, &spare_list};
    for (TextList *list : lists)
        FreeList(list);
    MergeResult *results[] = {&merge_result_a, &merge_result_b};
    for (MergeResult *r : results) {
        if (r->slot)
            FreeBlock(r->slot);
        memset(r, 0, sizeof *r);
    }
    for (SpareRecord &record : spare_records) {
        if (record.values_a)
            FreeBlock(record.values_a);
        if (record.texts_b)
            FreeBlock(record.texts_b);
        memset(&record, 0, sizeof record);
    }
    spare_record_count = 0;
    char *texts[] = {spare_text_1, progman_group, progman_item_title, spare_text_2, progman_item_program,
                     frame_title, client_version, welcome_text, not_found_text, next_disk_program,
                     next_disk_label, required_next_disk_program, later_disk_tag, later_disk_tag_2,
                     spare_text_3, spare_text_4, fallback_program, raw_member_name, spare_yes_1, spare_yes_2};
    for (char *text : texts)
        text[0] = 0;
    client_check_byte = 255;
    client_check_value = -1;
    spare_yes_flag_1 = spare_yes_flag_2 = 0;
    launch_client = in_place_update = defer_system_files = relaunch_from_temp = choose_addons = 0;
    new_db_version = 0;
    accepted_builds = {};
    version_delete_keys = {};
    spare_words_1 = {};
    spare_words_2 = {};
    extra_space_kb = 0;
    required_msie_build = 0;
    package_total_size = merge_total_a = merge_total_b = 0;
    if (package_handle != INVALID_HANDLE_VALUE && package_handle)
        CloseHandle(package_handle);
    package_handle = INVALID_HANDLE_VALUE;
    if (copy_buffer) {
        FreeBlock(copy_buffer);
        copy_buffer = nullptr;
    }
    package_offset = 0;
    stamp_text[0] = 0;
    package_field = "";
}
