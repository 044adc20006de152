"""The scenario machinery itself, and the smallest scenario to copy from."""
import pytest

from machine import Drive


def test_crash_mode_log_on_the_first_fixed_drive(machine):
    # What the user has: a download directory with the program.
    exe = machine.install("UPDATE.EXE", r"C:\DOWNLOAD\UPDATE.EXE")
    # What they run.
    machine.run(exe, "-C -X C:\\NOWHERE\\PKG.BIN", timeout=60)
    # What they find afterwards.
    log = machine.read_text(r"C:\update.log")
    assert log.startswith("Opt: Crash mode\r\n")
    assert "Opt: Install file = C:\\NOWHERE\\PKG.BIN\r\n" in log


def test_machine_has_only_the_drives_asked_for(new_machine, tmp_path):
    m = new_machine(drives={"d": Drive.dir(), "e": Drive.host(tmp_path)})
    devices = sorted(p.name for p in (m.prefix / "dosdevices").iterdir() if p.name.endswith(":"))
    assert devices == ["c:", "d:", "e:"]
    m.write(r"E:\hello.txt", "hi")
    assert (tmp_path / "hello.txt").read_text() == "hi"
    # Windows 95 mode.
    assert m.reg_query(r"HKCU\Software\Wine", "Version") == "win95"


def test_tmpfs_drive_fills_up(new_machine):
    m = new_machine(drives={"f": Drive.tmpfs("1m")})
    with pytest.raises(OSError):
        m.write(r"F:\big.bin", b"x" * (2 * 1024 * 1024))


def test_profile_and_registry_round_trip(machine):
    machine.ini_set("win.ini", "DIZO", "Dir", r"C:\ZOV")
    assert machine.ini_get("win.ini", "dizo", "dir") == r"C:\ZOV"
    machine.reg_add(r"HKLM\Software\Test", "AppPath", r"C:\ZOV")
    assert machine.reg_query(r"HKLM\Software\Test", "AppPath") == r"C:\ZOV"


def test_display_and_screenshot(new_machine, tmp_path):
    m = new_machine(display=True)
    shot = m.screenshot(tmp_path / "shot.png")
    assert shot.stat().st_size > 0
