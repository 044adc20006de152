"""Sets of disks: a later disk continues the install into the directory the
previous one passes with -P (and a pending restart with -R); a full drive,
a failed merge and the last disk's closing dialogs."""
from machine import Drive
from runkit import (IDCANCEL, IDOK, OK, UPDATE, WELCOME, ZOV, Step, box, build_update, dialog,
                    lay_out_client, log_lines, main_database, peer_calls, run_update, wait_for)

PARTLY = "Although the setup has not completely finished, ZOV has been installed!"


def test_full_drive_and_cancel(new_machine):
    m = new_machine(display=True, drives={"d": Drive.tmpfs("2m")})
    lay_out_client(m, directory=r"D:\ZOV")
    big = bytes(range(256)) * 8192          # 2 MB: more than the drive holds
    exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"}, {"big.dat": big})
    code, steps, _ = run_update(m, exe, r"-P D:\ZOV", steps=[
        box("There is not enough disk space to update ZOV.", IDCANCEL),
        # The earlier disk installed the client: a partial success, no error.
        Step(ids=[OK], text=PARTLY, press=OK),
        Step(ids=[65535], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert not m.exists(r"D:\ZOV\big.dat")
    assert not m.exists(r"C:\update.log")


def test_merge_failure_removes_the_installed_files(new_machine):
    """A continuation into a directory whose main database is missing: the
    files go in, the merge fails (code 22) and they are taken out again."""
    m = new_machine(display=True)
    m.install("zov.exe", ZOV + r"\zov.exe")
    m.install("dunzip32.dll", ZOV + r"\dunzip32.dll")
    exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV", "client_dir_deletes": ["*.old"]},
                       {"readme.txt": b"new", r"ccl\a.ccl": b"ccl"})
    m.write(ZOV + r"\keep.old", b"listed for deletion, but the update failed")
    code, steps, _ = run_update(m, exe, r"-P " + ZOV, steps=[
        box("An error (#22) has occurred", IDOK)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert not m.exists(ZOV + r"\readme.txt")
    assert not m.exists(ZOV + r"\ccl\a.ccl")
    assert m.exists(ZOV + r"\keep.old")
    assert m.exists(ZOV + r"\zov.exe")
    log = log_lines(m, r"C:\update.log")
    assert "Cleaning up" in log and "Fatal error #22" in log


def test_two_disk_set_hands_over_with_restart_and_directory(new_machine):
    """Disk 1 asks for the next disk, which is started with -R -P; disk 2
    installs into the same directory without asking, shows the last disk's
    closing dialog and the restart question."""
    m = new_machine(display=True)
    lay_out_client(m)
    # Disk 1's hxinst32.dll asks for a restart (all exports, non-zero).
    m.install("hxinst_all.dll", ZOV + r"\hxinst32.dll")
    m.write(ZOV + r"\hxinst32.ini", "[hxinst]\r\ncheck_reboot_flag=1\r\n")
    build_update(m, r"C:\CD\DISK2.EXE", {"frame_title": "ZOV disk 2", "later_disk_tag": "2",
                                         "launch_client": 1}, {"two.txt": b"disk 2"})
    disk1 = build_update(m, r"C:\CD\UPDATE.EXE",
                         {"frame_title": "ZOV disk 1", "next_disk_program": "DISK2.EXE",
                          "next_disk_label": "Disk 2", "launch_client": 1},
                         {"one.txt": b"disk 1"})
    code, steps, _ = run_update(m, disk1, steps=[
        dialog(WELCOME, UPDATE),
        Step(ids=[412, 403, 513], text="Please insert Disk 2 of the install", press=412),
        # Disk 2: no search, no Welcome; the last disk's closing dialog.
        Step(ids=[OK], text="ZOV has been installed!", press=OK, timeout=120),
        Step(ids=[OK], text="Setup needs to restart Windows in order for certain changes",
             press=406),
    ], timeout=300)
    assert all(s["ok"] for s in steps), steps
    assert wait_for(lambda: m.exists(ZOV + r"\two.txt"), 60)
    assert m.read(ZOV + r"\one.txt") == b"disk 1"
    assert wait_for(lambda: any(c[0] == "zov" for c in peer_calls(m)), 60)
    log = log_lines(m)
    assert log, "disk 2 leaves its log in the client directory"
    assert not any(line.startswith("Fatal error") for line in log)


def test_stop_install_at_a_required_next_disk(new_machine):
    m = new_machine(display=True)
    lay_out_client(m)
    exe = build_update(m, r"C:\CD\UPDATE.EXE",
                       {"frame_title": "ZOV", "required_next_disk_program": r"C:\CD\DISK2.EXE",
                        "next_disk_label": "Disk 2", "launch_client": 1},
                       {"one.txt": b"disk 1"})
    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE),
        Step(ids=[412, 403, 513], press=403),
        Step(ids=[OK], text="You've asked to stop the setup process.", press=OK),
        Step(ids=[OK], absent=True, timeout=5)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert m.read(ZOV + r"\one.txt") == b"disk 1"
    # No closing dialog, and the client is not started.
    assert not any(c[0] == "zov" for c in peer_calls(m))


def test_cancel_during_a_continuation_removes_what_was_installed(new_machine):
    m = new_machine(display=True)
    lay_out_client(m, files={"readme.txt": b"old"})
    # Enough small members that the installation is still running when the
    # user's Cancel lands: a member takes a millisecond or two.
    files = {rf"ccl\s{i:04d}.ccl": bytes(range(256)) * 40 + b"%d" % i for i in range(1500)}
    exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"}, files)
    code, steps, _ = run_update(m, exe, r"-P " + ZOV, steps=[
        Step(ids=[406, 502, 503], press=406, keep=True),
        box("Are you sure you want to cancel the install?", 6),
        Step(ids=[OK], text=PARTLY, press=OK)])
    assert code == 0
    assert all(s["ok"] for s in steps), steps
    assert not any(m.exists(rf"{ZOV}\{name}") for name in files)
    assert m.read(ZOV + r"\readme.txt") == b"old"
    log = log_lines(m)
    assert "User stopped install" in log and "Cleaning up" in log
