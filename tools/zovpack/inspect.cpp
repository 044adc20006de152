// zovpack list and verify: the package is read by the program's own reader
// (OpenPackage with -X and -T, ReadPackageHeader), then printed setting by
// setting, as text or as one JSON object; verify also opens every member.
#include "zovpack.h"

#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <zlib.h>

namespace {

uint32_t Le32(const std::string &b, size_t at)
{
    return (uint8_t)b[at] | ((uint32_t)(uint8_t)b[at + 1] << 8) | ((uint32_t)(uint8_t)b[at + 2] << 16) |
           ((uint32_t)(uint8_t)b[at + 3] << 24);
}
uint32_t Le16(const std::string &b, size_t at) { return (uint8_t)b[at] | ((uint32_t)(uint8_t)b[at + 1] << 8); }

// ---- Opening --------------------------------------------------------------------------

// Reads the package of `path` into the settings. The package is at
// `offset` when given, at 0 when the file begins with "RS", else where the
// locator of the program file says. Returns 0, or the exit status after
// printing why not.
int LoadPackage(const std::string &path, bool has_offset, uint32_t offset, bool json)
{
    std::string locator_stamp;
    if (!has_offset) {
        std::string bytes;
        if (!ReadFileBytes(path, &bytes)) {
            fprintf(stderr, "zovpack: cannot read %s\n", path.c_str());
            return 2;
        }
        offset = 0;
        if (bytes.compare(0, 2, "RS") != 0) {
            size_t at;
            std::string error;
            if (!FindLocator(bytes, &at, &error)) {
                fprintf(stderr, "zovpack: %s: neither a package nor a program with a package: %s\n",
                        path.c_str(), error.c_str());
                return 2;
            }
            offset = Le32(bytes, at + 8);
            locator_stamp = std::string(bytes.data() + at + 12, STAMP_TEXT_BUF - 1).c_str();
            if (offset == 0) {
                fprintf(stderr, "zovpack: %s: no package attached (the locator's offset is 0)\n", path.c_str());
                return 1;
            }
        }
    }
    ResetPackageSettings();
    skip_modem = quiet_finish = system_check = write_version_inf = 0;
    setup_error = 0;
    if (!CopyText(package_path, sizeof package_path, path.c_str())) {
        fprintf(stderr, "zovpack: the path %s is too long\n", path.c_str());
        return 2;
    }
    explicit_package = 1;
    offset_given = 1;
    given_offset = offset;
    if (!OpenPackage() || !ReadPackageHeader()) {
        if (json)
            printf("{\"error\": %u, \"field\": \"%s\"}\n", setup_error, package_field);
        fprintf(stderr, "zovpack: %s: damaged package: setup error %u while reading %s\n", path.c_str(),
                setup_error, package_field[0] ? package_field : "the file");
        return 1;
    }
    CopyText(stamp_text, sizeof stamp_text, locator_stamp.c_str());
    return 0;
}

// ---- The settings as values -------------------------------------------------------------------

const char *TextSetting(const std::string &name)
{
    struct { const char *name; const char *value; } texts[] = {
        {"spare_text_1", spare_text_1}, {"progman_group", progman_group},
        {"progman_item_title", progman_item_title}, {"spare_text_2", spare_text_2},
        {"progman_item_program", progman_item_program}, {"frame_title", frame_title},
        {"client_version", client_version}, {"welcome_text", welcome_text}, {"not_found_text", not_found_text},
        {"next_disk_program", next_disk_program}, {"next_disk_label", next_disk_label},
        {"required_next_disk_program", required_next_disk_program}, {"later_disk_tag", later_disk_tag},
        {"later_disk_tag_2", later_disk_tag_2}, {"spare_text_3", spare_text_3}, {"spare_text_4", spare_text_4},
        {"fallback_program", fallback_program}, {"raw_member_name", raw_member_name},
        {"spare_yes_1", spare_yes_1}, {"spare_yes_2", spare_yes_2},
    };
    for (auto &t : texts)
        if (name == t.name)
            return t.value;
    return nullptr;
}

bool NumberSetting(const std::string &name, long long *value)
{
    struct { const char *name; long long value; } numbers[] = {
        {"client_check_byte", client_check_byte}, {"client_check_value", client_check_value},
        {"skip_modem", skip_modem}, {"quiet_finish", quiet_finish}, {"system_check", system_check},
        {"launch_client", launch_client}, {"in_place_update", in_place_update},
        {"defer_system_files", defer_system_files}, {"relaunch_from_temp", relaunch_from_temp},
        {"choose_addons", choose_addons}, {"write_version_inf", write_version_inf},
        {"new_db_version", new_db_version}, {"extra_space_kb", extra_space_kb},
        {"required_msie_build", required_msie_build},
    };
    for (auto &n : numbers) {
        if (name == n.name) {
            *value = n.value;
            return true;
        }
    }
    return false;
}

const TextList *ListSetting(const std::string &name)
{
    struct { const char *name; const TextList *list; } lists[] = {
        {"spare_pairs_1", &spare_pairs_1}, {"carry_over_files", &carry_over_files},
        {"dest_subdirs", &dest_subdirs}, {"windows_dir_deletes", &windows_dir_deletes},
        {"client_dir_deletes", &client_dir_deletes}, {"merge_list_a", &merge_list_a},
        {"merge_list_b", &merge_list_b}, {"version_delete_files", &version_delete_files},
        {"msie_installers", &msie_installers}, {"spare_pairs_2", &spare_pairs_2},
        {"spare_pairs_3", &spare_pairs_3}, {"setup_apps", &setup_apps}, {"addon_apps", &addon_apps},
        {"spare_list", &spare_list},
    };
    for (auto &l : lists)
        if (name == l.name)
            return l.list;
    return nullptr;
}

const WordList *WordsSetting(const std::string &name)
{
    if (name == "accepted_builds") return &accepted_builds;
    if (name == "version_delete_keys") return &version_delete_keys;
    if (name == "spare_words_1") return &spare_words_1;
    if (name == "spare_words_2") return &spare_words_2;
    return nullptr;
}

// ---- JSON -------------------------------------------------------------------------------------------

// Texts are bytes in the system's code page; bytes above 127 are written as
// the code points of the same value.
std::string Json(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p < 0x20 || *p >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", *p);
            out += hex;
        } else {
            out += (char)*p;
        }
    }
    return out + "\"";
}

