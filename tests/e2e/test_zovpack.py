"""A release engineer packs an update with zovpack, lists it, verifies it.

zovpack runs on the host through tools/bin/zovpack (Wine underneath); the
members it writes are checked with Info-ZIP's unzip, independently of the
program's own code.
"""
from __future__ import annotations

import json
import os
import random
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

from machine import BUILD, ROOT, WIN32

ZOVPACK = ROOT / "tools" / "bin" / "zovpack"

# Every header setting with a value that is not its default; the texts use
# the manifest's escapes, a list of k columns is a list of k-tuples.
TEXTS = {
    "spare_text_1": "s" * 256,                 # exactly the longest that fits
    "progman_group": "ZOV Client",
    "progman_item_title": "ZOV | Client",
    "progman_item_program": "zov.exe",
    "frame_title": "ZOV Update 2.5",
    "client_version": "2.5.0",
    "welcome_text": "Welcome.\r\n\r\nThis updates ZOV to 2.5.\tEnd \\ ^ \xe9t\xe9",
    "not_found_text": "No ZOV client was found.",
    "next_disk_program": "DISK2\\UPDATE.EXE",
    "next_disk_label": "ZOV DISK 2",
    "fallback_program": "fallback.exe",
    "raw_member_name": "tool\\master.zov",
    "client_check_byte": "46",
    "client_check_value": "5",
    "spare_yes_1": "yes",
    "spare_yes_2": " lead",
}
NUMBERS = {"launch_client": 1, "in_place_update": 0, "defer_system_files": 1,
           "choose_addons": 1, "write_version_inf": 1, "new_db_version": 0x0502,
           "extra_space_kb": 512, "required_msie_build": 65535}
WORDS = {"accepted_builds": [0xCA8A, 0xC98B, 0xCB8A], "version_delete_keys": [0x0401, 0x0402],
         "spare_words_1": list(range(64)), "spare_numbers": [1, 0xFFFFFFFF]}
LISTS = {
    "carry_over_files": [("*.old", "move"), ("zov.ini", "*.bak")],
    "dest_subdirs": [("ccl",), ("idb",), ("tool",)],
    "client_dir_deletes": [("old.dll",)],
    "merge_list_a": [("idb\\merge.db",), ("IDB\\MERGE.DB",)],
    "version_delete_files": [("v41\\*.*",), ("v42\\*.*",)],
    "setup_apps": [("setup.exe", "/q /dir=C:\\ZOV")],
    "addon_apps": [("addon.exe", "-s", "Extra | more")] * 64,
    "spare_pairs_3": [("x", "y")],
}
RECORDS = [("first", 7, [1, 2, 3], ["a", "b"]), ("second", 0, [], [])]
STAMP = "BUILD-2026-1212"


def esc(text: str) -> str:
    out = []
    for i, ch in enumerate(text):
        if ch == "^":
            out.append("^^")
        elif ch == "\r":
            out.append("^r")
        elif ch == "\n":
            out.append("^n")
        elif ch == "\t":
            out.append("^t")
        elif ch == "|":
            out.append("^|")
        elif ch == " " and (i == 0 or i == len(text) - 1):
            out.append("^x20")
        else:
            out.append(ch)
    return "".join(out)


def zovpack(*args, cwd=None):
    """Runs the tool; output goes through files (Wine's helpers may keep a
    pipe open after the program has ended)."""
    out_path = Path(cwd or ".") / ".zovpack.out"
    err_path = Path(cwd or ".") / ".zovpack.err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        rc = subprocess.run([str(ZOVPACK), *map(str, args)], stdout=out, stderr=err, cwd=cwd,
                            env={**os.environ, "ZOV_BUILD": str(BUILD)}, timeout=120).returncode
    return rc, out_path.read_bytes().decode("latin-1"), err_path.read_bytes().decode("latin-1")


def database(records: int) -> bytes:
    """A current-form database file: signature, kind, twelve spare bytes,
    then a few records of arbitrary data."""
    head = b"ZOVDB-25\0" + struct.pack("<I", 0x01000401) + bytes(12)
    body = b"".join(b"R2D2" + struct.pack("<IIHII", 0x00200000 + i, 4, 0x62, 0, 0) +
                    struct.pack("<I", 25) + b"data" for i in range(records))
    return head + body


