#!/usr/bin/env python3
"""Writes the small valid inputs the fuzzing program mutates into OUT:
archives from Python's zipfile, a package encoded here field by field (not
by zovpack), and a manifest. The database fixtures beside this script were
made once with `zovdb make` (their descriptions are in fixtures/README.md)."""
import io
import os
import shutil
import struct
import sys
import zipfile

out = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(out, exist_ok=True)

TEXT = b"".join(b"line %04d of a small text\r\n" % i for i in range(80))
SMALL = b"hello, world\r\n"


class Unseekable(io.RawIOBase):
    """A stream without seek/tell: zipfile then writes data descriptors."""
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def archive(name, data, method, stream=False):
    raw = io.BytesIO()
    with zipfile.ZipFile(Unseekable(raw) if stream else raw, "w", method) as z:
        z.writestr(zipfile.ZipInfo(name, (1997, 6, 1, 12, 0, 0)), data, compress_type=method)
    return raw.getvalue()


zips = {
    "zip_stored.zip": archive("SMALL.TXT", SMALL, zipfile.ZIP_STORED),
    "zip_deflate.zip": archive("TEXT.TXT", TEXT, zipfile.ZIP_DEFLATED),
    "zip_stream.zip": archive("TEXT.TXT", TEXT, zipfile.ZIP_DEFLATED, stream=True),
}
for name, data in zips.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def text(s):
    s = s.encode("latin-1") if isinstance(s, str) else s
    return u16(len(s)) + s


def lst(rows):
    return u16(len(rows)) + b"".join(text(c) for row in rows for c in row)


def words(values):
    return u16(len(values)) + b"".join(u16(v) for v in values)


members = [("ccl\\text.txt", len(TEXT), zips["zip_deflate.zip"]),
           ("small.txt", len(SMALL), zips["zip_stored.zip"]),
           ("IDB\\MERGE.DB", 0, open(os.path.join(here, "fixtures", "merge.db"), "rb").read())]
header = b"RS"
header += b"".join(text(t) for t in ["spare", "ZOV", "ZOV Client", "", "zov.exe", "ZOV Update",
                                     "2.5", "Welcome.", "Not found.", "", "", "", "", "", "", "",
                                     "fallback.exe", "readme.raw"])
header += text("46") + text("5") + text("yes") + text("")
header += b"".join(u16(v) for v in [0, 0, 0, 1, 0, 1, 0, 1, 1, 0x0502])
header += u16(2) + u32(7) + u32(0xFFFFFFFF)
header += lst([("a", "b")]) + lst([("*.old", "move"), ("zov.ini", "*.bak")]) + lst([("ccl",), ("idb",)])
header += lst([("zov*.tmp",)]) + lst([("old.dll",)]) + lst([("IDB\\MERGE.DB",)]) + lst([])
header += words([0xCA8A, 0xC98B]) + words([0x0102]) + lst([("v1\\*.*",)]) + words([1]) + words([])
header += lst([("ie\\ie4setup.exe",)]) + lst([]) + lst([("c", "d")]) + lst([("setup.exe", "/q")])
header += lst([("addon.exe", "-s", "An add-on")]) + lst([("e",)])
header += u16(100) + u16(0)
header += u16(1) + text("rec") + u32(9) + u16(1) + u32(3) + u16(1) + text("bee")
# The merge member's size is its stored size.
table = u16(len(members))
for name, size, stored in members:
    table += text(name) + u32(size or len(stored)) + u32(len(stored))
with open(os.path.join(out, "package.bin"), "wb") as f:
    f.write(header + table + b"".join(m[2] for m in members))

with open(os.path.join(out, "manifest.ini"), "wb") as f:
    f.write(b"; a small update\r\n[locator]\r\nstamp_text = ZOV25\r\n[header]\r\n"
            b"frame_title = ZOV Update 2.5\r\nwelcome_text = Welcome.^r^nPress Update.\r\n"
            b"accepted_builds = 0xCA8A, 0xC98B\r\nnew_db_version = 0x0502\r\n"
            b"progman_item_program = zov.exe\r\nversion_delete_keys = 0x0401\r\n"
            b"[dest_subdirs]\r\nccl\r\n[carry_over_files]\r\n*.old | move\r\n"
            b"[version_delete_files]\r\nv41\\*.*\r\n[addon_apps]\r\naddon.exe | -s | The ^| add-on\r\n"
            b"[spare_records]\r\nfirst | 7 | 1 2 3 | a | b\r\n"
            b"[files]\r\nccl\\a.ccl = a.bin\r\nzov.exe = C:\\src\\zov.exe\r\n")

for name in ("main.db", "merge.db", "merge_older.db"):
    shutil.copy(os.path.join(here, "fixtures", name), os.path.join(out, name))
