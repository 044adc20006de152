// System files: the version table on real DLLs with version resources, the
// date rule, a file that another process keeps loaded, restsys.bat.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;

namespace {

std::string SystemDir()
{
    char dir[MAX_PATH];
    GetSystemDirectoryA(dir, sizeof dir);
    return dir;
}

// A file of the real system directory under a name of this test's own,
// removed afterwards.
struct SystemFile {
    std::string name, path;
    explicit SystemFile(const std::string &tag)
    {
        char n[64];
        wsprintfA(n, "ZT%lu%s.DLL", GetCurrentProcessId() % 10000, tag.c_str());
        name = n;
        path = SystemDir() + "\\" + name;
    }
    ~SystemFile() { DeleteFileA(path.c_str()); }
};

void SetWriteTime(const std::string &path, WORD year)
{
    SYSTEMTIME st = {};
    st.wYear = year;
    st.wMonth = 6;
    st.wDay = 1;
    st.wHour = 12;
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
}

// keepdll.exe holding a DLL loaded until Release().
struct Holder {
    PROCESS_INFORMATION pi = {};
    std::string flag;
    Holder(const std::string &dll, const std::string &flag_path) : flag(flag_path)
    {
        std::string cmd = "\"" + Built("keepdll.exe") + "\" \"" + dll + "\" \"" + flag + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        for (int i = 0; i < 200 && GetFileAttributesA(flag.c_str()) == INVALID_FILE_ATTRIBUTES; i++)
            Sleep(50);
    }
    void Release()
    {
        DeleteFileA(flag.c_str());
        if (pi.hProcess) {
            WaitForSingleObject(pi.hProcess, 20000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            pi.hProcess = nullptr;
        }
    }
    ~Holder() { Release(); }
};

}  // namespace

TEST(CompareFileVersions, Table)
{
    struct Row { const char *packaged, *existing; int result; } rows[] = {
        {"verdll_6139.dll", "verdll_6140.dll", VERSION_EXISTING_NEWER},  // low half older
        {"verdll_6140.dll", "verdll_6139.dll", VERSION_PACKAGED_NEWER},
        {"verdll_6140.dll", "verdll_6140.dll", VERSION_EQUAL},
        {"verdll_5.dll", "verdll_6140.dll", VERSION_PACKAGED_NEWER},     // high half decides first
        {"verdll_6140.dll", "verdll_5.dll", VERSION_EXISTING_NEWER},
        {"verdll_6140.dll", "verdll_none.dll", VERSION_EXISTING_NONE},
        {"verdll_none.dll", "verdll_6140.dll", VERSION_PACKAGED_NONE},
        {"verdll_none.dll", "verdll_none.dll", VERSION_NEITHER},
        {"verdll_6140.dll", "no_such_file.dll", VERSION_EXISTING_NONE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.packaged) + " vs " + row.existing);
        EXPECT_EQ(CompareFileVersions(Built(row.packaged).c_str(), Built(row.existing).c_str()),
                  row.result);
    }
    uint32_t high = 1, low = 1;
    GetFileVersionPair(Built("verdll_6139.dll").c_str(), &high, &low);
    EXPECT_EQ(high, 0x00040001u);
    EXPECT_EQ(low, 6139u);
    GetFileVersionPair(Built("verdll_none.dll").c_str(), &high, &low);
    EXPECT_EQ(high | low, 0u);
}

