// The frame window and the gauge: their pictures drawn into memory bitmaps
// and read back pixel by pixel, their messages, and the frame's life cycle.
#include "acting.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "testing.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <string.h>
#include <set>
#include <stdlib.h>
#include <string>

using testing_support::ReadWholeFile;
using testing_support::TempDir;

namespace {

// A 24-bit top-down memory bitmap selected into a DC.
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height)
    {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, (void **)&bits_, nullptr, 0);
        old_ = SelectObject(dc_, bitmap_);
        stride_ = (width * 3 + 3) & ~3;
    }
    ~Canvas()
    {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    RECT rect() const { return {0, 0, width_, height_}; }
    void Fill(COLORREF colour)
    {
        HBRUSH brush = CreateSolidBrush(colour);
        RECT r = rect();
        FillRect(dc_, &r, brush);
        DeleteObject(brush);
    }
    // The pixel as 0xRRGGBB.
    uint32_t At(int x, int y) const
    {
        GdiFlush();
        const uint8_t *p = bits_ + y * stride_ + x * 3;
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }

private:
    int width_, height_, stride_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
    uint8_t *bits_ = nullptr;
};

const uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF, kBlue = 0x0000FF;

TEST(Gauge, SplitPosition)
{
    const struct {
        int inner_right;
        uint32_t position, range;
        int split;
    } cases[] = {
        {201, 250, 1000, 51},
        {201, 0, 100, 1},
        {201, 100, 100, 202},
        {201, 50, 100, 101},
        {400, 4000000000u, 4000000000u, 401},   // no overflow in the product
        {300, 1, 3, 101},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GaugeSplit(c.inner_right, c.position, c.range), c.split)
            << c.inner_right << " " << c.position << "/" << c.range;
}

// Column colours of a 202 x 20 gauge: the frame black, the fill blue up to
// the split, white after it; the text is centred, far from columns 2..40
// and 160..199.
TEST(Gauge, FillsBlueUpToTheSplit)
{
    const struct {
        uint32_t position, range;
        int blue_until;    // the first white column of the inner part
    } cases[] = {
        {250, 1000, 51},
        {0, 100, 1},
        {2000, 1000, 201},   // above the range: full
        {5, 0, 1},           // no range: empty
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "/" << c.range);
        Canvas canvas(202, 20);
        canvas.Fill(0x123456);
        RECT client = canvas.rect();
        PaintGauge(canvas.dc(), &client, c.position, c.range);
        for (int y = 0; y < 20; y++) {
            EXPECT_EQ(canvas.At(0, y), kBlack);
            EXPECT_EQ(canvas.At(201, y), kBlack);     // a full bar stays inside the frame
        }
        for (int x = 0; x < 202; x++) {
            EXPECT_EQ(canvas.At(x, 0), kBlack);
            EXPECT_EQ(canvas.At(x, 19), kBlack);
        }
        for (int x : {1, 2, 40, 49, 50, 51, 52, 160, 199, 200}) {
            uint32_t want = x < c.blue_until ? kBlue : kWhite;
            for (int y = 1; y < 19; y++)
                ASSERT_EQ(canvas.At(x, y), want) << "x " << x << " y " << y;
        }
    }
}

// Counts the pixels of one colour in columns [from, to) of the inner rows.
int Count(const Canvas &canvas, int from, int to, uint32_t colour)
{
    int n = 0;
    for (int x = from; x < to; x++)
        for (int y = 1; y < 19; y++)
            n += canvas.At(x, y) == colour;
    return n;
}

TEST(Gauge, TextIsWhiteOnBlueAndBlueOnWhite)
{
    Canvas canvas(202, 20);
    RECT client = canvas.rect();
    PaintGauge(canvas.dc(), &client, 50, 100);   // the split (101) runs through the text
    // Away from the text, only the two grounds (the glyphs' edges may be
    // smoothed into mixed colours).
    EXPECT_EQ(Count(canvas, 1, 60, kBlue), 59 * 18);
    EXPECT_EQ(Count(canvas, 140, 201, kWhite), 61 * 18);
    // Left of the split: white glyph pixels on blue; right: blue on white.
    EXPECT_GT(Count(canvas, 60, 101, kWhite), 0);
    EXPECT_GT(Count(canvas, 101, 140, kBlue), 0);
    // Nothing of the text outside the middle.
    EXPECT_EQ(Count(canvas, 1, 60, kWhite), 0);
    EXPECT_EQ(Count(canvas, 140, 201, kBlue), 0);
}

