// Members out of the package and the decompression library: the member
// copy's chunks and gauge positions, the library written out of the
// package and loaded, and the request record handed to it.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;

namespace {

std::vector<LPARAM> gauge_positions;

LRESULT CALLBACK RecordingGauge(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == GAUGE_SETPOS)
        gauge_positions.push_back(lparam);
    return DefWindowProcA(window, message, wparam, lparam);
}

// A real window with a child 502 that records the positions it is sent.
struct GaugeWindow {
    HWND parent = nullptr;
    GaugeWindow()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = RecordingGauge;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "InstallTestGauge";
        RegisterClassA(&wc);
        parent = CreateWindowA("STATIC", "", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                               wc.hInstance, nullptr);
        CreateWindowA("InstallTestGauge", "", WS_CHILD, 0, 0, 10, 10, parent, (HMENU)502,
                      wc.hInstance, nullptr);
        gauge_positions.clear();
    }
    ~GaugeWindow() { DestroyWindow(parent); }
};

uint32_t Field(const uint8_t *record, int offset)
{
    return record[offset] | (record[offset + 1] << 8) | (record[offset + 2] << 16) |
           ((uint32_t)record[offset + 3] << 24);
}

std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

}  // namespace

TEST(CopyMemberBytes, ChunksAndGaugePositions)
{
    struct Row {
        size_t bytes;
        uint32_t start, scale;   // scale 0: the plain form
        std::vector<LPARAM> positions;
    } rows[] = {
        {70000, 1000, 10, {100, 3376, 6653}},
        {70000, 5, 0, {5, 32773, 65541}},
        {32768, 0, 1, {0}},
        {0, 7, 1, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes);
        InstallFixture f;
        std::string data = Bytes(row.bytes);
        f.Package({{"a.bin", data, (uint32_t)row.bytes}});
        GaugeWindow gauge;
        std::string out_path = f.client / "out.bin";
        HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                 nullptr);
        int ok = row.scale ? CopyMemberBytes(out, file_table[0], gauge.parent, row.start, row.scale)
                           : CopyMemberBytes(out, file_table[0], gauge.parent, row.start);
        CloseHandle(out);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(setup_error, 0);
        EXPECT_EQ(gauge_positions, row.positions);
        EXPECT_TRUE(ReadWholeFile(out_path) == data);
    }
}

TEST(CopyMemberBytes, PackageCutShortOrUnreadable)
{
    InstallFixture f;
    f.Package({{"a.bin", Bytes(40000), 40000}}, 100);
    std::string out_path = f.client / "out.bin";
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(CopyMemberBytes(out, file_table[0], nullptr, 0), 0);
    EXPECT_EQ(setup_error, ERR_MEMBER_READ);
    setup_error = 0;
    f.Close();   // no package to position
    EXPECT_EQ(CopyMemberBytes(out, file_table[0], nullptr, 0), 0);
    EXPECT_EQ(setup_error, ERR_MEMBER_SEEK);
    CloseHandle(out);
}

TEST(Decompressor, WrittenFromThePackageOnlyUnderItsWholeName)
{
    std::string library = ReadWholeFile(Built("dunzip32.dll"));
    ASSERT_FALSE(library.empty());
    struct Row { const char *name; uint16_t skip; bool written; } rows[] = {
        {"DUNZIP32.DLL", 1, true},
        {"dunzip32.dll", 1, true},
        {"bin\\dunzip32.dll", 0, false},
        {"dunzip32.dl", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        InstallFixture f;
        f.Package({{row.name, library, (uint32_t)library.size()}, {"a.txt", "x", 1}});
        EXPECT_EQ(ExtractDecompressor(), 1);
        EXPECT_EQ(skip_first, row.skip);
        EXPECT_EQ(ReadWholeFile(f.client / "dunzip32.dll") == library, row.written);
        EXPECT_EQ(LoadDecompressor(), row.written ? 1 : 0);
        EXPECT_EQ(setup_error, row.written ? 0 : ERR_DECOMP_LOAD);
    }
}

TEST(Decompressor, LibraryWithoutTheEntry)
{
    InstallFixture f;
    ASSERT_TRUE(CopyFileA(Built("verdll_none.dll").c_str(), (f.client / "dunzip32.dll").c_str(), FALSE));
    EXPECT_EQ(LoadDecompressor(), 0);
    EXPECT_EQ(setup_error, ERR_DECOMP_ENTRY);
}

TEST(UnzipToDirectory, RecordAsHandedToTheLibrary)
{
    InstallFixture f;
    ASSERT_TRUE(CopyFileA(Built("dunzip32.dll").c_str(), (f.client / "dunzip32.dll").c_str(), FALSE));
    ASSERT_EQ(LoadDecompressor(), 1);
    std::string archive = ZipFixture("py_stored.zip");
    EXPECT_EQ(UnzipToDirectory(nullptr, archive.c_str(), f.client.path()), 0u);
    EXPECT_EQ(ReadWholeFile(f.client / "SMALL.TXT"), "hello, world\r\n");

    const uint8_t *r = UnzipRecord();
    EXPECT_EQ(Field(r, 0), 142u);
    EXPECT_EQ(Field(r, 4), 8u);
    EXPECT_EQ(Field(r, 8), (uint32_t)(uintptr_t)archive.c_str());
    EXPECT_EQ(Field(r, 24), (uint32_t)(uintptr_t)f.client.path());
    const int ones[] = {36, 40, 48, 52};
    for (int off : ones)
        EXPECT_EQ(Field(r, off), 1u) << off;
    const int zeros[] = {12, 16, 20, 28, 32, 44, 56, 60, 64, 72, 76, 80, 84, 88, 92, 96, 104};
    for (int off : zeros)
        EXPECT_EQ(Field(r, off), 0u) << off;
    EXPECT_NE(Field(r, 68), 0u);
    EXPECT_NE(Field(r, 100), 0u);
    for (int off = 108; off < 142; off++)
        EXPECT_EQ(r[off], 0) << off;
}