std::string JsonList(const TextList *list, int columns)
{
    std::string out = "[";
    for (uint16_t i = 0; i < list->count; i++) {
        if (i)
            out += ", ";
        if (columns == 1) {
            out += Json(list->column[0][i]);
            continue;
        }
        out += "[";
        for (int c = 0; c < columns; c++)
            out += (c ? ", " : "") + Json(list->column[c][i]);
        out += "]";
    }
    return out + "]";
}

template <typename T> std::string JsonNumbers(const T *values, unsigned count)
{
    std::string out = "[";
    for (unsigned i = 0; i < count; i++)
        out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

void PrintJson(const std::string &path)
{
    std::string out = "{\n";
    auto key = [&](const char *name, const std::string &value) {
        out += "  \"" + std::string(name) + "\": " + value + ",\n";
    };
    key("package_path", Json(path.c_str()));
    key("package_offset", std::to_string(package_offset));
    key("stamp_text", Json(stamp_text));
    for (int i = 0; i < kFieldCount; i++) {
        const FieldInfo &f = kFields[i];
        long long number;
        if (NumberSetting(f.name, &number))
            key(f.name, std::to_string(number));
        else if (const char *text = TextSetting(f.name))
            key(f.name, Json(text));
        else if (const TextList *list = ListSetting(f.name))
            key(f.name, JsonList(list, f.size));
        else if (const WordList *words = WordsSetting(f.name))
            key(f.name, JsonNumbers(words->value, words->count));
        else if (f.kind == KIND_NUMBERS)
            key(f.name, JsonNumbers(spare_numbers, spare_numbers_count));
        else if (f.kind == KIND_RECORDS) {
            std::string records = "[";
            for (uint16_t r = 0; r < spare_record_count; r++) {
                const SpareRecord &rec = spare_records[r];
                std::string texts = "[";
                for (uint16_t t = 0; t < rec.count_b; t++)
                    texts += (t ? ", " : "") + Json(rec.texts_b[t]);
                records += std::string(r ? ", " : "") + "{\"name\": " + Json(rec.name) +
                           ", \"value\": " + std::to_string(rec.value) +
                           ", \"values_a\": " + JsonNumbers(rec.values_a, rec.count_a) +
                           ", \"texts_b\": " + texts + "]}";
            }
            key(f.name, records + "]");
        }
    }
    key("package_total_size", std::to_string(package_total_size));
    key("merge_total_a", std::to_string(merge_total_a));
    key("merge_total_b", std::to_string(merge_total_b));
    out += "  \"file_table\": [";
    for (uint16_t i = 0; i < file_count; i++) {
        const FileEntry *e = file_table[i];
        out += std::string(i ? ",\n" : "\n") + "    {\"name\": " + Json(e->name) +
               ", \"size\": " + std::to_string(e->size) + ", \"packed_size\": " + std::to_string(e->packed_size) +
               ", \"offset\": " + std::to_string(e->offset) + "}";
    }
    out += file_count ? "\n  ]\n}\n" : "]\n}\n";
    fputs(out.c_str(), stdout);
}

// ---- Text --------------------------------------------------------------------------------------------

void PrintText(const std::string &path)
{
    printf("; %s: package at offset %u\n", path.c_str(), (unsigned)package_offset);
    printf("[locator]\nstamp_text = %s\n\n[header]\n", EscapeValue(stamp_text).c_str());
    std::string sections;
    for (int i = 0; i < kFieldCount; i++) {
        const FieldInfo &f = kFields[i];
        long long number;
        if (NumberSetting(f.name, &number)) {
            printf("%s = %lld\n", f.name, number);
        } else if (const char *text = TextSetting(f.name)) {
            printf("%s = %s\n", f.name, EscapeValue(text).c_str());
        } else if (const WordList *words = WordsSetting(f.name)) {
            printf("%s =", f.name);
            for (uint16_t w = 0; w < words->count; w++)
                printf(" 0x%04X", words->value[w]);
            printf("\n");
        } else if (f.kind == KIND_NUMBERS) {
            printf("%s =", f.name);
            for (uint16_t n = 0; n < spare_numbers_count; n++)
                printf(" %u", (unsigned)spare_numbers[n]);
            printf("\n");
        } else if (const TextList *list = ListSetting(f.name)) {
            sections += "\n[" + std::string(f.name) + "]\n";
            for (uint16_t e = 0; e < list->count; e++) {
                for (int c = 0; c < f.size; c++)
                    sections += (c ? " | " : "") + EscapeValue(list->column[c][e]);
                sections += "\n";
            }
        } else if (f.kind == KIND_RECORDS) {
            sections += "\n[spare_records]\n";
            for (uint16_t r = 0; r < spare_record_count; r++) {
                const SpareRecord &rec = spare_records[r];
                sections += EscapeValue(rec.name) + " | " + std::to_string(rec.value) + " |";
                for (uint16_t a = 0; a < rec.count_a; a++)
                    sections += " " + std::to_string(rec.values_a[a]);
                for (uint16_t b = 0; b < rec.count_b; b++)
                    sections += " | " + EscapeValue(rec.texts_b[b]);
                sections += "\n";
            }
        }
    }
    fputs(sections.c_str(), stdout);
    printf("\n; package_total_size %u, merge_total_a %u, merge_total_b %u\n", (unsigned)package_total_size,
           (unsigned)merge_total_a, (unsigned)merge_total_b);
    printf("[file_table]\n; %10s %10s %10s  name\n", "size", "packed", "offset");
    for (uint16_t i = 0; i < file_count; i++)
        printf("  %10u %10u %10u  %s\n", (unsigned)file_table[i]->size, (unsigned)file_table[i]->packed_size,
               (unsigned)file_table[i]->offset, file_table[i]->name);
}

// ---- Member checks ------------------------------------------------------------------------------------

// The stored bytes of one member, read through the reader's handle.
bool ReadMember(const FileEntry *e, std::string *bytes)
{
    LONG high = 0;
    if (SetFilePointer(package_handle, (LONG)e->offset, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        return false;
    bytes->clear();
    uint32_t left = e->packed_size;
    while (left) {
        uint16_t chunk = (uint16_t)(left < (uint32_t)COPY_BUFFER_SIZE ? left : (uint32_t)COPY_BUFFER_SIZE);
        if (!ReadPackageBytes(copy_buffer, chunk))
            return false;
        bytes->append((const char *)copy_buffer, chunk);
        left -= chunk;
    }
    return true;
}

// A well-formed archive with one file named `stored` of `size` bytes whose
// CRC-32 is right. Problems are appended to `problems`.
void CheckZip(const std::string &zip, const std::string &stored, uint32_t size, std::vector<std::string> *problems)
{
    auto problem = [&](const std::string &what) { problems->push_back(what); };
    if (zip.size() < 22) {
        problem("too short for a ZIP archive");
        return;
    }
    size_t end = std::string::npos;
    size_t lowest = zip.size() > 22 + 0xFFFF ? zip.size() - 22 - 0xFFFF : 0;
    for (size_t at = zip.size() - 22 + 1; at-- > lowest;) {
        if (Le32(zip, at) == 0x06054B50 && at + 22 + Le16(zip, at + 20) == zip.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) {
        problem("no ZIP end record at the end of the member");
        return;
    }
    uint32_t entries = Le16(zip, end + 10), cd_size = Le32(zip, end + 12), cd = Le32(zip, end + 16);
    if (Le16(zip, end + 4) || Le16(zip, end + 6) || Le16(zip, end + 8) != 1 || entries != 1) {
        problem("the archive holds " + std::to_string(entries) + " files, not one");
        return;
    }
    if ((uint64_t)cd + cd_size > end || cd_size < 46 || Le32(zip, cd) != 0x02014B50) {
        problem("the central directory is damaged");
        return;
    }
    uint32_t flags = Le16(zip, cd + 8), method = Le16(zip, cd + 10), crc = Le32(zip, cd + 16);
    uint32_t packed = Le32(zip, cd + 20), unpacked = Le32(zip, cd + 24);
    uint32_t name_len = Le16(zip, cd + 28), local = Le32(zip, cd + 42);
    if ((uint64_t)cd + 46 + name_len > end) {
        problem("the central directory is damaged");
        return;
    }
    std::string name = zip.substr(cd + 46, name_len);
    if (!EqualNames(name.c_str(), stored.c_str()) || name.size() != strlen(name.c_str()))
        problem("stored name \"" + name + "\", expected \"" + stored + "\"");
    if (unpacked != size)
        problem("unpacked size " + std::to_string(unpacked) + ", the file table says " + std::to_string(size));
    if (flags & 1) {
        problem("the file is encrypted");
        return;
    }
    if (method != 8 && method != 0) {
        problem("compression method " + std::to_string(method) + " (expected deflate)");
        return;
    }
    if ((uint64_t)local + 30 > cd || Le32(zip, local) != 0x04034B50) {
        problem("the local header is damaged");
        return;
    }
    uint32_t local_name = Le16(zip, local + 26), local_extra = Le16(zip, local + 28);
    uint64_t data = (uint64_t)local + 30 + local_name + local_extra;
    if (data + packed > cd) {
        problem("the compressed data runs into the central directory");
        return;
    }
    if (zip.compare(local + 30, local_name, name) != 0)
        problem("the local header names another file");

    uint32_t got_crc = (uint32_t)crc32(0L, Z_NULL, 0);
    uint64_t got_size = 0;
    if (method == 0) {
        got_crc = (uint32_t)crc32(got_crc, (const Bytef *)zip.data() + data, packed);
        got_size = packed;
    } else {
        z_stream z = {};
        if (inflateInit2(&z, -15) != Z_OK) {
            problem("cannot start decompression");
            return;
        }
        z.next_in = (Bytef *)zip.data() + data;
        z.avail_in = packed;
        unsigned char out[32768];
        int rc;
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            rc = inflate(&z, Z_NO_FLUSH);
            size_t n = sizeof out - z.avail_out;
            got_crc = (uint32_t)crc32(got_crc, out, (uInt)n);
            got_size += n;
        } while (rc == Z_OK && (z.avail_in || z.avail_out == 0));
        if (rc != Z_STREAM_END)
            problem("the compressed data is damaged or cut short");
        else if (z.avail_in)
            problem("the compressed data ends before its stated size");
        inflateEnd(&z);
    }
    if (got_size != unpacked)
        problem("expands to " + std::to_string(got_size) + " bytes, the archive says " + std::to_string(unpacked));
    if (got_crc != crc)
        problem("CRC-32 mismatch");
}

}  // namespace

int CommandList(const std::string &path, bool json, bool has_offset, uint32_t offset)
{
    int status = LoadPackage(path, has_offset, offset, json);
    if (status)
        return status;
    if (json)
        PrintJson(path);
    else
        PrintText(path);
    return 0;
}

int CommandVerify(const std::string &path, bool has_offset, uint32_t offset)
{
    int status = LoadPackage(path, has_offset, offset, false);
    if (status)
        return status;
    PrintText(path);

    DWORD high = 0;
    uint64_t file_size = GetFileSize(package_handle, &high);
    file_size |= (uint64_t)high << 32;
    std::vector<std::string> merge_names;
    for (const TextList *list : {&merge_list_a, &merge_list_b})
        for (uint16_t i = 0; i < list->count; i++)
            merge_names.push_back(list->column[0][i]);

    int problems = 0;
    printf("\n; members\n");
    for (uint16_t i = 0; i < file_count; i++) {
        const FileEntry *e = file_table[i];
        std::vector<std::string> found;
        std::string bytes;
        MemberKind kind = KindOfMember(e->name, raw_member_name, merge_names);
        if ((uint64_t)e->offset + e->packed_size > file_size) {
            found.push_back("lies beyond the end of the file (ends at " +
                            std::to_string((uint64_t)e->offset + e->packed_size) + ", the file has " +
                            std::to_string(file_size) + " bytes)");
        } else if (!ReadMember(e, &bytes)) {
            found.push_back("cannot be read");
        } else if (kind == MEMBER_ZIP) {
            CheckZip(bytes, StoredName(e->name), e->size, &found);
        } else {
            if (e->size != e->packed_size)
                found.push_back("stored as it is, but size " + std::to_string(e->size) + " and packed size " +
                                std::to_string(e->packed_size) + " differ");
            if (kind == MEMBER_DECOMPRESSOR && bytes.compare(0, 2, "MZ") != 0)
                found.push_back("the decompression library is not a Win32 library");
            if (kind == MEMBER_DATABASE &&
                (bytes.size() < 25 || bytes.compare(0, 9, std::string("ZOVDB-25\0", 9)) != 0))
                found.push_back("a merge-list member that is not a current-form database");
        }
        const char *how = kind == MEMBER_ZIP ? "zip" : kind == MEMBER_DECOMPRESSOR ? "library"
                        : kind == MEMBER_RAW ? "raw" : "database";
        if (found.empty())
            printf("ok       %-8s %s\n", how, e->name);
        for (const std::string &f : found)
            printf("PROBLEM  %-8s %s: %s\n", how, e->name, f.c_str());
        problems += (int)found.size();
    }
    if (problems) {
        printf("%d problem(s)\n", problems);
        return 1;
    }
    printf("all %u member(s) are sound\n", (unsigned)file_count);
    return 0;
}
