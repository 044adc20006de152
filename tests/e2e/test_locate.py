"""Finding the installed client on a user's machine.

Each scenario is a machine with copies of the client (DIZO.EXE and a real
IDB\\MAIN.IDX, its bytes written here) on fixed drives, a registry value or
win.ini entry pointing somewhere, and sometimes a CD-ROM or removable drive.
findcopy.exe runs the update's own search there (dialog 202 on the screen)
and says which directory it settled on and what went into update.log.

The package these machines are made for accepts the builds 0xCA8A ...
0xCF8A (major 0x8A, minors 0xCA to 0xCF) and 0xC98B; its check records are
byte 46 and value 5.
"""
from __future__ import annotations

import os
import re
import struct
import subprocess
from dataclasses import dataclass, field

import pytest

from machine import Drive
from useract import UserActor

CLIENT_KEY = r"HKLM\SOFTWARE\Fendral\ZOV\CurrentVersion"
SEARCH, CONFIRM_EXIT = 202, 205
EXIT, RESUME = 403, 407

ACCEPTED = (0x8A, 0xCA)
NOT_ACCEPTED = (0x8A, 0xC9)
Y2001, Y2003 = 978_350_400, 1_041_422_400     # early January, noon


def database(build=ACCEPTED, check_byte=46, check_value=5) -> bytes:
    major, minor = build
    out = bytearray(b"ZOVDB-25\0" + struct.pack("<IIII", 0x01000401, 0, 0, 0))
    for gid, data in [(0x14000006, bytes([1, major, minor, 0])),
                      (0x14000068, struct.pack("<HH", 0, check_value)),
                      (0x1400006D, bytes([check_byte]))]:
        out += struct.pack("<4sIIHIII", b"R2D2", gid, len(data), ord("b") | 0x2000, 0, 0, len(out))
        out += data
    return bytes(out)


@dataclass
class Copy:
    path: str                     # Windows path of the client directory
    build: tuple = ACCEPTED
    written: int = Y2001          # last-write time of its database (Unix time)
    check_byte: int = 46


@dataclass
class Layout:
    copies: list[Copy]
    registry: str | None = None   # AppPath in the registry
    profile: str | None = None    # AppPath in win.ini [DIZO]
    drive_types: dict = field(default_factory=dict)   # letter -> Wine drive type


def make_machine(new_machine, layout: Layout):
    m = new_machine(drives={d: Drive.dir() for d in "defg"}, display=True)
    for c in layout.copies:
        m.write(c.path + r"\DIZO.EXE", b"MZ")
        db = m.write(c.path + r"\IDB\MAIN.IDX", database(c.build, c.check_byte))
        os.utime(db, (c.written, c.written))
    if layout.registry:
        m.reg_add(CLIENT_KEY, "AppPath", layout.registry)
    if layout.profile:
        m.ini_set("win.ini", "DIZO", "AppPath", layout.profile)
    if layout.drive_types:
        # Wine takes a drive's type from this key when its services start:
        # set it, then restart them.
        for letter, kind in layout.drive_types.items():
            m.reg_add(r"HKLM\Software\Wine\Drives", f"{letter}:", kind)
        subprocess.run(["wineserver", "-k"], env=m.env())
        subprocess.run(["wineserver", "-w"], env=m.env(), timeout=60)
    return m


@dataclass
class Outcome:
    result: int
    directory: str
    quit: int
    log: list[str]

    def examined(self) -> list[str]:
        """The copies whose database was looked at, in order."""
        return [re.match(r"CFA:Time for (.*)\\IDB\\MAIN\.IDX = ", l).group(1)
                for l in self.log if l.startswith("CFA:Time for ")]


def search(m, *args) -> Outcome:
    p = m.wine(m.tool("findcopy.exe"), *args)
    assert p.wait(300) == 0, p.stderr
    out = p.stdout
    result = re.search(r"^RESULT (\d) ?(.*)$", out, re.M)
    return Outcome(int(result.group(1)), result.group(2).strip(),
                   int(re.search(r"^QUIT (\d+)", out, re.M).group(1)),
                   [l[4:] for l in out.splitlines() if l.startswith("LOG ")])


