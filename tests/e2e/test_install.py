"""Installing the package's files: an update started from the client's own
download directory (in place, no questions before the installation) puts
every member where its name says, writes the DOS game's PIF, leaves
preserved files alone, stops with a code on a damaged or cut package (taking out again what it
had installed), and
asks for disk space when the drive fills during the copy or the expansion.
"""
import json
import os
from pathlib import Path

import pytest

from machine import WIN32, Drive
from runkit import (IDCANCEL, IDOK, IDRETRY, MSGBOX_TEXT, OK, ZOV, Step, User, box, build_update,
                    lay_out_client, log_lines, run_update, wait_for, zovpack)

RESTARTED = "ZOV will now be restarted"
NO_SPACE = "Setup needs more disk space"


def in_place(**extra):
    settings = {"frame_title": "ZOV", "in_place_update": 1, "launch_client": 1}
    settings.update(extra)
    return settings


def member_table(exe_host_path) -> list[dict]:
    r = zovpack("list", "--json", exe_host_path)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)["file_table"]


def pif_checksum(pif: bytes) -> int:
    return sum(pif[2:0x171]) & 0xFF


def test_members_reach_their_destinations(new_machine):
    m = new_machine(display=True)
    lay_out_client(m, files={r"KEEP\USER.CFG": b"the user's settings", "OLD.INI": b"old"})
    text = b"".join(b"line %d of the catalogue\r\n" % i for i in range(20000))
    newer_dll = (WIN32 / "verdll_6140.dll").read_bytes()
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE",
                       in_place(carry_over_files=[[r"KEEP\*.CFG", ""], ["OLD.INI", "SETTINGS.INI"]],
                                dest_subdirs=[r"EMPTY\SUB"]),
                       {"DUNZIP32.DLL": (WIN32 / "dunzip32.dll").read_bytes(),
                        r"ccl\ansamex.ccl": text,
                        r"WINDOWS\zovtest.ini": b"[zov]\r\nx=1\r\n",
                        r"SYSTEM\ZOVNEW.DLL": newer_dll,
                        r"keep\user.cfg": b"the package's settings",
                        "DOSGAME.EXE": b"MZ the game"})
    code, steps, _ = run_update(m, exe, steps=[Step(ids=[OK], text=RESTARTED, press=OK)])
    assert all(s["ok"] for s in steps), steps

    assert m.read(ZOV + r"\CCL\ANSAMEX.CCL") == text
    assert m.read(r"C:\windows\zovtest.ini") == b"[zov]\r\nx=1\r\n"
    # A system file that is not there yet goes to SYSTEM beside Windows;
    # the staged copy in the client's directory is gone.
    assert m.read(r"C:\windows\SYSTEM\ZOVNEW.DLL") == newer_dll
    assert not m.exists(ZOV + r"\ZOVNEW.DLL")
    assert m.read(ZOV + r"\KEEP\USER.CFG") == b"the user's settings"
    assert m.read(ZOV + r"\SETTINGS.INI") == b"old" and not m.exists(ZOV + r"\OLD.INI")
    assert m.exists(ZOV + r"\EMPTY\SUB")
    assert m.read(ZOV + r"\DOSGAME.EXE") == b"MZ the game"
    pif = m.read(r"C:\windows\DOSGAME.PIF")
    assert len(pif) == 545 and pif[1] == pif_checksum(pif)
    path = (ZOV + r"\DOSGAME.EXE").encode()
    assert pif[0x24:0x24 + len(path) + 1] == path + b"\0"
    assert pif[0x24 + len(path) + 1:0x63] == b" " * (0x63 - 0x24 - len(path) - 1)
    assert not [n for n in os.listdir(m.host_path(ZOV)) if n.lower().startswith("dec")]
    log = log_lines(m)
    assert r"Not installing keep\user.cfg (preserved)" in log
    assert rf"Rename: {ZOV}\OLD.INI -> {ZOV}\SETTINGS.INI" in log
    assert "Created C:\\windows\\DOSGAME.PIF" in log


def _flip_member_crc(data: bytearray, entry: dict) -> None:
    """The CRC-32 in the member's central record no longer fits its data."""
    end = entry["offset"] + entry["packed_size"]
    central = data.rfind(b"PK\x01\x02", entry["offset"], end)
    data[central + 16] ^= 0xFF


