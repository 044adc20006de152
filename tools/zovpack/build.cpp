// zovpack build: encodes a manifest into a package, either on its own (for
// -X) or appended to a copy of the program with the locator pointing at it.
// Everything is checked and assembled in memory first; the output file is
// written only when the whole package could be made.
#include "zovpack.h"

#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <zlib.h>

namespace {

// Little-endian writer over a growing byte string.
struct Writer {
    std::string out;
    void U16(uint32_t v)
    {
        out += (char)(v & 0xFF);
        out += (char)((v >> 8) & 0xFF);
    }
    void U32(uint32_t v)
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Text(const std::string &s)
    {
        U16((uint32_t)s.size());
        out += s;
    }
};

void PutU32(std::string *bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*bytes)[at + i] = (char)((v >> (8 * i)) & 0xFF);
}

// The DOS date and time of a file's last change, as the archive stores it.
void DosTime(const std::string &path, uint16_t *date, uint16_t *time)
{
    *date = (1 << 5) | 1;  // 1 January 1980, the earliest a ZIP can say
    *time = 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    FILETIME local;
    WORD d, t;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
        FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) && FileTimeToDosDateTime(&local, &d, &t) &&
        (d >> 9) <= 127) {
        *date = d;
        *time = t;
    }
}

bool Deflate(const std::string &in, std::string *out)
{
    z_stream z = {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out->resize(deflateBound(&z, (uLong)in.size()) + 16);
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef *)&(*out)[0];
    z.avail_out = (uInt)out->size();
    int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// A complete archive holding one file under `stored`: local header, the
// deflated data, one central directory record, the end record.
bool MakeZip(const std::string &data, const std::string &stored, uint16_t date, uint16_t time, std::string *zip)
{
    std::string packed;
    if (!Deflate(data, &packed))
        return false;
    uint32_t crc = (uint32_t)crc32(crc32(0L, Z_NULL, 0), (const Bytef *)data.data(), (uInt)data.size());
    Writer w;
    w.U32(0x04034B50);
    w.U16(20);           // version needed: deflate
    w.U16(0);            // flags
    w.U16(8);            // deflate
    w.U16(time);
    w.U16(date);
    w.U32(crc);
    w.U32((uint32_t)packed.size());
    w.U32((uint32_t)data.size());
    w.U16((uint32_t)stored.size());
    w.U16(0);
    w.out += stored;
    w.out += packed;
    uint32_t central = (uint32_t)w.out.size();
    w.U32(0x02014B50);
    w.U16(20);           // made by: MS-DOS, 2.0
    w.U16(20);
    w.U16(0);
    w.U16(8);
    w.U16(time);
    w.U16(date);
    w.U32(crc);
    w.U32((uint32_t)packed.size());
    w.U32((uint32_t)data.size());
    w.U16((uint32_t)stored.size());
    w.U16(0);            // extra
    w.U16(0);            // comment
    w.U16(0);            // disk
    w.U16(0);            // internal attributes
    w.U32(0x20);         // archive attribute
    w.U32(0);            // local header at 0
    w.out += stored;
    uint32_t central_size = (uint32_t)w.out.size() - central;
    w.U32(0x06054B50);
    w.U16(0);
    w.U16(0);
    w.U16(1);
    w.U16(1);
    w.U32(central_size);
    w.U32(central);
    w.U16(0);
    *zip = w.out;
    return true;
}

void Encode(const Manifest &m, Writer *w)
{
    w->out += "RS";
    for (int i = 0; i < kFieldCount; i++) {
        const FieldInfo &f = kFields[i];
        switch (f.kind) {
        case KIND_TEXT:
            w->Text(m.texts[i]);
            break;
        case KIND_U16:
            w->U16(m.numbers[i]);
            break;
        case KIND_WORDS:
            w->U16((uint32_t)m.words[i].size());
            for (uint32_t v : m.words[i])
                w->U16(v);
            break;
        case KIND_NUMBERS:
            w->U16((uint32_t)m.words[i].size());
            for (uint32_t v : m.words[i])
                w->U32(v);
            break;
        case KIND_LIST:
            w->U16((uint32_t)m.lists[i].size());
            for (const auto &entry : m.lists[i])
                for (const std::string &text : entry)
                    w->Text(text);
            break;
        case KIND_RECORDS:
            w->U16((uint32_t)m.records.size());
            for (const ManifestRecord &r : m.records) {
                w->Text(r.name);
                w->U32(r.value);
                w->U16((uint32_t)r.values_a.size());
                for (uint32_t v : r.values_a)
                    w->U32(v);
                w->U16((uint32_t)r.texts_b.size());
                for (const std::string &t : r.texts_b)
                    w->Text(t);
            }
            break;
        }
    }
}

std::vector<std::string> MergeNames(const Manifest &m)
{
    std::vector<std::string> names;
    for (const char *list : {"merge_list_a", "merge_list_b"})
        for (const auto &entry : m.lists[FindField(list) - kFields])
            names.push_back(entry[0]);
    return names;
}

bool WriteOutput(const std::string &path, const std::string &bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - done, 1 << 20), wrote = 0;
        ok = WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) && wrote == chunk;
        done += chunk;
    }
    ok = CloseHandle(h) && ok;
    if (!ok)
        DeleteFileA(path.c_str());
    return ok;
}

}  // namespace

