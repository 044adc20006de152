#pragma once
// Shared pieces of the installation engine's tests: a package file built
// from members, a client directory and a Windows directory of their own,
// the log as flushed, and the programs the build made (dunzip32.dll, the
// version DLLs, keepdll.exe, the ZIP fixtures of other writers).
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "install/install.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"
#include "ui/ui.h"

namespace install_testing {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

inline std::string ExeDir()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    *strrchr(path, '\\') = 0;
    return path;
}
inline std::string Built(const std::string &name) { return ExeDir() + "\\..\\win32\\" + name; }
inline std::string ZipFixture(const std::string &name)
{
    return ExeDir() + "\\dunzip_fixtures\\" + name;
}

// A one-file stored ZIP archive, written byte by byte here so that it does
// not depend on the library's reader.
inline std::string StoredZip(const std::string &name, const std::string &data)
{
    std::string out;
    auto u16 = [&](uint32_t v) { out += (char)(v & 0xFF); out += (char)((v >> 8) & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    uint32_t crc = crc32(0, (const Bytef *)data.data(), (uInt)data.size());
    u32(0x04034b50); u16(10); u16(0); u16(0); u16(0); u16(0x2A21);
    u32(crc); u32((uint32_t)data.size()); u32((uint32_t)data.size());
    u16((uint32_t)name.size()); u16(0);
    out += name + data;
    uint32_t central = (uint32_t)out.size();
    u32(0x02014b50); u16(10); u16(10); u16(0); u16(0); u16(0); u16(0x2A21);
    u32(crc); u32((uint32_t)data.size()); u32((uint32_t)data.size());
    u16((uint32_t)name.size()); u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
    out += name;
    uint32_t central_size = (uint32_t)out.size() - central;
    u32(0x06054b50); u16(0); u16(0); u16(1); u16(1); u32(central_size); u32(central); u16(0);
    return out;
}

struct Member {
    std::string name;     // the file table name
    std::string stored;   // the bytes in the package
    uint32_t size;        // the table's unpacked size
};

using testing_support::RegisterGaugeClass;

// A client directory and a Windows directory, a package file holding the
// members, and the reader's state as if it had read that package.
class InstallFixture {
public:
    TempDir client, windows, store;
    std::string package;

    InstallFixture()
    {
        RegisterGaugeClass();
        CopyText(client_dir, sizeof client_dir, client.path());
        CopyText(windows_dir, sizeof windows_dir, windows.path());
        CreateDirectoryA((windows / "SYSTEM").c_str(), nullptr);
        setup_error = 0;
        cancel_request = restart_needed = offer_fallback = 0;
        continuation = 0;
        skip_first = 0;
        carry_over_mode = 0;
        merge_source_dir[0] = 0;
        raw_member_name[0] = 0;
        fallback_program[0] = 0;
        in_place_update = defer_system_files = 0;
        merge_total_a = merge_total_b = 0;
        extra_space_kb = 0;
        carry_over_files = TextList{};
        dest_subdirs = TextList{};
        merge_list_a = TextList{};
        merge_list_b = TextList{};
        if (!copy_buffer)
            copy_buffer = (uint8_t *)AllocBlock(COPY_BUFFER_SIZE);
    }
    ~InstallFixture()
    {
        CommitRun();   // ends a run the test left open
        UnloadDecompressor();
        Close();
        file_count = 0;
        file_table = nullptr;
        client_dir[0] = 0;
    }
    void Close()
    {
        if (package_handle != INVALID_HANDLE_VALUE && package_handle)
            CloseHandle(package_handle);
        package_handle = INVALID_HANDLE_VALUE;
    }

    // Writes the package (a little junk first, so offsets are not zero) and
    // fills the file table. `cut` bytes are left off the end of the file.
    void Package(const std::vector<Member> &members, size_t cut = 0)
    {
        Close();
        std::string bytes = "PACKAGE HEADER";
        table.assign(members.size(), FileEntry{});
        pointers.assign(members.size(), nullptr);
        names = members;
        package_total_size = 0;
        for (size_t i = 0; i < members.size(); i++) {
            table[i].size = members[i].size;
            table[i].packed_size = (uint32_t)members[i].stored.size();
            table[i].offset = (uint32_t)bytes.size();
            table[i].name = &names[i].name[0];
            pointers[i] = &table[i];
            bytes += members[i].stored;
            package_total_size += members[i].size;
        }
        bytes.resize(bytes.size() - cut);
        package = store / "package.bin";
        WriteWholeFile(package, bytes);
        package_handle = CreateFileA(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        file_count = (uint16_t)members.size();
        file_table = pointers.data();
    }

    // Everything logged so far, as flushed into client_dir\update.log.
    std::string Log()
    {
        uint16_t saved = setup_error;
        setup_error = 0;
        FlushLog();
        setup_error = saved;
        return ReadWholeFile(client / "update.log");
    }

private:
    std::vector<FileEntry> table;
    std::vector<FileEntry *> pointers;
    std::vector<Member> names;
};

// A list(2) in blocks, as the reader makes it (the carry-over pass grows it).
inline TextList Rules(const std::vector<std::pair<std::string, std::string>> &rules)
{
    TextList list{};
    list.count = (uint16_t)rules.size();
    list.column[0] = (char **)AllocBlock(rules.size() * sizeof(char *) + 1);
    list.column[1] = (char **)AllocBlock(rules.size() * sizeof(char *) + 1);
    for (size_t i = 0; i < rules.size(); i++) {
        list.column[0][i] = (char *)AllocBlock(LIST_TEXT_BUF);
        CopyText(list.column[0][i], LIST_TEXT_BUF, rules[i].first.c_str());
        list.column[1][i] = (char *)AllocBlock(LIST_TEXT_BUF);
        CopyText(list.column[1][i], LIST_TEXT_BUF, rules[i].second.c_str());
    }
    return list;
}

inline TextList Names(const std::vector<std::string> &names)
{
    TextList list{};
    list.count = (uint16_t)names.size();
    list.column[0] = (char **)AllocBlock(names.size() * sizeof(char *) + 1);
    for (size_t i = 0; i < names.size(); i++) {
        list.column[0][i] = (char *)AllocBlock(LIST_TEXT_BUF);
        CopyText(list.column[0][i], LIST_TEXT_BUF, names[i].c_str());
    }
    return list;
}

}  // namespace install_testing