# name, layout, expected directory ("" = nothing found), copies examined
SCENARIOS = [
    ("registry names an accepted copy: no disk search",
     Layout([Copy(r"C:\ZOV"), Copy(r"D:\ZOV", written=Y2003)], registry=r"C:\ZOV"),
     r"C:\ZOV", [r"C:\ZOV"]),
    ("registry names a build not accepted: profile ignored, disks searched",
     Layout([Copy(r"C:\ZOV", build=NOT_ACCEPTED), Copy(r"D:\Apps\ZOV"), Copy(r"E:\Other")],
            registry=r"C:\ZOV", profile=r"E:\Other"),
     r"D:\Apps\ZOV", [r"C:\ZOV", r"C:\ZOV", r"D:\Apps\ZOV", r"E:\Other"]),
    ("registry names a missing copy, profile an accepted one",
     Layout([Copy(r"E:\Client"), Copy(r"D:\ZOV", written=Y2003)], registry=r"C:\Gone", profile=r"E:\Client"),
     r"E:\Client", [r"E:\Client"]),
    ("two accepted copies on the disks: the later database wins",
     Layout([Copy(r"D:\Old"), Copy(r"E:\New", written=Y2003), Copy(r"C:\Mine\Stale", build=NOT_ACCEPTED, written=Y2003 + 60)]),
     r"E:\New", [r"C:\Mine\Stale", r"D:\Old", r"E:\New"]),
    ("equal times: the lower drive letter wins",
     Layout([Copy(r"E:\Second"), Copy(r"D:\First")]),
     r"D:\First", [r"D:\First", r"E:\Second"]),
    ("a copy inside another copy is never looked at",
     Layout([Copy(r"D:\ZOV"), Copy(r"D:\ZOV\BACKUP\ZOV", written=Y2003)]),
     r"D:\ZOV", [r"D:\ZOV"]),
    ("a copy of another client does not stop the walk below it",
     Layout([Copy(r"D:\ZOV", check_byte=47), Copy(r"D:\ZOV\Real")]),
     r"D:\ZOV\Real", [r"D:\ZOV\Real"]),
    ("dot directories, CD-ROM and removable drives are not searched",
     Layout([Copy(r"D:\.hidden\ZOV"), Copy(r"F:\ZOV"), Copy(r"G:\ZOV")],
            drive_types={"f": "cdrom", "g": "floppy"}),
     "", []),
]


@pytest.mark.parametrize("name,layout,expected,examined", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_search_picks_the_right_copy(new_machine, name, layout, expected, examined):
    m = make_machine(new_machine, layout)
    out = search(m)
    assert out.examined() == examined, out.log
    if expected:
        assert (out.result, out.directory) == (1, expected), out.log
        assert out.log[-1] == f"Most recent = {expected}"
    else:
        assert out.result == 0
        assert out.log[-1] == "No previous ver found"
    named = [v for v in (layout.registry, layout.profile) if v]
    assert [l for l in out.log if l.startswith("AppPath = ")] == \
        [f"AppPath = {v}" for v in named if m.exists(v + r"\IDB\MAIN.IDX")][:1], out.log
    if layout.registry and expected == layout.registry:
        db = expected + r"\IDB\MAIN.IDX"
        assert out.log[0] == f"AppPath = {expected}"
        assert re.fullmatch(rf"CFA:Time for {re.escape(db)} = \d+", out.log[1])
        assert out.log[2] == f"IAB:Verdict for {db} (build 8A) = yes"
    # Every candidate's companion file is gone afterwards.
    for c in layout.copies:
        assert not m.exists(c.path + r"\IDB\MAIN.ind")


def test_companion_file_of_every_examined_copy_is_deleted(new_machine):
    layout = Layout([Copy(r"D:\A"), Copy(r"E:\B", build=NOT_ACCEPTED)])
    m = make_machine(new_machine, layout)
    for c in layout.copies:
        m.write(c.path + r"\IDB\MAIN.ind", b"left by the client")
    out = search(m)
    assert out.directory == r"D:\A"
    assert not m.exists(r"D:\A\IDB\MAIN.ind") and not m.exists(r"E:\B\IDB\MAIN.ind")


def big_tree(m, letter: str, count: int) -> None:
    root = m.host_path(f"{letter}:\\")
    for i in range(count // 50):
        for j in range(50):
            (root / f"dir{i:03d}" / f"sub{j:02d}").mkdir(parents=True, exist_ok=True)


# Exit in dialog 202 while the disks are searched: confirmed, the search
# ends with nothing and the user's leaving is recorded; declined, the
# search goes on to its end.
@pytest.mark.parametrize("answer,result,quit", [(EXIT, 0, 1), (RESUME, 1, 0)], ids=["confirmed", "declined"])
def test_exit_during_the_walk(new_machine, answer, result, quit):
    m = make_machine(new_machine, Layout([Copy(r"E:\ZOV")]))
    big_tree(m, "d", 30_000)
    user = UserActor(m)
    user.expect(dialog=SEARCH).press(EXIT)
    user.expect(dialog=CONFIRM_EXIT).press(answer)
    user.start()
    out = search(m)
    user.finish()
    assert (out.result, out.quit) == (result, quit), out.log
    if answer == EXIT:
        assert out.log[-2:] == ["User exit", "User aborted disk search"]
        assert r"E:\ZOV" not in out.examined()
    else:
        assert out.directory == r"E:\ZOV"
        assert "User exit" not in out.log


def test_update_offers_the_copy_found_on_the_disks(new_machine):
    """The whole program: nothing registered, two copies on two drives; the
    Review dialog offers the one whose database was written last."""
    from runkit import build_update, dialog, run_update, texts
    m = make_machine(new_machine, Layout([Copy(r"D:\Old"), Copy(r"E:\New", written=Y2003)]))
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE",
                       {"frame_title": "ZOV Update", "welcome_text": "Welcome.", "client_version": "2.1"},
                       {"readme.txt": b"new readme"})
    WELCOME, REVIEW, REVIEW_BUTTON, CANCEL = 201, 208, 402, 406
    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, REVIEW_BUTTON), dialog(REVIEW, CANCEL),
        dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, EXIT)])
    assert all(s["ok"] for s in steps), steps
    assert r"E:\New" in texts(steps[1]) and r"D:\Old" not in texts(steps[1])
    assert not m.exists(r"E:\New\readme.txt") and not m.exists(r"D:\Old\readme.txt")
