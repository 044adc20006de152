// The frame window: one maximised window for the whole run, a blue gradient
// with the white title and its black shadow, the owner of every dialog and
// message box. CreateFrame also initialises OLE for the run.
#include "ui/ui.h"
#include "setup/setup.h"
#include "support/support.h"

#include <objbase.h>
#include <ole2.h>
#include <string.h>

HWND frame_window;
int display_depth;
int palette_mode;
HWND focus_target;

static const char frame_class[] = "_ZOVSETUP_Frame";
static const char gauge_class[] = "_ZOVSETUP_Gauge";

// Title bitmap 350: the resource's header (it stays loaded until the
// process ends) and an inverted copy of its pixel bits in a memory block
// that is never freed.
static const BITMAPINFO *title_info;
static const uint8_t *title_bits;
static uint8_t *title_inverted;

// Palette mode: 32 blue levels and white, and for each blue level 0..255
// the palette-index colour of the nearest entry.
static HPALETTE frame_palette;
static COLORREF blue_levels[256];

static int ole_initialised;

enum {
    TITLE_SHADOW = 4,            // the shadow's offset, right and down
    PALETTE_BLUES = 32,
    OLE_MAJOR = 23,              // the OLE 2 line the shortcut code needs
    OLE_MINOR_INIT = 639,        // builds below this are not initialised
};

void ClassifyDisplay()
{
    HDC screen = GetDC(nullptr);
    int bits = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
    int colours = GetDeviceCaps(screen, NUMCOLORS);
    bool palette_device = (GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE) != 0;
    ReleaseDC(nullptr, screen);
    palette_mode = 0;
    // A device with unlimited colours reports -1, which is above 256 when
    // taken as unsigned. A palette device of 8 bits cannot have more than
    // 256, whatever it reports: Windows 95 gives its static colours there,
    // Wine on an 8-bit PseudoColor screen gives -1.
    if (bits > 8 || ((unsigned)colours > 256 && !palette_device)) {
        display_depth = 24;
    } else if (bits >= 8) {
        display_depth = 8;
        palette_mode = 1;
    } else {
        display_depth = 4;
    }
    LogMessage("Bits per pixel = %d", display_depth);
}

// Makes every template of 200..235 and the icon resident before use.
static void PreloadResources(HINSTANCE instance)
{
    for (int id = IDD_FIRST; id <= IDD_LAST; id++) {
        HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(id), (LPCSTR)RT_DIALOG);
        if (found)
            LoadResource(instance, found);
    }
    LoadIconA(instance, MAKEINTRESOURCEA(IDI_SETUP));
}

// Loads bitmap 350 once per process and keeps its inverted bits. A missing
// or malformed resource leaves the frame without a title.
static void LoadTitleBitmap(HINSTANCE instance)
{
    if (title_info)
        return;
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(IDB_TITLE), (LPCSTR)RT_BITMAP);
    HGLOBAL loaded = found ? LoadResource(instance, found) : nullptr;
    const uint8_t *data = loaded ? (const uint8_t *)LockResource(loaded) : nullptr;
    DWORD size = found ? SizeofResource(instance, found) : 0;
    if (!data || size < sizeof(BITMAPINFOHEADER))
        return;
    BITMAPINFOHEADER header;
    memcpy(&header, data, sizeof header);
    if (header.biSize != sizeof(BITMAPINFOHEADER) || header.biWidth <= 0 || header.biHeight <= 0 ||
        header.biCompression != BI_RGB || header.biBitCount == 0 || header.biBitCount > 24)
        return;
    // Rows are padded to 4 bytes: 36 bytes x 94 rows = 3384 for the title.
    uint32_t row = ((uint32_t)header.biWidth * header.biBitCount + 31) / 32 * 4;
    uint32_t pixels = row * (uint32_t)header.biHeight;
    uint32_t table = header.biBitCount == 24 ? 0 : 4u << header.biBitCount;
    if (pixels > 0xFFFF || size < header.biSize + table + pixels)
        return;
    title_bits = data + header.biSize + table;
    title_inverted = (uint8_t *)AllocBlock(pixels);
    for (uint32_t i = 0; i < pixels; i++)
        title_inverted[i] = (uint8_t)~title_bits[i];
    title_info = (const BITMAPINFO *)data;
}