TEST(Gauge, MessagesStoreTheValues)
{
    HWND gauge = CreateWindowA("_ZOVSETUP_Gauge", "", WS_CHILD | WS_VISIBLE, 10, 10, 202, 20, frame_window,
                               (HMENU)IDC_GAUGE, GetModuleHandleA(nullptr), nullptr);
    ASSERT_TRUE(gauge);
    EXPECT_EQ(GetWindowLongA(gauge, 0), 0);
    EXPECT_EQ(GetWindowLongA(gauge, 4), 100);
    UpdateWindow(gauge);
    EXPECT_EQ(SendMessageA(gauge, GAUGE_SETRANGE, 0, 1000), 1);
    EXPECT_EQ(GetWindowLongA(gauge, 4), 1000);
    EXPECT_FALSE(GetUpdateRect(gauge, nullptr, FALSE));   // no repaint asked
    EXPECT_EQ(SendMessageA(gauge, GAUGE_SETPOS, 0, 250), 1);
    EXPECT_EQ(GetWindowLongA(gauge, 0), 250);
    EXPECT_FALSE(GetUpdateRect(gauge, nullptr, FALSE));   // painted at once
    DestroyWindow(gauge);
}

// A position that changes nothing on the screen is not drawn again; one
// that does is, also when only the range moved since the last drawing
// (the picture on the screen is what counts, not the stored position).
int gauge_paints;
WNDPROC gauge_proc;
LRESULT CALLBACK CountPaints(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT)
        gauge_paints++;
    return CallWindowProcA(gauge_proc, window, message, wparam, lparam);
}

TEST(Gauge, DrawnAgainOnlyWhenThePictureChanges)
{
    HWND gauge = CreateWindowA("_ZOVSETUP_Gauge", "", WS_CHILD | WS_VISIBLE, 10, 10, 202, 20, frame_window,
                               (HMENU)IDC_GAUGE, GetModuleHandleA(nullptr), nullptr);
    ASSERT_TRUE(gauge);
    gauge_proc = (WNDPROC)SetWindowLongPtrA(gauge, GWLP_WNDPROC, (LONG_PTR)CountPaints);
    UpdateWindow(gauge);
    SendMessageA(gauge, GAUGE_SETRANGE, 0, 1000);
    struct Case {
        const char *what;
        UINT message;
        LPARAM value;
        int paints;   // drawings it causes
    } cases[] = {
        {"first position", GAUGE_SETPOS, 250, 1},
        {"same percent, same pixel", GAUGE_SETPOS, 251, 0},
        {"next percent", GAUGE_SETPOS, 260, 1},
        {"range alone", GAUGE_SETRANGE, 500, 0},
        {"same position, new range", GAUGE_SETPOS, 260, 1},
        {"same picture again", GAUGE_SETPOS, 261, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int before = gauge_paints;
        EXPECT_EQ(SendMessageA(gauge, c.message, 0, c.value), 1);
        EXPECT_EQ(gauge_paints - before, c.paints);
        EXPECT_FALSE(GetUpdateRect(gauge, nullptr, FALSE));
    }
    EXPECT_EQ(GetWindowLongA(gauge, 0), 261);
    DestroyWindow(gauge);
}

// The title bitmap's own bits: true where the picture is white (bit 0).
struct Title {
    int width = 0, height = 0;
    const uint8_t *bits = nullptr;
    int stride = 0;
    bool Letter(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return false;
        const uint8_t *row = bits + (height - 1 - y) * stride;   // bottom-up
        return !(row[x / 8] & (0x80 >> (x % 8)));
    }
};

Title LoadTitle()
{
    Title t;
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(IDB_TITLE), (LPCSTR)RT_BITMAP);
    const uint8_t *data = found ? (const uint8_t *)LockResource(LoadResource(nullptr, found)) : nullptr;
    if (!data)
        return t;
    BITMAPINFOHEADER h;
    memcpy(&h, data, sizeof h);
    t.width = h.biWidth;
    t.height = h.biHeight;
    t.stride = (h.biWidth + 31) / 32 * 4;
    t.bits = data + h.biSize + 8;
    return t;
}