TEST(InstallSystemFile, ReplaceOrRetain)
{
    struct Row {
        const char *packaged, *existing;
        WORD packaged_year, existing_year;
        bool replaced;
    } rows[] = {
        {"verdll_6139.dll", "verdll_6140.dll", 1997, 1997, false},
        {"verdll_6140.dll", "verdll_6139.dll", 1997, 1997, true},
        {"verdll_6140.dll", "verdll_6140.dll", 1997, 1997, true},
        {"verdll_6140.dll", "verdll_none.dll", 1997, 1997, true},
        {"verdll_none.dll", "verdll_6140.dll", 1997, 1997, false},
        // Neither has a version: the existing file is replaced when it is
        // of the same age or newer, kept when the packaged copy is newer.
        {"verdll_none.dll", "verdll_none.dll", 1996, 1998, true},
        {"verdll_none.dll", "verdll_none.dll", 1997, 1997, true},
        {"verdll_none.dll", "verdll_none.dll", 1998, 1996, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(n);
        InstallFixture f;
        SystemFile sys("R" + std::to_string(n++));
        std::string staged = f.client / sys.name;
        ASSERT_TRUE(CopyFileA(Built(row.existing).c_str(), sys.path.c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(Built(row.packaged).c_str(), staged.c_str(), FALSE));
        // Mark the contents apart even when the two DLLs are the same file.
        std::string packaged_bytes = ReadWholeFile(staged) + "P";
        WriteWholeFile(staged, packaged_bytes);
        SetWriteTime(staged, row.packaged_year);
        SetWriteTime(sys.path, row.existing_year);
        std::string existing_bytes = ReadWholeFile(sys.path);

        EXPECT_EQ(InstallSystemFile(staged.c_str()), 1);
        EXPECT_FALSE(FileExists(staged.c_str()));
        EXPECT_EQ(ReadWholeFile(sys.path) == packaged_bytes, row.replaced);
        EXPECT_EQ(ReadWholeFile(sys.path) == existing_bytes, !row.replaced);
        std::string log = f.Log();
        EXPECT_NE(log.find("System file " + sys.path + " exists (current="), std::string::npos);
        EXPECT_NE(log.find(row.replaced ? "Replacing existing" : "Retaining existing"),
                  std::string::npos);
    }
}

TEST(InstallSystemFile, NewFileGoesToTheSystemDirectoryOfWindows)
{
    InstallFixture f;
    SystemFile sys("N");
    std::string staged = f.client / sys.name;
    WriteWholeFile(staged, "new library");
    EXPECT_EQ(InstallSystemFile(staged.c_str()), 1);
    EXPECT_EQ(ReadWholeFile(f.windows / ("SYSTEM\\" + sys.name)), "new library");
    EXPECT_FALSE(FileExists(staged.c_str()));
    EXPECT_EQ(f.Log().find("exists"), std::string::npos);
}

TEST(InstallSystemFile, InUseFileIsLeftToTheBatchFile)
{
    InstallFixture f;
    SystemFile sys("U");
    ASSERT_TRUE(CopyFileA(Built("verdll_6139.dll").c_str(), sys.path.c_str(), FALSE));
    Holder holder(sys.path, f.store / "held.flag");
    ASSERT_EQ(IsModuleInUse(sys.name.c_str()), 1);
    std::string lower = sys.name;
    CharLowerA(&lower[0]);
    EXPECT_EQ(IsModuleInUse(lower.c_str()), 1);

    std::string staged = f.client / sys.name;
    ASSERT_TRUE(CopyFileA(Built("verdll_6140.dll").c_str(), staged.c_str(), FALSE));
    std::string batch = f.store / "restsys.bat";
    restsys_handle = CreateFileA(batch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    in_place_update = 1;
    EXPECT_EQ(InstallSystemFile(staged.c_str()), 1);
    // Only defer_system_files, no batch file open: the lines are lost.
    HANDLE open_batch = restsys_handle;
    restsys_handle = INVALID_HANDLE_VALUE;
    in_place_update = 0;
    defer_system_files = 1;
    EXPECT_EQ(InstallSystemFile(staged.c_str()), 1);
    CloseHandle(open_batch);
    defer_system_files = 0;

    EXPECT_EQ(ReadWholeFile(batch),
              "copy " + staged + " " + sys.path + " > nul\r\n\r\ndel " + staged + " > nul\r\n\r\n");
    EXPECT_EQ(restart_needed, 1u);
    EXPECT_TRUE(FileExists(staged.c_str()));
    EXPECT_NE(f.Log().find("In use; prompt"), std::string::npos);

    holder.Release();
    EXPECT_EQ(IsModuleInUse(sys.name.c_str()), 0);
    EXPECT_EQ(InstallSystemFile(staged.c_str()), 1);   // now it goes through
    EXPECT_EQ(ReadWholeFile(sys.path), ReadWholeFile(Built("verdll_6140.dll")));
}

TEST(FileQueries, SizeAndStampOfFilesHeldOpen)
{
    InstallFixture f;
    std::string path = f.client / "a.dat";
    WriteWholeFile(path, std::string(12345, 'x'));
    SetWriteTime(path, 1997);
    EXPECT_EQ(GetFileSizeByName(path.c_str()), 12345u);
    // 1997-06-01 12:00:00 as stored (no local-time conversion).
    EXPECT_EQ(GetFileDosStamp(path.c_str()), (((1997u - 1980) << 9 | 6 << 5 | 1) << 16) | (12u << 11));
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(GetFileSizeByName(path.c_str()), 0u);
    EXPECT_EQ(GetFileDosStamp(path.c_str()), 0u);
    CloseHandle(held);
    EXPECT_EQ(GetFileSizeByName((f.client / "missing").c_str()), 0u);
}