static void CreateFramePalette()
{
    if (frame_palette)
        return;
    struct {
        WORD version;
        WORD count;
        PALETTEENTRY entries[PALETTE_BLUES + 1];
    } logical = {0x300, PALETTE_BLUES + 1, {}};
    for (int i = 0; i < PALETTE_BLUES; i++)
        logical.entries[i] = {0, 0, (BYTE)(8 * i), 0};
    logical.entries[PALETTE_BLUES] = {255, 255, 255, 0};
    frame_palette = CreatePalette((const LOGPALETTE *)&logical);
    for (int i = 0; i < 256; i++)
        blue_levels[i] = PALETTEINDEX(GetNearestPaletteIndex(frame_palette, RGB(0, 0, i)));
}

static int RegisterClasses(HINSTANCE instance)
{
    WNDCLASSA gauge = {};
    gauge.style = CS_HREDRAW | CS_VREDRAW;
    gauge.lpfnWndProc = GaugeWndProc;
    gauge.cbWndExtra = 8;                        // position, then range
    gauge.hInstance = instance;
    gauge.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    gauge.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    gauge.lpszClassName = gauge_class;
    if (!RegisterClassA(&gauge)) {
        setup_error = ERR_GAUGE_CLASS;
        return 0;
    }
    WNDCLASSA frame = {};
    frame.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    frame.lpfnWndProc = FrameWndProc;
    frame.hInstance = instance;
    frame.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    frame.hbrBackground = CreateSolidBrush(RGB(0, 0, 128));   // freed with the class
    frame.lpszClassName = frame_class;
    if (!RegisterClassA(&frame)) {
        DeleteObject(frame.hbrBackground);
        setup_error = ERR_FRAME_CLASS;
        return 0;
    }
    return 1;
}

// OLE must be the 23.x line; builds from 639 on are initialised for the
// run (the Program Manager shortcut needs it).
static int InitialiseOle()
{
    DWORD build = CoBuildVersion();
    if (HIWORD(build) != OLE_MAJOR) {
        const char *caption = LoadShortString(IDS_PRODUCT);
        MessageBoxA(frame_window, LoadMessage(1, IDS_OLE_TOO_OLD), caption, MB_ICONINFORMATION);
        return 0;
    }
    if (LOWORD(build) < OLE_MINOR_INIT)
        return 1;
    // S_FALSE (already initialised on this thread) also needs the
    // matching uninitialise.
    if (FAILED(OleInitialize(nullptr)))
        return 0;
    ole_initialised = 1;
    return 1;
}

int CreateFrame(const char *title)
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    ClassifyDisplay();
    PreloadResources(instance);
    LoadTitleBitmap(instance);
    if (palette_mode)
        CreateFramePalette();
    if (!RegisterClasses(instance))
        return 0;
    frame_window = CreateWindowA(frame_class, title ? title : "", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                 nullptr, instance, nullptr);
    if (!frame_window) {
        setup_error = ERR_FRAME_CREATE;
        return 0;
    }
    if (palette_mode && frame_palette) {
        HDC dc = GetDC(frame_window);
        HPALETTE previous = SelectPalette(dc, frame_palette, FALSE);
        RealizePalette(dc);
        SelectPalette(dc, previous, FALSE);
        ReleaseDC(frame_window, dc);
    }
    ShowWindow(frame_window, SW_SHOWMAXIMIZED);
    UpdateWindow(frame_window);
    return InitialiseOle();
}

