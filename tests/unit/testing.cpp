#include "testing.h"

#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace testing_support {

TempDir::TempDir()
{
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static unsigned counter;
    char name[MAX_PATH];
    wsprintfA(name, "%szovt%lu_%u", base, GetCurrentProcessId(), ++counter);
    CreateDirectoryA(name, nullptr);
    path_ = name;
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

void RemoveTree(const std::string &path)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string full = path + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else {
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
}

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, ".."))
            names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> TakeLog(const TempDir &dir)
{
    CopyText(client_dir, sizeof client_dir, dir.path());
    FlushLog();
    std::string path = dir / "update.log";
    std::vector<std::string> lines = Lines(ReadWholeFile(path));
    DeleteFileA(path.c_str());
    client_dir[0] = '\0';
    return lines;
}

void RegisterGaugeClass()
{
    static bool done;
    if (done)
        return;
    done = true;
    WNDCLASSA gauge = {};
    gauge.lpfnWndProc = GaugeWndProc;
    gauge.cbWndExtra = 8;
    gauge.hInstance = GetModuleHandleA(nullptr);
    gauge.style = CS_HREDRAW | CS_VREDRAW;
    gauge.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    gauge.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    gauge.lpszClassName = "_ZOVSETUP_Gauge";
    RegisterClassA(&gauge);
}

bool HaveDoubleByteCodePage()
{
    if (GetACP() == 932)
        return true;
    EXPECT_EQ(getenv("ZOV_EXPECT_DBCS"), nullptr) << "asked for code page 932, got " << GetACP();
    return false;
}

}  // namespace testing_support
