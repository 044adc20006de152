#!/usr/bin/env python3
"""Makes the program's artwork: title.bmp (bitmap 350) and setup.ico (icon
300). Run it after changing the pictures; both outputs are committed so the
build does not need ImageMagick.

title.bmp: 268 x 94, 1 bit per pixel, colour table entry 0 white and entry 1
black; the title is white (bit 0) on a black ground (bit 1). The frame draws
it with a black shadow, so the letters keep 4 pixels of room at the right
and bottom edges.
setup.ico: 32 x 32, 16 colours: a blue square with a white Z and a light
arrow, with a transparent margin.
"""
import struct
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
WIDTH, HEIGHT = 268, 94


def render_title() -> list[list[int]]:
    """The title as rows of 0/1 (1 = letter) rendered by ImageMagick."""
    pgm = subprocess.run(
        ["convert", "-size", f"{WIDTH}x{HEIGHT}", "xc:black", "-fill", "white",
         "-font", "DejaVu-Sans-Bold", "-pointsize", "64", "-annotate", "+14+66", "ZOV",
         "-font", "DejaVu-Sans", "-pointsize", "18", "-annotate", "+160+40", "Update",
         "-font", "DejaVu-Sans", "-pointsize", "18", "-annotate", "+160+64", "Setup",
         "-threshold", "50%", "-depth", "8", "pgm:-"],
        check=True, stdout=subprocess.PIPE).stdout
    # P5 header: magic, width, height, maxval, then one byte per pixel.
    fields, pos = [], 0
    while len(fields) < 4:
        while pgm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not pgm[pos:pos + 1].isspace():
            pos += 1
        fields.append(pgm[start:pos])
    pos += 1
    assert fields[0] == b"P5" and int(fields[1]) == WIDTH and int(fields[2]) == HEIGHT
    data = pgm[pos:]
    return [[1 if data[y * WIDTH + x] > 127 else 0 for x in range(WIDTH)] for y in range(HEIGHT)]


def write_title(rows: list[list[int]], path: Path) -> None:
    row_size = ((WIDTH + 31) // 32) * 4
    bits = bytearray()
    for y in reversed(range(HEIGHT)):           # bottom-up rows
        row = bytearray(row_size)
        for x in range(WIDTH):
            ground = 0 if rows[y][x] else 1      # letter = 0 = white
            if ground:
                row[x // 8] |= 0x80 >> (x % 8)
        # Padding bits past the width stay 0.
        bits += row
    palette = struct.pack("<4B4B", 255, 255, 255, 0, 0, 0, 0, 0)   # BGRA: white, black
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 1, 0, len(bits), 2835, 2835, 2, 2)
    offset = 14 + len(info) + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset)
    path.write_bytes(head + info + palette + bits)


# 16-colour icon palette (BGRA order in the file).
ICON_COLOURS = [(0, 0, 0), (0, 0, 128), (0, 0, 255), (255, 255, 255), (192, 192, 192),
                (0, 255, 255)] + [(0, 0, 0)] * 10


def icon_pixels() -> list[list[int]]:
    """Palette indices top-down; -1 = transparent."""
    size = 32
    px = [[-1] * size for _ in range(size)]
    for y in range(2, 30):
        for x in range(2, 30):
            px[y][x] = 1 if y > 16 else 2          # two blues
            if x in (2, 29) or y in (2, 29):
                px[y][x] = 0                       # black border
    # A white Z.
    for x in range(8, 24):
        for y in (7, 8, 22, 23):
            px[y][x] = 3
    for y in range(9, 22):
        x = 23 - (y - 9) * 15 // 12
        for dx in (-1, 0, 1):
            if 8 <= x + dx < 24:
                px[y][x + dx] = 3
    # A light arrow in the bottom right: an update.
    for i in range(5):
        for x in range(24 - i, 25 + i):
            px[21 + i][x] = 5
    return px


def write_icon(path: Path) -> None:
    size = 32
    px = icon_pixels()
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray(size // 2)
        mrow = bytearray(4)
        for x in range(size):
            v = px[y][x]
            if v < 0:
                mrow[x // 8] |= 0x80 >> (x % 8)
                v = 0
            row[x // 2] |= v << (4 if x % 2 == 0 else 0)
        xor += row
        mask += mrow
    palette = b"".join(struct.pack("<4B", b, g, r, 0) for (r, g, b) in ICON_COLOURS)
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = info + palette + xor + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), 6 + 16)
    path.write_bytes(head + entry + image)


def main() -> int:
    write_title(render_title(), HERE / "title.bmp")
    write_icon(HERE / "setup.ico")
    return 0


if __name__ == "__main__":
    sys.exit(main())
