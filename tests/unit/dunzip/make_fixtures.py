#!/usr/bin/env python3
"""Writes the archives the library's tests expand, made by third-party ZIP
writers (Info-ZIP zip and Python's zipfile), never by our own code, into
OUT, with the payloads they hold and cases.txt: one line per archive,
"archive expected-code stored-name payload" ("-" when nothing may appear)."""
import io
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(1995)
cases = []

def payload(name, data):
    with open(os.path.join(out, "payload_" + name), "wb") as f:
        f.write(data)
    return data

text = payload("text", b"".join(b"line %06d of a compressible text file\r\n" % i for i in range(90000)))
noise = payload("noise", bytes(rng.getrandbits(8) for _ in range(300000)))
small = payload("small", b"hello, world\r\n")
empty = payload("empty", b"")

def case(archive, code, stored="-", data="-"):
    cases.append(f"{archive} {code} {stored} {data}")

class Unseekable(io.RawIOBase):
    """A stream without seek/tell: zipfile then writes data descriptors."""
    def __init__(self, f):
        self.f = f
    def writable(self):
        return True
    def write(self, b):
        return self.f.write(b)

def pyzip(archive, members, method=zipfile.ZIP_DEFLATED, stream=False):
    path = os.path.join(out, archive)
    with open(path, "wb") as raw:
        target = Unseekable(raw) if stream else raw
        with zipfile.ZipFile(target, "w", method) as z:
            for name, data in members:
                z.writestr(zipfile.ZipInfo(name, (1997, 6, 1, 12, 0, 0)), data, compress_type=method)
    return path

def infozip(archive, src_name, data, *flags, stream=False):
    work = os.path.join(out, "src")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, src_name), "wb") as f:
        f.write(data)
    path = os.path.join(out, archive)
    if os.path.exists(path):
        os.remove(path)
    if stream:
        # Written to a pipe, zip cannot seek back: sizes and CRC follow the
        # data in a descriptor.
        piped = subprocess.run(["zip", "-q", "-X", *flags, "-", src_name], cwd=work,
                               stdout=subprocess.PIPE, check=True).stdout
        with open(path, "wb") as f:
            f.write(piped)
    else:
        subprocess.run(["zip", "-q", "-X", *flags, path, src_name], cwd=work, check=True)
    return path

# Well-formed single-member archives from both writers, stored and deflate,
# with and without a data descriptor.
infozip("iz_deflate.zip", "TEXT.TXT", text); case("iz_deflate.zip", 0, "TEXT.TXT", "text")
infozip("iz_stored.zip", "NOISE.BIN", noise, "-0"); case("iz_stored.zip", 0, "NOISE.BIN", "noise")
infozip("iz_stream.zip", "TEXT.TXT", text, "-fz-", stream=True); case("iz_stream.zip", 0, "TEXT.TXT", "text")
infozip("iz_noise.zip", "NOISE.BIN", noise, "-9"); case("iz_noise.zip", 0, "NOISE.BIN", "noise")
pyzip("py_deflate.zip", [("TEXT.TXT", text)]); case("py_deflate.zip", 0, "TEXT.TXT", "text")
pyzip("py_stored.zip", [("SMALL.TXT", small)], zipfile.ZIP_STORED); case("py_stored.zip", 0, "SMALL.TXT", "small")
pyzip("py_stream.zip", [("NOISE.BIN", noise)], stream=True); case("py_stream.zip", 0, "NOISE.BIN", "noise")
pyzip("py_empty.zip", [("EMPTY.DAT", empty)]); case("py_empty.zip", 0, "EMPTY.DAT", "empty")
pyzip("py_empty_stored.zip", [("EMPTY.DAT", empty)], zipfile.ZIP_STORED); case("py_empty_stored.zip", 0, "EMPTY.DAT", "empty")

# Names that would leave the destination directory or name something else.
for i, bad in enumerate(["../EVIL.TXT", "..\\EVIL.TXT", "SUB/X.TXT", "SUB\\X.TXT", "..", "C:EVIL.TXT", "TRAIL."]):
    pyzip(f"name{i}.zip", [(bad, small)]); case(f"name{i}.zip", 8)

# Unsupported: two members, another method, encryption.
pyzip("two.zip", [("A.TXT", small), ("B.TXT", small)]); case("two.zip", 6)
pyzip("bzip2.zip", [("B.TXT", text)], zipfile.ZIP_BZIP2); case("bzip2.zip", 6)
infozip("crypt.zip", "SECRET.TXT", small, "-P", "pw"); case("crypt.zip", 6)

# Damage, on a copy of a good archive.
good = open(os.path.join(out, "py_deflate.zip"), "rb").read()
def damaged(archive, data, code):
    with open(os.path.join(out, archive), "wb") as f:
        f.write(data)
    case(archive, code)

cd = good.rfind(b"PK\x01\x02")
# The CRC-32 in the central directory no longer matches the data.
bad_crc = bytearray(good); bad_crc[cd + 16] ^= 0xFF; damaged("badcrc.zip", bytes(bad_crc), 7)
# The unpacked size is one byte more than the data gives.
bad_size = bytearray(good); struct.pack_into("<I", bad_size, cd + 24, len(text) + 1); damaged("badsize.zip", bytes(bad_size), 7)
# Bytes of the deflate stream overwritten: the inflater or the CRC catches it.
flipped = bytearray(good)
for k in range(200, 260):
    flipped[k] ^= 0x5A
damaged("flipped.zip", bytes(flipped), "damaged")
damaged("truncated.zip", good[: len(good) // 2], 3)
damaged("noend.zip", good[:-22], 3)
damaged("garbage.zip", bytes(rng.getrandbits(8) for _ in range(5000)), 3)
damaged("empty.zip", b"", 3)
# A packed size reaching past the central directory.
bad_packed = bytearray(good); struct.pack_into("<I", bad_packed, cd + 20, len(good)); damaged("badpacked.zip", bytes(bad_packed), 3)
# Raw deflate data that ends early, sizes and CRC consistent with the header.
short = zlib.compressobj(6, zlib.DEFLATED, -15)
cut = (short.compress(text) + short.flush())[:1000]
info = zipfile.ZipInfo("CUT.TXT", (1997, 6, 1, 12, 0, 0))
name = b"CUT.TXT"
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, zlib.crc32(text), len(cut), len(text), len(name), 0) + name
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, zlib.crc32(text), len(cut), len(text), len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(cut), 0)
damaged("cutstream.zip", local + cut + central + end, 3)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")