@pytest.fixture
def sources(tmp_path):
    """The files of one update, and their names in the package."""
    rnd = random.Random(1212)
    files = {
        "dunzip32.dll": (WIN32 / "dunzip32.dll").read_bytes(),
        "ccl\\ansamex.ccl": b"ansamex " * 5000,
        "idb\\merge.db": database(3),
        "tool\\master.zov": bytes(rnd.randrange(256) for _ in range(3000)),
        "SYSTEM\\ada32.dll": bytes(rnd.randrange(256) for _ in range(70000)),
        "empty.txt": b"",
    }
    for i, (name, data) in enumerate(files.items()):
        path = tmp_path / "src" / f"f{i}.bin"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
    return files


def write_manifest(tmp_path, files, header_extra="", sections_extra="", files_extra=""):
    lines = ["; a test update", "[locator]", f"stamp_text = {STAMP}", "", "[header]"]
    lines += [f"{k} = {esc(v)}" for k, v in TEXTS.items()]
    lines += [f"{k} = {v}" for k, v in NUMBERS.items()]
    lines += [f"{k} = {', '.join(hex(x) for x in v)}" for k, v in WORDS.items()]
    lines.append(header_extra)
    for name, rows in LISTS.items():
        lines.append(f"[{name}]")
        lines += [" | ".join(esc(c) for c in row) for row in rows]
    lines.append("[spare_records]")
    lines += [f"{n} | {v} | {' '.join(map(str, a))} " + "".join(f"| {t} " for t in b) for n, v, a, b in RECORDS]
    lines.append(sections_extra)
    lines.append("[files]")
    lines += [f"{name} = src/f{i}.bin" for i, name in enumerate(files)]
    lines.append(files_extra)
    manifest = tmp_path / "update.ini"
    manifest.write_bytes("\r\n".join(lines).encode("latin-1"))
    return manifest


def expected_settings(files):
    return {
        **{k: v for k, v in TEXTS.items() if k not in ("client_check_byte", "client_check_value")},
        "client_check_byte": 46, "client_check_value": 5,
        **NUMBERS, **WORDS,
        **{k: [r[0] if len(r) == 1 else list(r) for r in rows] for k, rows in LISTS.items()},
        "spare_records": [{"name": n, "value": v, "values_a": a, "texts_b": b} for n, v, a, b in RECORDS],
        "package_total_size": sum(len(d) for d in files.values()),
        "merge_total_a": len(files["idb\\merge.db"]),   # listed twice, counted once
        "merge_total_b": 0,
    }


def check_package(bytes_: bytes, listing: dict, files: dict, tmp_path: Path):
    """Members follow the table in order; zipped ones pass unzip -t and hold
    the source under the upper-cased file part; the others are the source."""
    table = listing["file_table"]
    assert [e["name"] for e in table] == list(files)
    offset = table[0]["offset"]
    for entry in table:
        name, data = entry["name"], files[entry["name"]]
        assert entry["offset"] == offset and entry["size"] == len(data), name
        member = bytes_[offset:offset + entry["packed_size"]]
        offset += entry["packed_size"]
        if name in ("dunzip32.dll", "idb\\merge.db", "tool\\master.zov"):
            assert member == data, name
            continue
        archive = tmp_path / "member.zip"
        archive.write_bytes(member)
        test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
        assert test.returncode == 0, (name, test.stdout, test.stderr)
        stored = name.rsplit("\\", 1)[-1].upper()
        with zipfile.ZipFile(archive) as z:
            assert [i.filename for i in z.infolist()] == [stored]
            assert z.infolist()[0].compress_type == zipfile.ZIP_DEFLATED
        extracted = subprocess.run(["unzip", "-p", str(archive), stored], capture_output=True)
        assert extracted.stdout == data, name
    assert offset == len(bytes_)


