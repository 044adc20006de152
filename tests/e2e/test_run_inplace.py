"""The update started from a subdirectory of the client (the client's own
download directory), in place: no search and no question before the
installation; a system file that is in use is replaced only after Windows
has started again, by restsys.bat."""
import subprocess

from runkit import (IDNO, OK, RUNONCE_KEY, ZOV, Step, build_update, lay_out_client,
                    log_lines, peer_calls, run_line, run_update, settle, wait_for)
from machine import WIN32

SYSTEM_DLL = r"C:\windows\system32\ZOVSYS.DLL"
RESTART_REQUIRED = "Setup needs to restart Windows in order to complete."


def in_place_package(**extra):
    settings = {"frame_title": "ZOV", "in_place_update": 1, "launch_client": 1}
    settings.update(extra)
    return settings


def batch_lines(text: str) -> list[str]:
    lines = text.split("\r\n")
    assert lines[-1] == ""
    return lines[:-1]


def test_system_file_in_use_is_replaced_after_the_restart(new_machine):
    m = new_machine(display=True)
    old, new = (WIN32 / "sysfile_v1.dll").read_bytes(), (WIN32 / "sysfile_v2.dll").read_bytes()
    lay_out_client(m, files={r"tod\a.tod": b"t", r"tod\b.dll": b"d", r"tod\keep.txt": b"k"})
    m.write(SYSTEM_DLL, old)
    m.install("holddll.exe", r"C:\HOLD\holddll.exe")
    m.start(r"C:\HOLD\holddll.exe", SYSTEM_DLL)
    assert wait_for(lambda: ("holddll", "loaded") in [(c[0], c[1]) for c in peer_calls(m)], 60)
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE", in_place_package(),
                       {"readme.txt": b"new", r"SYSTEM\ZOVSYS.DLL": new})

    code, steps, _ = run_update(m, exe, steps=[
        Step(ids=[OK], text=RESTART_REQUIRED, press=OK)], timeout=240)
    assert all(s["ok"] for s in steps), steps
    # Restart Now: Windows ends every program and starts again; at its
    # start it runs the batch file, which replaces the file in use.
    settle(m)
    assert m.read(ZOV + r"\readme.txt") == b"new"
    batch = batch_lines(m.read_text(ZOV + r"\restsys.bat"))
    staged = ZOV + r"\ZOVSYS.DLL"
    tod = ZOV + r"\tod"
    assert batch == [
        "@echo off", "",
        f"copy {staged} C:\\windows\\system32\\ZOVSYS.DLL > nul", "",
        f"del {staged} > nul", "",
    ] + sum(([f"if exist {tod}\\*.{ext} del {tod}\\*.{ext}", ""]
             for ext in ("tod", "utf", "aaa", "phx", "exe", "dll")), [])
    assert m.read(SYSTEM_DLL) == new
    assert not m.exists(staged)
    assert not m.exists(tod + r"\a.tod") and not m.exists(tod + r"\b.dll")
    assert m.exists(tod + r"\keep.txt")
    assert m.reg_query(RUNONCE_KEY, "ZOVRestSys") is None
    # The client is registered to start with Windows, not started now.
    assert run_line(m).strip().lower() == (ZOV + r"\zov.exe").lower()
    assert m.ini_get("win.ini", "DIZO", "ClearRun") == "Yes"
    assert not any(c[0] == "zov" for c in peer_calls(m))
    log = log_lines(m)
    assert "In use; prompt" in log and not any(x.startswith("Fatal") for x in log)


def test_restart_later_still_replaces_at_the_next_start(new_machine):
    m = new_machine(display=True)
    old, new = (WIN32 / "sysfile_v1.dll").read_bytes(), (WIN32 / "sysfile_v2.dll").read_bytes()
    lay_out_client(m)
    m.write(SYSTEM_DLL, old)
    m.install("holddll.exe", r"C:\HOLD\holddll.exe")
    m.start(r"C:\HOLD\holddll.exe", SYSTEM_DLL)
    assert wait_for(lambda: ("holddll", "loaded") in [(c[0], c[1]) for c in peer_calls(m)], 60)
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE", in_place_package(),
                       {r"SYSTEM\ZOVSYS.DLL": new})
    code, steps, _ = run_update(m, exe, steps=[
        Step(ids=[OK], text=RESTART_REQUIRED, press=406),
        Step(ids=[65535], text="It is very important for Windows to be restarted now.", press=IDNO)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    # No restart now: the client starts again at once...
    assert wait_for(lambda: any(c[0] == "zov" for c in peer_calls(m)), 30)
    # ...and the replacement waits for the next start of Windows.
    assert m.read(SYSTEM_DLL) == old
    assert m.exists(ZOV + r"\restsys.bat")
    assert m.reg_query(RUNONCE_KEY, "ZOVRestSys") is not None
    # The user restarts Windows later.
    subprocess.run(["wineserver", "-k"], env=m.env(), timeout=60)
    settle(m)
    m.wine("wineboot").wait(120)
    assert m.read(SYSTEM_DLL) == new


def test_in_place_without_restart_relaunches_the_client(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE", in_place_package(),
                       {"readme.txt": b"new"})
    code, steps, _ = run_update(m, exe, steps=[
        Step(ids=[OK], text="ZOV will now be restarted", press=OK)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert m.read(ZOV + r"\readme.txt") == b"new"
    assert wait_for(lambda: any(c[0] == "zov" for c in peer_calls(m)), 30)
    # The batch file had nothing to do and is gone; nothing waits for a start.
    assert not m.exists(ZOV + r"\restsys.bat")
    assert m.reg_query(RUNONCE_KEY, "ZOVRestSys") is None
    assert "Installing files" in log_lines(m)