@pytest.mark.parametrize("damage, code", [
    ("crc", 1007),      # the library finds the data does not match
    ("cut", 8),         # the package ends inside the last member
])
def test_damaged_package_stops_with_its_code(new_machine, damage, code):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE", in_place(),
                       {"first.txt": b"first", "second.txt": os.urandom(50000)})
    host = m.host_path(exe)
    table = member_table(host)
    data = bytearray(host.read_bytes())
    if damage == "crc":
        _flip_member_crc(data, table[-1])
    else:
        del data[table[-1]["offset"] + 1000:]
    host.write_bytes(bytes(data))

    _, steps, _ = run_update(m, exe, steps=[box(f"(#{code})", IDOK)])
    assert all(s["ok"] for s in steps), steps
    # The update does not commit: the member already installed goes again.
    assert not m.exists(ZOV + r"\first.txt")
    assert not m.exists(ZOV + r"\second.txt")
    assert not [n for n in os.listdir(m.host_path(ZOV)) if n.lower().startswith("dec")]


def _leave_free(m, letter: str, free: int) -> Path:
    """A filler file that leaves `free` bytes on the drive."""
    drive = m.host_path(letter + ":\\")
    st = os.statvfs(drive)
    filler = drive / "FILLER.BIN"
    filler.write_bytes(b"\0" * (st.f_bavail * st.f_frsize - free))
    return filler


@pytest.mark.parametrize("stage, answer, code", [
    # An existing 900 KB file that the package replaces: the update starts
    # (in place, no estimate) with room for little more than the small
    # file, and the copy of the new member beside the old one fills the
    # drive.
    ("copy", "retry", 0),
    ("copy", "cancel", 9),
    # A new 900 KB file with room for it but not for its archive beside it:
    # the drive fills while the library writes it.
    ("expand", "retry", 0),
    ("expand", "cancel", 1050),
])
def test_full_disk_asks_for_space(new_machine, stage, answer, code):
    # Room, once the user has freed it, for the old file kept aside until
    # the end as well as the new one and its archive.
    m = new_machine(drives={"d": Drive.tmpfs("6m")}, display=True)
    client = r"D:\ZOV"
    new = os.urandom(900 * 1024)
    files = {"BIG.BIN": os.urandom(900 * 1024)} if stage == "copy" else {}
    lay_out_client(m, directory=client, files=files)
    exe = build_update(m, client + r"\DOWNLOAD\UPDATE.EXE", in_place(),
                       {"BIG.BIN": new, "small.txt": b"s"})
    filler = _leave_free(m, "D", 300 * 1024 if stage == "copy" else 1300 * 1024)

    # The user sees the question, frees space (or not), then answers.
    first = User(m, [Step(ids=[MSGBOX_TEXT], text=NO_SPACE, timeout=120)])
    run = m.start(exe)
    first.check()
    if answer == "retry":
        filler.unlink()
        last = User(m, [box(NO_SPACE, IDRETRY), Step(ids=[OK], text=RESTARTED, press=OK)])
    else:
        last = User(m, [box(NO_SPACE, IDCANCEL), box(f"(#{code})", IDOK)])
    last.check()
    run.wait(120)
    if answer == "retry":
        assert m.read(client + r"\BIG.BIN") == new
        assert m.read(client + r"\small.txt") == b"s"
    else:
        assert not m.exists(client + r"\small.txt")
        # Nothing half-written in place of the file.
        assert stage == "copy" or not m.exists(client + r"\BIG.BIN")
    assert not [n for n in os.listdir(m.host_path(client)) if n.lower().startswith(("dec", "dnz"))]


def test_system_file_in_use_waits_for_the_user(new_machine):
    """Not in place: a newer system file that a running program keeps
    loaded is not deferred; the user is asked to close it, and Retry after
    that replaces it."""
    m = new_machine(display=True)
    system_dll = r"C:\windows\system32\ZOVHELD.DLL"
    old, new = (WIN32 / "verdll_6139.dll").read_bytes(), (WIN32 / "verdll_6140.dll").read_bytes()
    lay_out_client(m)
    m.write(system_dll, old)
    m.install("keepdll.exe", r"C:\HOLD\keepdll.exe")
    flag = r"C:\HOLD\held.flag"
    m.start(r"C:\HOLD\keepdll.exe", f"{system_dll} {flag}")
    assert wait_for(lambda: m.exists(flag), 60)
    exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"},
                       {r"SYSTEM\ZOVHELD.DLL": new, "readme.txt": b"new"})

    first = User(m, [Step(ids=[MSGBOX_TEXT], text="currently in use", timeout=120)])
    run = m.start(exe, "-P " + ZOV)
    first.check()
    assert m.read(system_dll) == old
    m.host_path(flag).unlink()          # the user closes the program
    User(m, [box("currently in use", IDRETRY), Step(ids=[OK], press=OK)]).check()
    run.wait(120)
    assert m.read(system_dll) == new
    assert not m.exists(ZOV + r"\ZOVHELD.DLL")
    assert not m.exists(ZOV + r"\restsys.bat")
    log = log_lines(m)
    assert "Replacing existing" in log and "In use; prompt" in log
