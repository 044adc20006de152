// zovpack: the package tool of the updater's release engineers.
//   zovpack build MANIFEST -o OUT [--stub UPDATE.EXE]
//   zovpack list [--json] [--offset N] FILE
//   zovpack verify [--offset N] FILE
// Exit status: 0 success, 1 a damaged package or a problem found, 2 a
// usage error or a manifest that cannot be built.
#include "zovpack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

bool ReadFileBytes(const std::string &path, std::string *bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    DWORD size = GetFileSize(h, &high);
    bool ok = size != INVALID_FILE_SIZE && high == 0 && size < 0x7FFFFFFF;
    if (ok) {
        bytes->assign(size, '\0');
        DWORD done = 0;
        while (ok && done < size) {
            DWORD got = 0;
            ok = ReadFile(h, &(*bytes)[done], size - done, &got, nullptr) && got > 0;
            done += got;
        }
    }
    CloseHandle(h);
    return ok;
}

static int Usage()
{
    fputs("usage: zovpack build MANIFEST -o OUT [--stub UPDATE.EXE]\n"
          "       zovpack list [--json] [--offset N] FILE\n"
          "       zovpack verify [--offset N] FILE\n",
          stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string command = argv[1];
    std::string out, stub;
    std::vector<std::string> files;
    bool json = false, has_offset = false;
    uint32_t offset = 0;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--stub" && i + 1 < argc)
            stub = argv[++i];
        else if (a == "--json")
            json = true;
        else if (a == "--offset" && i + 1 < argc) {
            char *end;
            unsigned long v = strtoul(argv[++i], &end, 0);
            if (*end || !argv[i][0])
                return Usage();
            has_offset = true;
            offset = (uint32_t)v;
        } else if (!a.empty() && a[0] == '-')
            return Usage();
        else
            files.push_back(a);
    }
    if (files.size() != 1)
        return Usage();
    if (command == "build") {
        if (out.empty() || json || has_offset)
            return Usage();
        return CommandBuild(files[0], out, stub);
    }
    if (!out.empty() || !stub.empty())
        return Usage();
    if (command == "list")
        return CommandList(files[0], json, has_offset, offset);
    if (command == "verify" && !json)
        return CommandVerify(files[0], has_offset, offset);
    return Usage();
}
