"""One run of the update as a user meets it: started from a download
directory or a disk, the client found, the Welcome dialog, the update, the
closing dialog; and the ways out of it (Exit at each dialog, the client
running, a second start, Windows NT, a damaged package)."""
import pytest

from machine import Drive
from runkit import (BROWSER_KEY, CLIENT_KEY, CONFIRM_EXIT, EXIT, IDCANCEL, IDOK, NOT_FOUND, OK, RESUME,
                    REVIEW, UPDATE, WELCOME, ZOV, Step, User, box, build_update, dialog,
                    lay_out_client, log_lines, merge_database, peer_calls, run_update, texts,
                    wait_for, database_records)

NEW_FILES = {"readme.txt": b"the new readme\r\n" * 50, r"ccl\ansamex.ccl": b"script" * 300}
FRAME_TITLE = "ZOV Update 2.1"


def package(**extra):
    settings = {"frame_title": FRAME_TITLE, "welcome_text": "Welcome to the ZOV update.",
                "not_found_text": "ZOV 2.0", "client_version": "2.1", "launch_client": 1}
    settings.update(extra)
    return settings


def test_road_of_one_interactive_update(new_machine):
    """Started from the disk, the program relaunches from a temporary copy,
    finds the client through AppPath, the user presses Update and OK; the
    files and the merged records are there and the client starts again."""
    m = new_machine(display=True)
    lay_out_client(m, files={"readme.txt": b"old readme"})
    files = dict(NEW_FILES)
    files[r"IDB\MERGE.DB"] = merge_database({0x14000500: bytes.fromhex("11223344")})
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE",
                       package(relaunch_from_temp=1, new_db_version=0xCB8A), files)

    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE),
        Step(ids=[OK], caption="Setup", text="ZOV has been updated!", press=OK),
    ])
    # The first instance hands over to its copy at once.
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert "Welcome to the ZOV update." in texts(steps[0])
    assert wait_for(lambda: m.exists(ZOV + r"\update.log"), 60)

    for name, data in NEW_FILES.items():
        assert m.read(rf"{ZOV}\{name}") == data
    records = database_records(m, ZOV + r"\IDB\MAIN.IDX")
    assert records[0x14000500] == bytes.fromhex("11223344")
    # The version record now holds the package's new build.
    assert records[0x14000006][1:3] == bytes([0x8A, 0xCB])
    assert m.reg_query(CLIENT_KEY, "AppPath") == ZOV
    log = log_lines(m)
    assert "Opt: Install file = C:\\DOWNLOAD\\UPDATE.EXE" in log
    assert "Installing files" in log
    assert log[-1].startswith("Peak handles = ")
    assert not any(line.startswith("Fatal error") for line in log)
    # The temporary copy holds the program without its package.
    copies = [p for p in m.host_path(r"C:\users").rglob("setupthp.exe")]
    assert copies and copies[0].stat().st_size < m.host_path(exe).stat().st_size
    # The client started again, as "C:\ZOV\zov.exe" (quoted).
    assert wait_for(lambda: any(c[0] == "zov" for c in peer_calls(m)), 30)
    assert [c[1].strip() for c in peer_calls(m) if c[0] == "zov"] == [f'"{ZOV}\\zov.exe"']


# The ways out before anything is installed: what the user presses, in order.
EXITS = {
    "welcome-exit": [dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, EXIT)],
    "review-cancel-then-exit": [dialog(WELCOME, 402), dialog(REVIEW, 406),
                                dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, EXIT)],
    "resume-then-exit": [dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, RESUME),
                         dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, EXIT)],
}


