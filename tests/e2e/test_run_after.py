"""After the update proper: VERSION.INF, hxinst32.dll, setup programs, the
browser installers and the fix-up pair, add-on installers that ask for a
restart, and the closing dialogs."""
import pytest

from runkit import (BROWSER_KEY, IDNO, IDYES, OK, UPDATE, WELCOME, ZOV, Step, box,
                    User, build_update, dialog, lay_out_client, log_lines, peer_calls, run_line,
                    run_update, wait_for)

UPDATED = "ZOV has been updated!"
RESTART_ADVISED = "Setup needs to restart Windows in order for certain changes"


def run_with(m, settings, files=None, steps=(), args=""):
    base = {"frame_title": "ZOV", "client_version": "2.1"}
    base.update(settings)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", base, files or {"readme.txt": b"new"})
    code, results, _ = run_update(m, exe, args, steps=[dialog(WELCOME, UPDATE), *steps])
    assert all(s["ok"] for s in results), results
    return code


def calls(m, name):
    return [c[1] for c in peer_calls(m) if c[0].lower() == name.lower()]


def test_version_file_setup_programs_and_the_client(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    m.install("setupapp.exe", ZOV + r"\SETUPAPP.EXE")
    run_with(m, {"write_version_inf": 1, "launch_client": 1,
                 "setup_apps": [["SETUPAPP.EXE", "/s /x"]]},
             steps=[Step(ids=[OK], text=UPDATED, press=OK)])
    assert m.read_text(ZOV + r"\VERSION.INF").replace("\r\n", "\n").strip() == (
        "[Application Information]\nApplication=zov.exe\nVersion=2.1")
    assert calls(m, "setupapp") == [f'"{ZOV}\\SETUPAPP.EXE" /s /x']
    assert calls(m, "zov") == [f'"{ZOV}\\zov.exe"']
    assert "Executing app: " + ZOV + r"\SETUPAPP.EXE" in log_lines(m)


# hxinst32.dll: which variant, what its exports answer, whether a restart
# is then advised, and the calls it saw.
HXINST = [
    ("absent", None, "", False, []),
    ("no-exports", "hxinst_none.dll", "", True, ["loaded"]),
    ("all-zero", "hxinst_all.dll", "", False,
     ["loaded", "do_not_reboot 1", "install_zovmac window", "check_reboot_flag"]),
    ("last-says-reboot", "hxinst_all.dll", "check_reboot_flag=1", True,
     ["loaded", "do_not_reboot 1", "install_zovmac window", "check_reboot_flag"]),
    ("only-do-not-reboot", "hxinst_dnr.dll", "do_not_reboot=0", False,
     ["loaded", "do_not_reboot 1"]),
]


@pytest.mark.parametrize("row", HXINST, ids=[r[0] for r in HXINST])
def test_install_library(new_machine, row):
    _, dll, results, restart, expected = row
    m = new_machine(display=True)
    lay_out_client(m)
    if dll:
        m.install(dll, ZOV + r"\hxinst32.dll")
        m.write(ZOV + r"\hxinst32.ini", "[hxinst]\r\n" + results + "\r\n")
    steps = [Step(ids=[OK], text=UPDATED, press=OK)]
    if restart:
        steps.append(Step(ids=[OK], text=RESTART_ADVISED, press=406))
    steps.append(Step(ids=[OK], absent=True, timeout=4))
    run_with(m, {}, steps=steps)
    assert calls(m, "hxinst32") == expected
    # Loaded from within the client's directory.
    assert all(c[2].lower() == ZOV.lower() for c in peer_calls(m) if c[0] == "hxinst32")


# The browser: build installed, build required, what the installer leaves,
# the answer to "try again?", and which programs ran.
BROWSER = [
    ("up-to-date-in-fixup-range", "1300", 1300, None, [], ["VADEVIZ /Q:a", "ROZA2ZAZ /Q:A /R:N"]),
    ("installed-then-fixups", "1000", 1215, "1215", [], ["msieinst ", "VADEVIZ /Q:a",
                                                          "ROZA2ZAZ /Q:A /R:N"]),
    ("higher-build-counts-as-failed", "1000", 1301, "1400", [IDNO], ["msieinst "]),
    ("retry-once", "1000", 1214, "1000", [IDYES, IDNO], ["msieinst ", "msieinst "]),
]


@pytest.mark.parametrize("row", BROWSER, ids=[r[0] for r in BROWSER])
def test_browser_installers_and_fixups(new_machine, row):
    _, installed, required, writes, answers, expected = row
    m = new_machine(display=True)
    lay_out_client(m)
    m.reg_add(BROWSER_KEY, "Build", installed)
    settings = {"required_msie_build": required}
    if writes is not None:
        m.install("msieinst.exe", ZOV + r"\msieinst.exe")
        m.write(ZOV + r"\msieinst.ini", f"[peer]\r\nbuild={writes}\r\n")
        settings["msie_installers"] = ["msieinst.exe"]
    m.install("VADEVIZ.EXE", ZOV + r"\VADEVIZ.EXE")
    m.install("ROZA2ZAZ.EXE", ZOV + r"\ROZA2ZAZ.EXE")
    steps = [box("Microsoft Internet Explorer failed to install correctly.", a) for a in answers]
    run_with(m, settings, steps=steps + [Step(ids=[OK], text=UPDATED, press=OK)])
    ran = [c[0] + " " + c[1].split(" ", 1)[1] if " " in c[1] else c[0] + " "
           for c in peer_calls(m) if c[0] in ("msieinst", "VADEVIZ", "ROZA2ZAZ")]
    assert ran == expected
    fixups_ran = any(e.startswith("VADEVIZ") for e in expected)
    assert m.exists(ZOV + r"\VADEVIZ.EXE") != fixups_ran
    assert m.exists(ZOV + r"\ROZA2ZAZ.EXE") != fixups_ran


ADDONS = [
    ("asks-restart-upper", "YES", IDYES, True, True),
    ("asks-restart-lower", "yes", IDYES, True, True),
    ("no-restart", "no", IDYES, True, False),
    ("declined", "YES", IDNO, False, False),
]


@pytest.mark.parametrize("row", ADDONS, ids=[r[0] for r in ADDONS])
def test_addons_asking_for_a_restart(new_machine, row):
    _, writes, answer, runs, restart = row
    m = new_machine(display=True)
    lay_out_client(m)
    m.install("addon.exe", ZOV + r"\addon.exe")
    m.write(ZOV + r"\addon.ini", f"[peer]\r\nrestart={writes}\r\n")
    steps = [box("Would you like to have some Plugins and ActiveX modules installed", answer),
             Step(ids=[OK], text=UPDATED, press=OK)]
    if restart:
        steps.append(Step(ids=[OK], text=RESTART_ADVISED, press=406))
    steps.append(Step(ids=[OK], absent=True, timeout=4))
    run_with(m, {"addon_apps": [["addon.exe", "-silent", "Plugins"]]}, steps=steps)
    assert calls(m, "addon") == ([f'"{ZOV}\\addon.exe" -silent'] if runs else [])
    if runs:
        assert "Installing addon app: " + ZOV + r"\addon.exe -silent" in log_lines(m)


def test_quiet_finish_shows_no_closing_dialog_but_still_asks_to_restart(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    m.install("hxinst_none.dll", ZOV + r"\hxinst32.dll")
    run_with(m, {"launch_client": 1}, args="-D", steps=[
        Step(ids=[OK], text=RESTART_ADVISED, press=406), Step(ids=[OK], absent=True, timeout=4)])
    assert calls(m, "zov") == []


def test_windows_shutting_down_during_the_browser_installer(new_machine):
    """Windows asks to end while the installer runs: the client is put in
    run= to start with Windows, and the run ends at once (no closing
    dialog, no log)."""
    m = new_machine(display=True)
    lay_out_client(m)
    m.reg_add(BROWSER_KEY, "Build", "1000")
    m.install("msieinst.exe", ZOV + r"\msieinst.exe")
    m.write(ZOV + r"\msieinst.ini", "[peer]\r\nsleep=60000\r\n")
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE",
                       {"frame_title": "ZOV", "required_msie_build": 1215, "launch_client": 1,
                        "msie_installers": ["msieinst.exe"]}, {"readme.txt": b"new"})
    user = User(m, [dialog(WELCOME, UPDATE)])
    run = m.start(exe)
    user.check(120)
    assert wait_for(lambda: calls(m, "msieinst"), 60)
    m.wine("wineboot", "--end-session").wait(60)
    assert run.wait(60) == 0
    assert run_line(m).strip().lower() == (ZOV + r"\zov.exe").lower()
    assert m.read(ZOV + r"\readme.txt") == b"new"
    assert log_lines(m) == [] and log_lines(m, r"C:\update.log") == []