uint32_t GradientAt(int y, int height)
{
    return (uint32_t)(255 - MulDiv(255, y, height));
}

TEST(Frame, GradientAndShadowedTitle)
{
    ASSERT_EQ(display_depth, 24);
    Title title = LoadTitle();
    ASSERT_EQ(title.width, 268);
    ASSERT_EQ(title.height, 94);
    Canvas canvas(640, 480);
    RECT client = canvas.rect();
    PaintFrame(canvas.dc(), &client);
    // One blue level per row, from 255 at the top to black at the bottom.
    for (int y : {0, 1, 2, 100, 239, 240, 478, 479})
        for (int x : {300, 639})
            EXPECT_EQ(canvas.At(x, y), GradientAt(y, 480)) << x << "," << y;
    EXPECT_EQ(canvas.At(639, 0), kBlue);
    EXPECT_EQ(canvas.At(639, 479), 1u);
    // Letters white; their copy 4 pixels right and down black; the rest
    // shows the gradient.
    int letters = 0, shadows = 0, ground = 0;
    for (int y = 0; y < title.height + 4; y++) {
        for (int x = 0; x < title.width + 4; x++) {
            uint32_t pixel = canvas.At(x, y);
            if (title.Letter(x, y)) {
                ASSERT_EQ(pixel, kWhite) << x << "," << y;
                letters++;
            } else if (title.Letter(x - 4, y - 4)) {
                ASSERT_EQ(pixel, kBlack) << x << "," << y;
                shadows++;
            } else {
                ASSERT_EQ(pixel, GradientAt(y, 480)) << x << "," << y;
                ground++;
            }
        }
    }
    EXPECT_GT(letters, 1000);
    EXPECT_GT(shadows, 100);
}

// In palette mode each row takes the nearest of the palette's 32 blue
// levels (0, 8, ..., 248); a memory bitmap shows the level's own colour.
TEST(Frame, PaletteModeUsesThirtyTwoBlueLevels)
{
    int depth = display_depth, palette = palette_mode;
    display_depth = 8;
    palette_mode = 1;
    Canvas canvas(300, 512);
    RECT client = canvas.rect();
    PaintFrame(canvas.dc(), &client);
    display_depth = depth;
    palette_mode = palette;
    std::set<uint32_t> levels;
    for (int y = 0; y < 512; y++) {
        uint32_t pixel = canvas.At(299, y);
        int level = (int)GradientAt(y, 512);
        if (level > 248)
            level = 248;    // the brightest blue of the palette
        ASSERT_EQ(pixel & 0xFFFF00, 0u) << y;
        ASSERT_EQ(pixel % 8, 0u) << y;
        ASSERT_LE(abs((int)pixel - level), 4) << y;
        levels.insert(pixel);
    }
    EXPECT_EQ(levels.size(), 32u);
}

TEST(Frame, AtDepthFourOnlyTheTitleIsDrawn)
{
    int depth = display_depth;
    display_depth = 4;
    Title title = LoadTitle();
    Canvas canvas(400, 200);
    canvas.Fill(RGB(0, 0, 128));    // what the class's background brush paints
    RECT client = canvas.rect();
    PaintFrame(canvas.dc(), &client);
    display_depth = depth;
    EXPECT_EQ(canvas.At(399, 199), 0x000080u);
    EXPECT_EQ(canvas.At(399, 0), 0x000080u);
    for (int y = 0; y < title.height; y++)
        for (int x = 0; x < title.width; x++)
            if (title.Letter(x, y)) {
                ASSERT_EQ(canvas.At(x, y), kWhite);
            } else if (title.Letter(x - 4, y - 4)) {
                ASSERT_EQ(canvas.At(x, y), kBlack);
            }
}

