// The progress gauge: a framed bar filling from the left in blue, with the
// percentage centred on it, white on the blue part and blue on the white.
#include "ui/ui.h"

#include <stdio.h>
#include <string.h>

enum {
    GAUGE_POSITION = 0,          // window data offsets
    GAUGE_RANGE = 4,
};

int GaugeSplit(int inner_right, uint32_t position, uint32_t range)
{
    if (range == 0)
        return 0;
    // 64-bit products: a wide gauge with a large range cannot overflow.
    return (uint16_t)((uint64_t)(uint32_t)inner_right * position / range + 1);
}

// What a position looks like: the percentage shown and where the fill
// ends, inside the frame.
static void GaugeLook(const RECT *client, uint32_t position, uint32_t range, uint32_t *percent,
                      int *split)
{
    if (position > range)
        position = range;
    // A range of 0 never comes from the callers: it is drawn empty.
    *percent = range ? (uint32_t)((uint64_t)position * 100 / range) : 0;
    RECT inner = *client;
    InflateRect(&inner, -1, -1);
    int at = range ? GaugeSplit(inner.right, position, range) : inner.left;
    // A full bar would reach one pixel past the inner rectangle, into the
    // frame: keep the fill inside.
    if (at > inner.right)
        at = inner.right;
    if (at < inner.left)
        at = inner.left;
    *split = at;
}

void PaintGauge(HDC dc, const RECT *client, uint32_t position, uint32_t range)
{
    uint32_t percent;
    int split;
    GaugeLook(client, position, range, &percent, &split);
    char text[16];
    snprintf(text, sizeof text, "%3d%%", (int)percent);
    int length = (int)strlen(text);
    SIZE size = {};
    GetTextExtentPoint32A(dc, text, length, &size);

    RECT inner = *client;
    FrameRect(dc, &inner, (HBRUSH)GetStockObject(BLACK_BRUSH));
    InflateRect(&inner, -1, -1);
    RECT filled = {inner.left, inner.top, split, inner.bottom};
    RECT rest = {split, inner.top, inner.right, inner.bottom};
    int x = (inner.right - size.cx) / 2;
    int y = (inner.bottom - size.cy) / 2;

    COLORREF old_back = SetBkColor(dc, RGB(0, 0, 255));
    COLORREF old_text = SetTextColor(dc, RGB(255, 255, 255));
    ExtTextOutA(dc, x, y, ETO_CLIPPED | ETO_OPAQUE, &filled, text, (UINT)length, nullptr);
    SetBkColor(dc, RGB(255, 255, 255));
    SetTextColor(dc, RGB(0, 0, 255));
    ExtTextOutA(dc, x, y, ETO_CLIPPED | ETO_OPAQUE, &rest, text, (UINT)length, nullptr);
    SetBkColor(dc, old_back);
    SetTextColor(dc, old_text);
}

// What the gauges on the screen last drew, so that a position that
// changes nothing there costs no repaint. A gauge not in the table (more
// gauges than places, or not drawn yet) is drawn.
struct DrawnGauge {
    HWND window;
    uint32_t percent;
    int split;
};
static DrawnGauge drawn_gauges[8];
static unsigned next_drawn;

static DrawnGauge *FindDrawn(HWND window)
{
    for (DrawnGauge &d : drawn_gauges)
        if (d.window == window)
            return &d;
    return nullptr;
}

static void RememberDrawn(const DrawnGauge &look)
{
    DrawnGauge *d = FindDrawn(look.window);
    if (!d)
        d = &drawn_gauges[next_drawn++ % (sizeof drawn_gauges / sizeof drawn_gauges[0])];
    *d = look;
}

static void ForgetDrawn(HWND window)
{
    if (DrawnGauge *d = FindDrawn(window))
        d->window = nullptr;
}

LRESULT CALLBACK GaugeWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        SetWindowLongA(window, GAUGE_POSITION, 0);
        SetWindowLongA(window, GAUGE_RANGE, 100);
        return 0;
    case GAUGE_SETRANGE:
        SetWindowLongA(window, GAUGE_RANGE, (LONG)lparam);
        return 1;
    case GAUGE_SETPOS: {
        // Callers move the gauge for every piece of work, thousands of
        // times a run; it is drawn again only when that changes what is on
        // the screen, and then at once: the caller is busy and pumps only
        // between steps.
        if ((uint32_t)GetWindowLongA(window, GAUGE_POSITION) != (uint32_t)lparam)
            SetWindowLongA(window, GAUGE_POSITION, (LONG)lparam);
        RECT client;
        GetClientRect(window, &client);
        DrawnGauge look = {window, 0, 0};
        GaugeLook(&client, (uint32_t)lparam, (uint32_t)GetWindowLongA(window, GAUGE_RANGE),
                  &look.percent, &look.split);
        const DrawnGauge *drawn = FindDrawn(window);
        if (!drawn || drawn->percent != look.percent || drawn->split != look.split) {
            InvalidateRect(window, nullptr, FALSE);
            UpdateWindow(window);
        }
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        uint32_t position = (uint32_t)GetWindowLongA(window, GAUGE_POSITION);
        uint32_t range = (uint32_t)GetWindowLongA(window, GAUGE_RANGE);
        PaintGauge(dc, &client, position, range);
        EndPaint(window, &paint);
        DrawnGauge look = {window, 0, 0};
        GaugeLook(&client, position, range, &look.percent, &look.split);
        RememberDrawn(look);
        return 0;
    }
    case WM_DESTROY:
        ForgetDrawn(window);
        break;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}