@pytest.mark.parametrize("way", EXITS, ids=list(EXITS))
def test_exit_leaves_the_client_untouched(new_machine, way):
    m = new_machine(display=True)
    lay_out_client(m, files={"readme.txt": b"old readme"})
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    code, steps, _ = run_update(m, exe, steps=EXITS[way] + [
        Step(ids=[OK], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert m.read(ZOV + r"\readme.txt") == b"old readme"
    assert not m.exists(ZOV + r"\ccl\ansamex.ccl")
    assert "User exit" in log_lines(m)
    assert not any(c[0] == "zov" for c in peer_calls(m))


def test_no_copy_found_and_exit(new_machine):
    m = new_machine(display=True)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    code, steps, _ = run_update(m, exe, steps=[
        dialog(NOT_FOUND, 406), Step(ids=[WELCOME], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert "ZOV 2.0" in texts(steps[0])
    assert not m.exists(ZOV)


def test_typed_directory_when_no_copy_is_registered(new_machine):
    """Nothing registered: dialog 215 first; a wrong directory is refused,
    the right one is taken and the update goes on from the Welcome dialog."""
    m = new_machine(display=True)
    # Not registered, and without the marker file the disk search looks for.
    lay_out_client(m, directory=r"C:\APPS\ZOV", register=None)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    code, steps, _ = run_update(m, exe, steps=[
        dialog(NOT_FOUND, OK, edit=501, value=r"C:\NOWHERE"),
        box("You've entered a directory name that is not valid.", IDOK),
        dialog(NOT_FOUND, OK, edit=501, value=r"C:\APPS\ZOV"),
        dialog(WELCOME, UPDATE), Step(ids=[OK], text="ZOV has been updated!", press=OK)])
    assert all(s["ok"] for s in steps), steps
    assert m.read(r"C:\APPS\ZOV\readme.txt") == NEW_FILES["readme.txt"]


@pytest.mark.parametrize("frame_class", ["-frame", "-frame25"])
def test_client_running_is_refused(new_machine, frame_class):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    m.start(ZOV + r"\zov.exe", frame_class)
    assert wait_for(lambda: ("zov", "frame shown") in [(c[0], c[1]) for c in peer_calls(m)], 60)
    code, steps, _ = run_update(m, exe, steps=[
        box("Please exit ZOV before running the Setup program.", IDOK)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert not m.exists(ZOV + r"\readme.txt")
    assert not m.exists(ZOV + r"\update.log")


def test_second_instance_brings_the_first_to_the_front(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    first = m.start(exe)
    waiting = User(m, [dialog(WELCOME, None, keep=True)])
    assert waiting.check(120)
    second = m.start(exe)
    assert second.wait(60) == 0
    # No message of its own: the first one's Welcome is still the only window.
    steps = User(m, [
        Step(ids=[65535], absent=True, timeout=3),
        dialog(WELCOME, EXIT), dialog(CONFIRM_EXIT, EXIT)]).check(120)
    assert len(steps) == 3
    assert first.wait(60) == 0


def test_windows_nt_is_refused(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    m.reg_add(r"HKCU\Software\Wine", "Version", "winxp")
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    code, steps, _ = run_update(m, exe, steps=[
        box("will only run under", IDOK), Step(ids=[WELCOME], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert not m.exists(ZOV + r"\readme.txt")
    # A refusal is not an error: no error box, no log on the fixed drive.
    assert not m.exists(r"C:\update.log")


def test_browser_below_the_required_build_is_refused(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    m.reg_add(BROWSER_KEY, "Build", "1000")
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(required_msie_build=1300), NEW_FILES)
    code, steps, _ = run_update(m, exe, steps=[
        box("You must first install Microsoft Internet Explorer 3.0", IDOK),
        Step(ids=[WELCOME], absent=True, timeout=5)])
    assert all(s["ok"] for s in steps), steps
    assert not m.exists(ZOV + r"\readme.txt")


# The error box answered, and the run ended from outside while the box
# waits (Windows shutting down, the user ending the task): the log is on
# the disk before the box asks anything.
@pytest.mark.parametrize("killed", [False, True], ids=["answered", "killed-at-the-box"])
def test_damaged_package_reports_code_5(new_machine, killed):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(), NEW_FILES)
    image = m.read(exe)
    # Cut the package inside its header: after the magic and a few fields.
    start = image.rfind(b"RS" + len(b"").to_bytes(2, "little"))
    assert start > 0
    m.write(exe, image[:start + 40])
    error = box("An error (#5) has occurred, and Setup is unable to continue.",
                None if killed else IDOK)
    if killed:
        user = User(m, [error])
        m.start(exe)
        steps = user.wait(120)
        m.wineserver("-k")
    else:
        code, steps, _ = run_update(m, exe, steps=[error])
        assert code == 0
    assert all(s["ok"] for s in steps), steps
    log = log_lines(m, r"C:\update.log")
    assert "Fatal error #5" in log
    assert not m.exists(ZOV + r"\readme.txt")


# Where the temporary copy goes: C:\RECYCLED\ when that directory exists,
# else the temporary directory; a copy that cannot be written leaves the
# run going on in place, with code 11 reported at the end.
RELAUNCH = [
    ("recycled", True, False),
    ("copy-cannot-be-written", True, True),
]


@pytest.mark.parametrize("row", RELAUNCH, ids=[r[0] for r in RELAUNCH])
def test_relaunch_from_a_temporary_copy(new_machine, row):
    _, recycled, blocked = row
    m = new_machine(display=True)
    lay_out_client(m)
    if recycled:
        m.mkdir(r"C:\RECYCLED")
    if blocked:
        # A directory where the copy would go: the file cannot be created.
        m.mkdir(r"C:\RECYCLED\setupthp.exe")
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(relaunch_from_temp=1), NEW_FILES)
    steps = [dialog(WELCOME, UPDATE)]
    if blocked:
        steps.append(box("An error (#11) has occurred", IDOK))
    else:
        steps.append(Step(ids=[OK], text="ZOV has been updated!", press=OK))
    code, results, _ = run_update(m, exe, steps=steps)
    assert all(s["ok"] for s in results), results
    assert m.read(ZOV + r"\readme.txt") == NEW_FILES["readme.txt"]
    if blocked:
        # Installed in place, but the code suppresses the closing dialog.
        assert "Fatal error #11" in log_lines(m, r"C:\update.log")
    else:
        copy = m.read(r"C:\RECYCLED\setupthp.exe")
        assert copy == m.read(exe)[:len(copy)] and len(copy) < len(m.read(exe))
        assert wait_for(lambda: m.exists(ZOV + r"\update.log"), 60)
        assert "Opt: Install file = C:\\DOWNLOAD\\UPDATE.EXE" in log_lines(m)


def test_relaunch_line_too_long_runs_in_place(new_machine):
    """Options that would make the copy's command line pass 512 bytes: no
    copy is made and the update runs from where it was started."""
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(relaunch_from_temp=1), NEW_FILES)
    code, results, _ = run_update(m, exe, " ".join(["-M"] * 200), steps=[
        dialog(WELCOME, UPDATE), Step(ids=[OK], text="ZOV has been updated!", press=OK)])
    assert code == 0
    assert all(s["ok"] for s in results), results
    assert m.read(ZOV + r"\readme.txt") == NEW_FILES["readme.txt"]
    log = log_lines(m)
    assert "Relaunch line too long" in log and "Opt: Skip modem" in log
    assert not list(m.host_path(r"C:\users").rglob("setupthp.exe"))


def test_update_then_cancel_on_a_full_drive(new_machine):
    m = new_machine(display=True, drives={"d": Drive.tmpfs("2m")})
    lay_out_client(m, directory=r"D:\ZOV")
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE", package(),
                       {"big.dat": bytes(range(256)) * 8192})
    code, results, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE),
        box("There is not enough disk space to update ZOV.", IDCANCEL),
        # Leaving here is not an error, and no closing dialog follows.
        Step(ids=[OK], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in results), results
    assert "At least" in texts(results[1])
    assert not m.exists(r"D:\ZOV\big.dat")
    assert not m.exists(r"C:\update.log")