TEST(Frame, IsMaximisedWithItsTitle)
{
    ASSERT_TRUE(frame_window);
    char name[64], text[64];
    GetClassNameA(frame_window, name, sizeof name);
    GetWindowTextA(frame_window, text, sizeof text);
    EXPECT_STREQ(name, "_ZOVSETUP_Frame");
    EXPECT_STREQ(text, "ZOV Update");
    EXPECT_TRUE(IsZoomed(frame_window));
    EXPECT_TRUE(IsWindowVisible(frame_window));
}

TEST(Frame, FocusGoesOnToTheSearchDialog)
{
    HWND search = OpenModelessDialog(IDD_SEARCH, SearchDialogProc);
    ASSERT_TRUE(search);
    HWND exit_button = GetDlgItem(search, CMD_EXIT);
    focus_target = exit_button;
    SendMessageA(frame_window, WM_SETFOCUS, 0, 0);
    EXPECT_EQ(GetFocus(), exit_button);
    focus_target = nullptr;
    CloseModelessDialog(IDD_SEARCH);
}

TEST(Frame, ShutdownQueryEndsWaitsAndRegistersTheClient)
{
    char saved_run[500];
    GetProfileStringA("windows", "run", "", saved_run, sizeof saved_run);
    launch_client = 1;
    CopyText(client_dir, sizeof client_dir, "C:\\ZOVQUERY");
    windows_ending = 0;
    EXPECT_EQ(SendMessageA(frame_window, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(windows_ending, 1u);
    char run[500];
    GetProfileStringA("windows", "run", "", run, sizeof run);
    EXPECT_NE(std::string(run).find("C:\\ZOVQUERY\\zov.exe"), std::string::npos) << run;
    WriteProfileStringA("windows", "run", saved_run[0] ? saved_run : nullptr);
    WriteProfileStringA("DIZO", "ClearRun", nullptr);
    windows_ending = 0;
    launch_client = 0;
    client_dir[0] = '\0';
}

TEST(Frame, DestroyTakesTheDialogsAndCreateComesBack)
{
    TempDir dir;
    CopyText(client_dir, sizeof client_dir, dir.path());
    FlushLog();
    DeleteFileA((dir / "update.log").c_str());

    HWND progress = OpenModelessDialog(IDD_PROGRESS, ProgressDialogProc);
    ASSERT_TRUE(progress);
    // A second frame while the classes are registered: the gauge class is
    // refused first.
    HWND first = frame_window;
    setup_error = 0;
    EXPECT_EQ(CreateFrame("again"), 0);
    EXPECT_EQ(setup_error, ERR_GAUGE_CLASS);
    EXPECT_EQ(frame_window, first);
    setup_error = 0;

    EXPECT_EQ(DestroyFrame(), 1);
    EXPECT_EQ(frame_window, nullptr);
    EXPECT_FALSE(IsWindow(progress));
    EXPECT_EQ(DestroyFrame(), 0);        // nothing left to unregister

    ASSERT_EQ(CreateFrame("ZOV Update"), 1);
    EXPECT_TRUE(IsWindow(frame_window));
    // The destroyed dialog's slot is free again: four fit.
    for (UINT id : {IDD_PROGRESS, IDD_DB_PROGRESS, IDD_INSTALL_PROGRESS, IDD_SEARCH})
        EXPECT_TRUE(OpenModelessDialog(id, ProgressDialogProc)) << id;
    for (UINT id : {IDD_PROGRESS, IDD_DB_PROGRESS, IDD_INSTALL_PROGRESS, IDD_SEARCH})
        CloseModelessDialog(id);

    FlushLog();
    EXPECT_EQ(ReadWholeFile(dir / "update.log"), "Bits per pixel = 24\r\nBits per pixel = 24\r\n");
    client_dir[0] = '\0';
}

}  // namespace