int DestroyFrame()
{
    if (frame_window) {
        // Also destroys every dialog the frame owns.
        DestroyWindow(frame_window);
        frame_window = nullptr;
    }
    ForgetClosedModelessDialogs();
    if (frame_palette) {
        DeleteObject(frame_palette);
        frame_palette = nullptr;
    }
    if (ole_initialised) {
        OleUninitialize();
        ole_initialised = 0;
    }
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA frame = {};
    GetClassInfoA(instance, frame_class, &frame);
    int gauge_gone = UnregisterClassA(gauge_class, instance);
    int frame_gone = UnregisterClassA(frame_class, instance);
    if (frame_gone && frame.hbrBackground)
        DeleteObject(frame.hbrBackground);
    return gauge_gone && frame_gone;
}

// One horizontal line per row, from blue 255 at the top to 0 at the
// bottom; a pen is made only when the colour changes.
static void PaintGradient(HDC dc, const RECT *client)
{
    HPEN pen = nullptr, original = nullptr;
    COLORREF previous = 0;
    for (int y = 0; y < client->bottom; y++) {
        int level = 255 - MulDiv(255, y, client->bottom);
        COLORREF colour = palette_mode ? blue_levels[level] : RGB(0, 0, level);
        if (!pen || colour != previous) {
            HPEN next = CreatePen(PS_SOLID, 0, colour);
            HPEN was = (HPEN)SelectObject(dc, next);
            if (pen)
                DeleteObject(pen);
            else
                original = was;
            pen = next;
            previous = colour;
        }
        MoveToEx(dc, 0, y, nullptr);
        LineTo(dc, client->right, y);
    }
    if (pen) {
        SelectObject(dc, original);
        DeleteObject(pen);
    }
}

// The two AND passes blacken the title's shape at 0,0 and at 4,4; the XOR
// pass then turns the shape at 0,0 white: a white title with a shadow.
static void PaintTitle(HDC dc)
{
    int width = title_info->bmiHeader.biWidth, height = title_info->bmiHeader.biHeight;
    StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, title_inverted, title_info,
                  DIB_RGB_COLORS, SRCAND);
    StretchDIBits(dc, TITLE_SHADOW, TITLE_SHADOW, width, height, 0, 0, width, height, title_inverted,
                  title_info, DIB_RGB_COLORS, SRCAND);
    StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, title_bits, title_info, DIB_RGB_COLORS,
                  SRCINVERT);
}

void PaintFrame(HDC dc, const RECT *client)
{
    HPALETTE previous = nullptr;
    if (display_depth != 4) {
        // The palette exists whenever palette mode is on.
        if (palette_mode)
            CreateFramePalette();
        if (palette_mode && frame_palette) {
            previous = SelectPalette(dc, frame_palette, TRUE);
            RealizePalette(dc);
        }
        // At depth 4 the class's dark blue background shows instead.
        PaintGradient(dc, client);
    }
    if (title_info)
        PaintTitle(dc);
    if (previous)
        SelectPalette(dc, previous, TRUE);
}

// Realises the frame's palette; true when that changed system entries.
static int RealizeFramePalette(HWND window)
{
    HDC dc = GetDC(window);
    HPALETTE previous = SelectPalette(dc, frame_palette, FALSE);
    UINT changed = RealizePalette(dc);
    SelectPalette(dc, previous, FALSE);
    ReleaseDC(window, dc);
    return changed != 0 && changed != GDI_ERROR;
}

LRESULT CALLBACK FrameWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        PaintFrame(dc, &client);
        EndPaint(window, &paint);
        break;
    }
    case WM_QUERYNEWPALETTE:
        if (!frame_palette)
            break;
        if (RealizeFramePalette(window)) {
            InvalidateRect(window, nullptr, TRUE);
            return TRUE;
        }
        return FALSE;
    case WM_PALETTECHANGED:
        if (frame_palette && (HWND)wparam != window && RealizeFramePalette(window))
            InvalidateRect(window, nullptr, TRUE);
        return 0;
    case WM_SETFOCUS:
        if (focus_target)
            SetFocus(focus_target);
        break;
    case WM_QUERYENDSESSION:
        // Windows is going down while we may be waiting for an outside
        // program: have the client start with Windows, end every wait.
        AddClientToRunLine();
        windows_ending = 1;
        return TRUE;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}