std::string StoredName(const std::string &table_name)
{
    // Only the letters a to z are upper-cased: what a byte above 127 is
    // depends on the code page, and the machine that installs the package
    // may read it in another one than this machine (a trail byte of a
    // double-byte character is no letter at all). The program compares the
    // stored name without regard to case, so either form installs.
    std::string name = FilePart(table_name.c_str());
    bool plain = true;
    for (char c : name)
        plain = plain && (unsigned char)c < 0x80;
    if (plain)
        for (char &c : name)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
    return name;
}

MemberKind KindOfMember(const std::string &name, const std::string &raw_member,
                        const std::vector<std::string> &merge_names)
{
    if (lstrcmpiA(name.c_str(), "dunzip32.dll") == 0)
        return MEMBER_DECOMPRESSOR;
    if (!raw_member.empty() && lstrcmpiA(name.c_str(), raw_member.c_str()) == 0)
        return MEMBER_RAW;
    for (const std::string &merge : merge_names)
        if (lstrcmpiA(name.c_str(), merge.c_str()) == 0)
            return MEMBER_DATABASE;
    return MEMBER_ZIP;
}

int CommandBuild(const std::string &manifest_path, const std::string &out_path, const std::string &stub_path)
{
    Manifest m;
    std::string error;
    if (!ReadManifest(manifest_path, &m, &error)) {
        fprintf(stderr, "zovpack: %s: %s\n", manifest_path.c_str(), error.c_str());
        return 2;
    }
    auto fail = [&](const std::string &what) {
        fprintf(stderr, "zovpack: %s: %s; nothing written\n", manifest_path.c_str(), what.c_str());
        return 2;
    };

    std::string image;
    size_t locator_at = 0;
    if (!stub_path.empty()) {
        if (!ReadFileBytes(stub_path, &image))
            return fail("cannot read the program " + stub_path);
        if (!FindLocator(image, &locator_at, &error))
            return fail(stub_path + ": " + error);
        // A program that already carries a package gets the new one instead.
        uint32_t attached = (uint8_t)image[locator_at + 8] | ((uint8_t)image[locator_at + 9] << 8) |
                            ((uint8_t)image[locator_at + 10] << 16) | ((uint32_t)(uint8_t)image[locator_at + 11] << 24);
        if (attached && attached <= image.size() && attached > locator_at + LOCATOR_SIZE)
            image.resize(attached);
    } else if (m.stamp_line) {
        fprintf(stderr, "zovpack: %s: line %d: stamp_text is kept only in a program (--stub); ignored\n",
                manifest_path.c_str(), m.stamp_line);
    }

    const std::string &raw_member = m.texts[FindField("raw_member_name") - kFields];
    std::vector<std::string> merge_names = MergeNames(m);
    std::vector<std::string> members;
    Writer table;
    table.U16((uint32_t)m.files.size());
    for (size_t i = 0; i < m.files.size(); i++) {
        const ManifestFile &file = m.files[i];
        std::string where = "line " + std::to_string(file.line) + ": " + file.name;
        std::string data;
        if (!ReadFileBytes(file.source, &data))
            return fail(where + ": cannot read the source file " + file.source);
        if (data.size() > 0xFFFFFFF0u)
            return fail(where + ": the file is larger than 4 GB");
        std::string stored;
        switch (KindOfMember(file.name, raw_member, merge_names)) {
        case MEMBER_DECOMPRESSOR:
            if (data.compare(0, 2, "MZ") != 0)
                return fail(where + ": dunzip32.dll is not a Win32 library");
            // The program writes the library out only when it is the first
            // member; anywhere else it would be expanded as an archive and
            // every install of the package would fail.
            if (i != 0)
                return fail(where + ": dunzip32.dll must be the first member of [files]");
            stored = data;
            break;
        case MEMBER_RAW:
            stored = data;
            break;
        case MEMBER_DATABASE:
            if (data.size() < 25 || data.compare(0, 9, std::string("ZOVDB-25\0", 9)) != 0)
                return fail(where + ": a merge-list member must be a current-form database (ZOVDB-25)");
            stored = data;
            break;
        case MEMBER_ZIP: {
            uint16_t date, time;
            DosTime(file.source, &date, &time);
            if (!MakeZip(data, StoredName(file.name), date, time, &stored))
                return fail(where + ": compression failed");
            break;
        }
        }
        table.Text(file.name);
        table.U32((uint32_t)data.size());
        table.U32((uint32_t)stored.size());
        members.push_back(std::move(stored));
    }

    Writer package;
    Encode(m, &package);
    package.out += table.out;
    uint64_t total = image.size() + package.out.size();
    for (const std::string &member : members)
        total += member.size();
    if (total > 0xFFFFFFFFull)
        return fail("the package would end beyond 4 GB");

    std::string header_bytes = package.out;
    std::string out = image;
    if (!stub_path.empty()) {
        PutU32(&out, locator_at + 8, (uint32_t)image.size());
        std::string stamp = m.stamp_text;
        stamp.resize(STAMP_TEXT_BUF, '\0');
        out.replace(locator_at + 12, STAMP_TEXT_BUF, stamp);
    }
    out += package.out;
    for (const std::string &member : members)
        out += member;
    if (!WriteOutput(out_path, out)) {
        fprintf(stderr, "zovpack: cannot write %s\n", out_path.c_str());
        return 2;
    }
    printf("%s: %u member(s), header and file table %u bytes, package at offset %u, %u bytes in all\n",
           out_path.c_str(), (unsigned)m.files.size(), (unsigned)header_bytes.size(), (unsigned)image.size(),
           (unsigned)out.size());
    return 0;
}
