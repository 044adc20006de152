"""Paths with blanks, where users have them: the client in
C:\\Program Files\\ZOV, the update in a download folder with a blank in its
name or on a CD-ROM volume E:\\ZOV 2.1. Every line the update writes for
another program must keep such a path whole: the outside programs' command
lines (a peer writes down how its C runtime split its line), the relaunch
from the temporary copy, the client's restart, the uninstall command, the
Program Manager item, and restsys.bat with the RunOnce command that runs it
after Windows has started again."""
from __future__ import annotations

import subprocess
from dataclasses import dataclass, field

import pytest

from machine import WIN32, Drive
from runkit import (CLIENT_KEY, NOT_FOUND, OK, RUNONCE_KEY, UPDATE, WELCOME, Step,
                    build_update, dialog, lay_out_client, log_lines, peer_calls, run_line,
                    run_update, settle, wait_for)

CLIENT = r"C:\Program Files\ZOV"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Fendral"
SYSTEM_DLL = r"C:\windows\system32\ZOVSYS.DLL"
UPDATED = "ZOV has been updated!"
RESTART_REQUIRED = "Setup needs to restart Windows in order to complete."
PM_RECORD = r"C:\pm.txt"


def make_cdrom(m, letter: str) -> None:
    """Wine takes a drive's type from HKLM\\Software\\Wine\\Drives when its
    services start: name the drive a CD-ROM there, then restart them."""
    m.reg_add(r"HKLM\Software\Wine\Drives", f"{letter}:", "cdrom")
    subprocess.run(["wineserver", "-k"], env=m.env(), timeout=60)
    subprocess.run(["wineserver", "-w"], env=m.env(), timeout=60)
    m.wine("wineboot").wait(120)


def calls(m, name: str) -> list[str]:
    return [c[1] for c in peer_calls(m) if c[0].lower() == name.lower()]


def temporary_copies(m) -> list:
    return list(m.host_path(r"C:\users").rglob("setupthp.exe"))


@dataclass
class Start:
    program: str                  # where the user starts UPDATE.EXE
    cdrom: bool = False           # drive E: is a CD-ROM
    settings: dict = field(default_factory=dict)
    temp: str | None = None       # the user's temporary directory, when not Wine's


STARTS = {
    # Copied to the temporary directory because the package asks for it;
    # that directory has a blank too.
    "download folder, relaunched": Start(r"C:\My Downloads\UPDATE.EXE", settings={"relaunch_from_temp": 1},
                                         temp=r"C:\My Temp"),
    # Copied because Wine reports drive E: as a CD-ROM; nothing asks for it.
    "CD-ROM volume": Start(r"E:\ZOV 2.1\UPDATE.EXE", cdrom=True),
}


@pytest.mark.parametrize("name", STARTS, ids=list(STARTS))
def test_whole_run_with_blanks_everywhere(new_machine, name):
    start = STARTS[name]
    m = new_machine(display=True, drives={"e": Drive.dir()})
    if start.cdrom:
        make_cdrom(m, "e")
    if start.temp:
        m.mkdir(start.temp)
        for name in ("TEMP", "TMP"):
            m.reg_add(r"HKCU\Environment", name, start.temp)
    lay_out_client(m, CLIENT, files={"readme.txt": b"old", "RM_ZOV.EXE": b"MZ"})
    m.install("setupapp.exe", CLIENT + r"\SETUPAPP.EXE")
    m.write(CLIENT + r"\SETUPAPP.ini", "[peer]\r\nargv=1\r\n")
    m.install("pmserver.exe", r"C:\PM\pmserver.exe")
    m.start(r"C:\PM\pmserver.exe", f"{PM_RECORD} life=600")
    assert wait_for(lambda: m.exists(PM_RECORD), 30)
    settings = {"frame_title": "ZOV 2.1", "welcome_text": "Welcome.", "client_version": "2.1",
                "launch_client": 1, "setup_apps": [["SETUPAPP.EXE", "/s /x"]],
                "progman_group": "ZOV", "progman_item_title": "ZOV 2.1",
                "progman_item_program": "zov.exe", **start.settings}
    exe = build_update(m, start.program, settings, {"readme.txt": b"new"})

    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE), Step(ids=[OK], text=UPDATED, press=OK)])
    assert all(s["ok"] for s in steps), steps
    assert wait_for(lambda: calls(m, "zov"), 60)
    assert wait_for(lambda: m.exists(CLIENT + r"\update.log"), 60)

    # The copy in the temporary directory ran, reading the package from
    # where the user started it.
    log = log_lines(m, CLIENT + r"\update.log")
    assert f"Opt: Install file = {start.program}" in log
    if start.temp:
        assert m.exists(start.temp + r"\setupthp.exe")
    else:
        assert temporary_copies(m)
    assert not any(line.startswith("Fatal error") for line in log), log
    assert m.read(CLIENT + r"\readme.txt") == b"new"
    assert m.reg_query(CLIENT_KEY, "AppPath") == CLIENT

    # The setup program's first argument is its whole path; its own
    # arguments follow as they were given.
    assert calls(m, "setupapp") == [
        f'"{CLIENT}\\SETUPAPP.EXE" /s /x',
        f"argv 0 {CLIENT}\\SETUPAPP.EXE", "argv 1 /s", "argv 2 /x"]
    assert calls(m, "zov") == [f'"{CLIENT}\\zov.exe"']
    assert m.reg_query(UNINSTALL_KEY, "UninstallString") == f'"{CLIENT}\\RM_ZOV.EXE"'
    # Program Manager gets the item's path as it is: no quotes.
    pm = m.read_text(PM_RECORD).splitlines()
    items = [line[8:].split(" enabled=")[0] for line in pm if line.startswith("EXECUTE [AddItem")]
    assert items == [f"[AddItem({CLIENT}\\zov.exe,ZOV 2.1)]"]


