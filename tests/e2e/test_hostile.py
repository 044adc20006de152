"""Packages made to write or delete outside the client: names that escape
their directory, an archive member that carries another name than its
table entry, and one that inflates past its size. zovpack refuses to build
them, so each is built safe and then patched byte for byte, as someone who
wants harm would do."""
import struct

import pytest

from runkit import IDOK, UPDATE, WELCOME, ZOV, box, build_update, dialog, lay_out_client, log_lines, run_update

FRAME_TITLE = "ZOV Update 2.1"
DOWNLOAD = r"C:\DOWNLOAD\UPDATE.EXE"


def package(**extra):
    settings = {"frame_title": FRAME_TITLE, "welcome_text": "Welcome to the ZOV update.",
                "not_found_text": "ZOV 2.0", "client_version": "2.1"}
    settings.update(extra)
    return settings


def patch(m, exe, old: bytes, new: bytes, count: int = 1):
    image = m.read(exe)
    assert len(old) == len(new) and image.count(old) == count, (old, image.count(old))
    m.write(exe, image.replace(old, new))


def files_named(m, name: str) -> list:
    """Every file of the machine's C: drive with this name, in any case."""
    root = m.host_path("C:\\")
    return [p for p in root.rglob("*") if p.name.lower() == name.lower() and p.is_file()]


# Read-time refusals: the package names something outside its directory;
# the run stops with code 6 before any file is written or deleted.
# (what, settings, files, bytes as built, bytes as patched)
ESCAPES = [
    ("client-deletes-parent", {"client_dir_deletes": [r"zz\*.*"]}, {}, b"zz\\*.*", b"..\\*.*"),
    ("windows-deletes-parent", {"windows_dir_deletes": [r"zz\*.*"]}, {}, b"zz\\*.*", b"..\\*.*"),
    ("forward-slash-member", {}, {r"ccl\a.ccl": b"new script"}, b"ccl\\a.ccl", b"ccl/a.ccl"),
    ("device-member", {}, {r"ccl\a.ccl": b"new script"}, b"ccl\\a.ccl", b"con\\a.ccl"),
    ("setup-program-outside", {"setup_apps": [(r"zz\setup.exe", "/q")]}, {}, b"zz\\setup.exe",
     b"..\\setup.exe"),
]


@pytest.mark.parametrize("row", ESCAPES, ids=[r[0] for r in ESCAPES])
def test_names_escaping_their_directory_stop_before_anything_happens(new_machine, row):
    _, settings, files, built, patched = row
    m = new_machine(display=True)
    lay_out_client(m, files={r"ccl\a.ccl": b"the user's script", "readme.txt": b"old readme"})
    m.write(r"C:\AUTOEXEC.BAT", b"@echo off\r\n")
    m.write(r"C:\KEEP.TXT", b"beside the client")
    m.write(r"C:\windows\KEEP.TXT", b"beside Windows")
    before = {p: p.read_bytes() for p in m.host_path("C:\\").glob("*") if p.is_file()}
    exe = build_update(m, DOWNLOAD, package(**settings), {"readme.txt": b"new readme", **files})
    patch(m, exe, built, patched)

    code, steps, _ = run_update(m, exe, steps=[
        box("An error (#6) has occurred, and Setup is unable to continue.", IDOK)])
    assert all(s["ok"] for s in steps), steps
    assert "Fatal error #6" in log_lines(m, r"C:\update.log")
    for path, data in before.items():
        if path.name.lower() != "update.log":
            assert path.read_bytes() == data, path
    assert m.read(r"C:\windows\KEEP.TXT") == b"beside Windows"
    assert m.read(ZOV + r"\ccl\a.ccl") == b"the user's script"
    assert m.read(ZOV + r"\readme.txt") == b"old readme"


def test_member_renamed_inside_its_archive_writes_nothing(new_machine):
    """The table says WINDOWS\\win.inx; the archive stores WIN.INI. Refused
    (35) before the member is copied out: win.ini keeps its bytes and no
    file of either name appears anywhere."""
    m = new_machine(display=True)
    lay_out_client(m)
    win_ini = m.read(r"C:\windows\win.ini")
    exe = build_update(m, DOWNLOAD, package(),
                       {"readme.txt": b"new readme", r"WINDOWS\win.inx": b"[evil]\r\nrun=evil.exe\r\n"})
    # The stored name, in the local and the central header.
    patch(m, exe, b"WIN.INX", b"WIN.INI", count=2)

    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE), box("An error (#35) has occurred", IDOK)])
    assert all(s["ok"] for s in steps), steps
    assert m.read(r"C:\windows\win.ini") == win_ini
    assert [p.parent.name.lower() for p in files_named(m, "win.ini")] == ["windows"]
    assert files_named(m, "win.inx") == []
    log = log_lines(m, r"C:\update.log")
    assert r"Member WINDOWS\win.inx refused: another name stored" in log
    assert "Fatal error #35" in log
    assert not [p for p in m.host_path(ZOV).iterdir() if p.name.lower().startswith("dec")]


def test_member_inflating_past_its_size_leaves_nothing_larger(new_machine):
    """The table and the archive's directory both say 10 bytes; the data
    inflate to a megabyte. The library stops at the tenth byte: the run
    ends with its error and no file larger than 10 bytes remains."""
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, DOWNLOAD, package(), {"big.bin": bytes(1 << 20)})
    image = bytearray(m.read(exe))
    entry = b"\x07\x00big.bin" + struct.pack("<I", 1 << 20)
    assert image.count(entry) == 1
    at = image.find(entry) + 9
    image[at:at + 4] = struct.pack("<I", 10)
    for name_at in [i for i in range(len(image)) if image.startswith(b"BIG.BIN", i)]:
        if image[name_at - 30:name_at - 26] == b"PK\x03\x04":
            image[name_at - 8:name_at - 4] = struct.pack("<I", 10)
        elif image[name_at - 46:name_at - 42] == b"PK\x01\x02":
            image[name_at - 22:name_at - 18] = struct.pack("<I", 10)
    m.write(exe, bytes(image))

    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE), box("An error (#1007) has occurred", IDOK)])
    assert all(s["ok"] for s in steps), steps
    assert "Fatal error #1007" in log_lines(m, r"C:\update.log")
    big = [p for p in m.host_path(ZOV).rglob("*") if p.is_file() and p.stat().st_size > 10 and
           p.name.lower() not in ("zov.exe", "main.idx", "update.log", "dunzip32.dll")]
    assert big == [], big
    assert files_named(m, "big.bin") == []