def test_build_list_verify_round_trip(tmp_path, sources):
    manifest = write_manifest(tmp_path, sources)
    rc, out, err = zovpack("build", manifest, "-o", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 0, err
    assert "stamp_text" in err   # kept only in a program: the tool says so

    rc, out, err = zovpack("list", "--json", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 0, err
    listing = json.loads(out)
    for key, value in expected_settings(sources).items():
        assert listing[key] == value, key
    assert listing["package_offset"] == 0 and listing["stamp_text"] == ""
    check_package((tmp_path / "update.pkg").read_bytes(), listing, sources, tmp_path)

    rc, out, err = zovpack("verify", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 0, out + err
    assert out.count("\nok ") == len(sources)

    # The text listing names every setting.
    rc, out, err = zovpack("list", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 0
    for key in expected_settings(sources):
        if key not in ("package_total_size", "merge_total_a", "merge_total_b", "spare_records"):
            assert f"\n{key} =" in out or f"[{key}]" in out, key


def test_program_with_appended_package(tmp_path, sources):
    """--stub: a copy of UPDATE.EXE with the package at its end and the
    locator pointing at it; packing that copy again replaces the package."""
    stub = (WIN32 / "UPDATE.EXE").read_bytes()
    marker = stub.index(b"_VadaV_\0")
    manifest = write_manifest(tmp_path, sources)
    rc, out, err = zovpack("build", manifest, "-o", tmp_path / "SETUP.EXE", "--stub", WIN32 / "UPDATE.EXE",
                           cwd=tmp_path)
    assert rc == 0, err
    program = (tmp_path / "SETUP.EXE").read_bytes()
    offset, = struct.unpack_from("<I", program, marker + 8)
    assert offset == len(stub)
    assert program[marker + 12:marker + 28] == STAMP.encode() + b"\0"
    assert program[:marker + 8] == stub[:marker + 8] and program[marker + 28:len(stub)] == stub[marker + 28:]
    assert program[offset:offset + 2] == b"RS"

    rc, out, err = zovpack("list", "--json", tmp_path / "SETUP.EXE", cwd=tmp_path)
    assert rc == 0, err
    listing = json.loads(out)
    assert listing["package_offset"] == len(stub) and listing["stamp_text"] == STAMP
    assert listing["frame_title"] == TEXTS["frame_title"]
    check_package(program, listing, sources, tmp_path)
    rc, out, err = zovpack("verify", tmp_path / "SETUP.EXE", cwd=tmp_path)
    assert rc == 0, out + err

    rc, out, err = zovpack("build", manifest, "-o", tmp_path / "AGAIN.EXE", "--stub", tmp_path / "SETUP.EXE",
                           cwd=tmp_path)
    assert rc == 0, err
    assert (tmp_path / "AGAIN.EXE").read_bytes() == program

    # The program as built carries no package.
    rc, out, err = zovpack("list", WIN32 / "UPDATE.EXE", cwd=tmp_path)
    assert rc == 1 and "no package attached" in err


# Manifests that cannot be encoded: (what is added, the words the refusal names).
REFUSED = [
    ({"header_extra": "frame_title2 = x"}, "unknown setting frame_title2"),
    ({"header_extra": "welcome_text = again"}, "welcome_text is already set"),
    ({"header_extra": "not_a_number = 1"}, "unknown setting"),
    ({"header_extra": "quiet_finish = 65536"}, "quiet_finish"),
    ({"header_extra": "spare_words_2 = " + ",".join(["1"] * 65)}, "spare_words_2 has 65 values"),
    ({"header_extra": "later_disk_tag = " + "t" * 32}, "later_disk_tag is 32 characters"),
    ({"header_extra": "spare_text_3 = bad ^q escape"}, "escape"),
    ({"sections_extra": "[addon_apps]\nmore.exe | | one too many"}, "addon_apps has more than 64"),
    ({"sections_extra": "[dest_subdirs]\na | b"}, "dest_subdirs entries have 1 column"),
    ({"sections_extra": "[spare_records]\n" + "r | 1 | 2\n" * 19}, "more than 20 spare records"),
    ({"sections_extra": "[version_delete_files]\nv43\\*.*"}, "version_delete_keys has 2 values"),
    ({"sections_extra": "[spare_list]\n" + "l" * 128}, "128 characters"),
    ({"sections_extra": "[frame_title]"}, "frame_title is not a list"),
    ({"files_extra": "..\\win.ini = src/f1.bin"}, "..\\win.ini"),
    ({"files_extra": "C:\\autoexec.bat = src/f1.bin"}, "C:\\autoexec.bat"),
    ({"files_extra": "\\boot.ini = src/f1.bin"}, "\\boot.ini"),
    ({"files_extra": "ccl\\ANSAMEX.CCL = src/f1.bin"}, "already listed"),
    ({"files_extra": "new.txt = src/missing.bin"}, "new.txt: cannot read the source file"),
    ({"sections_extra": "[merge_list_b]\nccl\\ansamex.ccl"}, "ccl\\ansamex.ccl: a merge-list member must be"),
    # Names the program would refuse: they leave their directory, use the
    # system's other separator, or name a device.
    ({"files_extra": "ccl/a.ccl = src/f1.bin"}, "ccl/a.ccl"),
    ({"files_extra": "con\\x.txt = src/f1.bin"}, "con\\x.txt"),
    ({"files_extra": "LPT1 = src/f1.bin"}, "LPT1"),
    ({"files_extra": "aux.txt = src/f1.bin"}, "aux.txt"),
    ({"files_extra": "COM1.DLL = src/f1.bin"}, "COM1.DLL"),
    ({"files_extra": "a*.txt = src/f1.bin"}, "a*.txt"),
    ({"files_extra": "dot. = src/f1.bin"}, "dot."),
    ({"sections_extra": "[client_dir_deletes]\n..\\*.*"}, "client_dir_deletes \"..\\*.*\""),
    ({"sections_extra": "[windows_dir_deletes]\nnul"}, "windows_dir_deletes \"nul\""),
    ({"sections_extra": "[msie_installers]\nC:\\ie.exe"}, "msie_installers \"C:\\ie.exe\""),
    ({"sections_extra": "[setup_apps]\n..\\x.exe | /q"}, "setup_apps \"..\\x.exe\""),
    ({"sections_extra": "[addon_apps]\n\\x.exe | | d"}, "addon_apps \"\\x.exe\""),
]


@pytest.mark.parametrize("extra,words", REFUSED, ids=[w for _, w in REFUSED])
def test_manifest_that_cannot_be_encoded_is_refused(tmp_path, sources, extra, words):
    manifest = write_manifest(tmp_path, sources, **extra)
    out = tmp_path / "update.pkg"
    rc, _, err = zovpack("build", manifest, "-o", out, cwd=tmp_path)
    assert rc == 2, err
    assert words in err, err
    if not words.startswith("version_delete"):
        assert "line " in err, err
    assert not out.exists()


# Header texts the program joins to a directory, refused as the lists are.
BAD_TEXTS = [("progman_item_program", "..\\zov.exe"), ("fallback_program", "\\\\server\\fb.exe"),
             ("next_disk_program", "DISK2/UPDATE.EXE"), ("fallback_program", "prn.exe")]


@pytest.mark.parametrize("field,value", BAD_TEXTS, ids=[f"{f}={v}" for f, v in BAD_TEXTS])
def test_header_names_outside_their_directory_are_refused(tmp_path, sources, monkeypatch, field, value):
    monkeypatch.setitem(TEXTS, field, value)
    manifest = write_manifest(tmp_path, sources)
    rc, _, err = zovpack("build", manifest, "-o", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 2, err
    line = next(i for i, text in enumerate(manifest.read_bytes().decode("latin-1").split("\r\n"), 1)
                if text.startswith(field + " "))
    assert f"line {line}: {field} \"{value}\" is not a plain relative path" in err, err
    assert not (tmp_path / "update.pkg").exists()


def test_decompression_library_must_come_first(tmp_path, sources):
    files = {k: v for k, v in sources.items() if k != "dunzip32.dll"}
    files["dunzip32.dll"] = sources["dunzip32.dll"]
    for i, data in enumerate(files.values()):
        (tmp_path / "src" / f"f{i}.bin").write_bytes(data)
    manifest = write_manifest(tmp_path, files)
    rc, _, err = zovpack("build", manifest, "-o", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 2, err
    assert "line " in err and "dunzip32.dll must be the first member" in err, err
    assert not (tmp_path / "update.pkg").exists()


def test_stored_names_do_not_depend_on_the_build_code_page(tmp_path):
    """Only a to z are upper-cased, and only in a name of plain ASCII: a
    byte above 127 may be a lead byte whose trail byte is a letter (0x83
    0x61 is one character in code page 932), so such a name is stored as
    given. Verify reads both back as their table names."""
    files = {"ccl\\plain.txt": b"plain", "ccl\\\x83a.txt": b"double-byte"}
    (tmp_path / "src").mkdir()
    for i, data in enumerate(files.values()):
        (tmp_path / "src" / f"f{i}.bin").write_bytes(data)
    manifest = write_manifest(tmp_path, files)
    assert zovpack("build", manifest, "-o", tmp_path / "update.pkg", cwd=tmp_path)[0] == 0
    package = (tmp_path / "update.pkg").read_bytes()
    # The table names each once, the two headers of its archive twice more.
    assert package.count(b"PLAIN.TXT") == 2 and package.count(b"\x83a.txt") == 3
    assert b"\x83A.TXT" not in package
    rc, out, err = zovpack("verify", tmp_path / "update.pkg", cwd=tmp_path)
    assert rc == 0 and "PROBLEM" not in out, out + err


def test_damaged_packages_are_reported(tmp_path, sources):
    manifest = write_manifest(tmp_path, sources)
    assert zovpack("build", manifest, "-o", tmp_path / "good.pkg", cwd=tmp_path)[0] == 0
    good = (tmp_path / "good.pkg").read_bytes()
    rc, out, _ = zovpack("list", "--json", tmp_path / "good.pkg", cwd=tmp_path)
    table = json.loads(out)["file_table"]
    header_end = table[0]["offset"]

    # Cut inside the accepted builds: code 5 at that field.
    at = good.index(struct.pack("<HHHH", 3, 0xCA8A, 0xC98B, 0xCB8A)) + 3
    (tmp_path / "cut.pkg").write_bytes(good[:at])
    rc, out, err = zovpack("list", tmp_path / "cut.pkg", cwd=tmp_path)
    assert rc == 1 and "setup error 5 while reading accepted_builds" in err
    rc, out, err = zovpack("list", "--json", tmp_path / "cut.pkg", cwd=tmp_path)
    assert rc == 1 and json.loads(out) == {"error": 5, "field": "accepted_builds"}
    # Cut inside the file table: code 6.
    (tmp_path / "cut.pkg").write_bytes(good[:header_end - 3])
    rc, out, err = zovpack("verify", tmp_path / "cut.pkg", cwd=tmp_path)
    assert rc == 1 and "setup error 6 while reading file_table" in err
    # Not a package at all.
    (tmp_path / "junk.pkg").write_bytes(b"RX" + good[2:])
    rc, out, err = zovpack("list", "--offset", "0", tmp_path / "junk.pkg", cwd=tmp_path)
    assert rc == 1 and "setup error 18" in err

    # Member damage is found by verify, every problem of it reported.
    damaged = bytearray(good)
    ccl = table[1]
    damaged[ccl["offset"] + ccl["packed_size"] // 2] ^= 0xFF            # inside the deflated data
    merge = table[2]
    damaged[merge["offset"]:merge["offset"] + 5] = b"NOTDB"             # no longer a database
    (tmp_path / "damaged.pkg").write_bytes(bytes(damaged[:len(good) - 10]))  # last member cut short
    rc, out, err = zovpack("verify", tmp_path / "damaged.pkg", cwd=tmp_path)
    assert rc == 1
    problems = [line for line in out.splitlines() if line.startswith("PROBLEM")]
    assert any("ccl\\ansamex.ccl" in p and ("CRC" in p or "damaged" in p) for p in problems), out
    assert any("idb\\merge.db" in p and "current-form database" in p for p in problems), out
    assert any("empty.txt" in p and "beyond the end of the file" in p for p in problems), out
    assert "3 problem(s)" in out or len(problems) >= 3
