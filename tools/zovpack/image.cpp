// Finds the package locator (resource RT_RCDATA 100) in a program file by
// walking the image's headers and resource directory, so that the offset
// and stamp text can be rewritten in place. Every read is bounds-checked:
// the file may be anything.
#include "zovpack.h"

#include "package/package.h"

namespace {

struct Image {
    const std::string &bytes;
    bool ok = true;

    uint32_t U16(size_t at)
    {
        if (at + 2 > bytes.size() || at + 2 < at) {
            ok = false;
            return 0;
        }
        return (uint8_t)bytes[at] | ((uint32_t)(uint8_t)bytes[at + 1] << 8);
    }
    uint32_t U32(size_t at) { return U16(at) | (U16(at + 2) << 16); }
};

const uint32_t kRcData = 10;

}  // namespace

bool FindLocator(const std::string &bytes, size_t *at, std::string *error)
{
    Image im{bytes};
    if (im.U16(0) != 0x5A4D || !im.ok) {
        *error = "not a Win32 program (no MZ header)";
        return false;
    }
    size_t nt = im.U32(0x3C);
    if (im.U32(nt) != 0x4550 || !im.ok) {
        *error = "not a Win32 program (no PE header)";
        return false;
    }
    uint32_t sections = im.U16(nt + 6);
    uint32_t optional_size = im.U16(nt + 20);
    size_t opt = nt + 24;
    uint32_t magic = im.U16(opt);
    size_t directories = opt + (magic == 0x20B ? 112 : 96);
    uint32_t directory_count = im.U32(directories - 4);
    if (!im.ok || (magic != 0x10B && magic != 0x20B) || directory_count < 3) {
        *error = "the program has no resource directory";
        return false;
    }
    uint32_t resource_rva = im.U32(directories + 2 * 8);
    size_t section_table = opt + optional_size;

    // Converts an address of the loaded image into a file offset.
    auto file_offset = [&](uint32_t rva, size_t *out) {
        for (uint32_t i = 0; i < sections && im.ok; i++) {
            size_t s = section_table + (size_t)i * 40;
            uint32_t vsize = im.U32(s + 8), va = im.U32(s + 12), raw_size = im.U32(s + 16), raw = im.U32(s + 20);
            uint32_t span = vsize > raw_size ? vsize : raw_size;
            if (rva >= va && rva - va < span) {
                *out = (size_t)raw + (rva - va);
                return rva - va < raw_size && *out < bytes.size();
            }
        }
        return false;
    };
    size_t root;
    if (!resource_rva || !file_offset(resource_rva, &root)) {
        *error = "the program has no resources";
        return false;
    }
    // Looks for `id` among the id entries of the directory at `dir`; gives
    // the entry's target (high bit: another directory) or false.
    auto find_id = [&](size_t dir, uint32_t id, bool any, uint32_t *target) {
        uint32_t named = im.U16(dir + 12), ids = im.U16(dir + 14);
        for (uint32_t i = 0; i < named + ids && im.ok; i++) {
            size_t entry = dir + 16 + (size_t)i * 8;
            uint32_t name = im.U32(entry);
            if (i >= named && (any || name == id)) {
                *target = im.U32(entry + 4);
                return im.ok;
            }
        }
        return false;
    };
    uint32_t target;
    if (!find_id(root, kRcData, false, &target) || !(target & 0x80000000u) ||
        !find_id(root + (target & 0x7FFFFFFFu), LOCATOR_RESOURCE_ID, false, &target) || !(target & 0x80000000u) ||
        !find_id(root + (target & 0x7FFFFFFFu), 0, true, &target) || (target & 0x80000000u)) {
        *error = "the program has no package locator resource";
        return false;
    }
    size_t data_entry = root + target;
    uint32_t data_rva = im.U32(data_entry), data_size = im.U32(data_entry + 4);
    size_t where;
    if (!im.ok || data_size < LOCATOR_SIZE || !file_offset(data_rva, &where) || where + LOCATOR_SIZE > bytes.size() ||
        bytes.compare(where, 8, std::string("_VadaV_\0", 8)) != 0) {
        *error = "the package locator resource is damaged";
        return false;
    }
    *at = where;
    return true;
}