def batch_lines(text: str) -> list[str]:
    lines = text.split("\r\n")
    assert lines[-1] == ""
    return lines[:-1]


def test_in_place_from_a_folder_with_blanks_after_a_relaunch(new_machine):
    """The update lies in the client's "My Downloads" folder, updates in
    place and is relaunched from the temporary directory: the client is
    still the parent of the folder it was started from. A system file in
    use is replaced after the restart by restsys.bat, whose paths are the
    short ones COMMAND.COM reads whole."""
    m = new_machine(display=True)
    old, new = (WIN32 / "sysfile_v1.dll").read_bytes(), (WIN32 / "sysfile_v2.dll").read_bytes()
    lay_out_client(m, CLIENT, files={r"tod\a.tod": b"t", r"tod\b.dll": b"d", r"tod\keep.txt": b"k"})
    m.write(SYSTEM_DLL, old)
    m.install("holddll.exe", r"C:\HOLD\holddll.exe")
    m.start(r"C:\HOLD\holddll.exe", SYSTEM_DLL)
    assert wait_for(lambda: ("holddll", "loaded") in [(c[0], c[1]) for c in peer_calls(m)], 60)
    program = CLIENT + r"\My Downloads\UPDATE.EXE"
    exe = build_update(m, program, {"frame_title": "ZOV", "in_place_update": 1,
                                    "relaunch_from_temp": 1, "launch_client": 1},
                       {"readme.txt": b"new", r"SYSTEM\ZOVSYS.DLL": new})

    code, steps, _ = run_update(m, exe, steps=[Step(ids=[OK], text=RESTART_REQUIRED, press=OK)])
    assert all(s["ok"] for s in steps), steps
    # Restart Now: Windows ends every program and, starting again, runs
    # what RunOnce lists.
    settle(m)

    assert temporary_copies(m)
    assert m.read(CLIENT + r"\readme.txt") == b"new"
    assert not list(m.host_path(r"C:\users").rglob("readme.txt"))
    log = log_lines(m, CLIENT + r"\update.log")
    assert f"Opt: Install file = {program}" in log and "In use; prompt" in log

    batch = batch_lines(m.read_text(CLIENT + r"\restsys.bat"))
    assert batch[:2] == ["@echo off", ""]
    copy, _, delete, _ = batch[2:6]
    verb, staged, target, *rest = copy.split(" ")
    assert (verb, target, rest) == ("copy", r"C:\windows\system32\ZOVSYS.DLL", [">", "nul"]), copy
    assert delete == f"del {staged} > nul"
    short_dir, _, staged_name = staged.rpartition("\\")
    assert staged_name.upper() == "ZOVSYS.DLL" and '"' not in staged
    assert batch[6:] == sum(([f"if exist {short_dir}\\tod\\*.{ext} del {short_dir}\\tod\\*.{ext}", ""]
                             for ext in ("tod", "utf", "aaa", "phx", "exe", "dll")), [])
    # ...and the command interpreter understood them: the file in use was
    # replaced, the staged copy and the clean-up files are gone.
    assert m.read(SYSTEM_DLL) == new
    assert not m.exists(CLIENT + r"\ZOVSYS.DLL")
    assert not m.exists(CLIENT + r"\tod\a.tod") and not m.exists(CLIENT + r"\tod\b.dll")
    assert m.exists(CLIENT + r"\tod\keep.txt")
    assert m.reg_query(RUNONCE_KEY, "ZOVRestSys") is None
    # run= separates programs by blanks: the client is there by its short path.
    assert run_line(m).strip() == f"{short_dir}\\zov.exe"


def test_a_client_at_a_drive_root_is_typed_in(new_machine):
    """Nothing names the client and the search does not find it: the user
    types the drive root into dialog 215."""
    m = new_machine(display=True)
    lay_out_client(m, "C:\\", register=None)
    exe = build_update(m, r"C:\My Downloads\UPDATE.EXE",
                       {"frame_title": "ZOV", "welcome_text": "Welcome.", "not_found_text": "ZOV 2.0"},
                       {"readme.txt": b"new"})
    code, steps, _ = run_update(m, exe, steps=[
        dialog(NOT_FOUND, OK, edit=501, value="C:\\"),
        dialog(WELCOME, UPDATE),
        Step(ids=[OK], text=UPDATED, press=OK)], timeout=400)
    assert all(s["ok"] for s in steps), steps
    assert m.read(r"C:\readme.txt") == b"new"
    assert m.reg_query(CLIENT_KEY, "AppPath") == "C:\\"
