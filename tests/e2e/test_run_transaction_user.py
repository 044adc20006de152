"""The update as one unit, run by an ordinary user: Wine then refuses to
write or delete a read-only file, as Windows does (as root it writes and
deletes anyway). A main database the user made read-only stops the merge,
and the update is undone; a file the rollback cannot put back keeps the
run's journal and its recovery until a later start can finish the job."""
from __future__ import annotations

import os

import pytest

from machine import Drive
from runkit import (CANCEL, IDCANCEL, IDOK, IDYES, OK, RUNONCE_KEY, ZOV, Step, User, box,
                    build_update, lay_out_client, log_lines, merge_database, peer_calls,
                    run_update, settle, wait_for)
from test_install import RESTARTED, _leave_free
from test_run_transaction import (IN_PLACE, JOURNAL, NO_SPACE, SURE, assert_nothing_left,
                                  client_state, new_files, old_files)

UNDO_PROGRAM = r"C:\windows\ZOVUNDO.EXE"
UNDO_FAILED = "(#36)"


def attrib(m, flag: str, path: str) -> None:
    """What the user types to set or clear a file's read-only attribute."""
    assert m.wine("attrib", flag, path).wait(60) == 0


def read_only(m, path: str) -> bool:
    """Wine keeps the attribute as the file's write permissions."""
    return not m.host_path(path).stat().st_mode & 0o222


def restart(m) -> None:
    """Windows ends every program at once, then starts again (RunOnce)."""
    m.wineserver("-k")
    settle(m)
    m.wine("wineboot", "-r").wait(180)
    settle(m)


def recovery_kept(m) -> bool:
    return (m.exists(JOURNAL) and m.exists(UNDO_PROGRAM)
            and m.reg_query(RUNONCE_KEY, "ZOVUndo") is not None)


def test_read_only_main_database_stops_the_merge_and_the_update_is_undone(new_machine):
    m = new_machine(user=True, display=True)
    lay_out_client(m, files={**old_files(), "other.txt": b"carried"})
    exe = build_update(m, r"C:\ZOV\DOWNLOAD\UPDATE.EXE",
                       {**IN_PLACE, "carry_over_files": [["other.txt", "other.bak"]]},
                       {**new_files(), "added.txt": b"new",
                        r"IDB\MERGE.DB": merge_database({0x20000000 + i: b"R" * 40
                                                          for i in range(50)})})
    attrib(m, "+r", r"C:\ZOV\IDB\MAIN.IDX")
    assert read_only(m, r"C:\ZOV\IDB\MAIN.IDX")
    before = client_state(m)

    code, results, _ = run_update(m, exe, steps=[box("(#22)", IDOK)])
    assert all(r["ok"] for r in results), results
    settle(m)
    assert client_state(m) == before
    assert read_only(m, r"C:\ZOV\IDB\MAIN.IDX")
    assert_nothing_left(m)
    assert not m.exists(r"C:\ZOV\IDB\MAIN~IDX")
    log = log_lines(m, r"C:\update.log")
    assert "Cleaning up" in log and r"Restored C:\ZOV\f0.dat" in log
    assert "Fatal error #22" in log


def _holds(m, path: str, data: bytes) -> bool:
    try:
        return m.read(path) == data
    except OSError:   # between its move aside and the new file's move in
        return False


# The update in place: the drive fills, and Cancel at the prompt offers the
# fallback program; the client would be started again after it. A later
# disk of a set (-P): Cancel in its progress dialog, and "partly
# installed" would end it. Either stamps VERSION.INF and starts a setup
# program once it has committed.
@pytest.mark.parametrize("mode", ["in place", "continuation"])
def test_undo_that_fails_keeps_its_journal_until_a_later_start_finishes_it(new_machine, mode):
    """While the run waits for the user (the drive is full; or Are you
    sure?), the user makes the first member's new file read-only, then
    answers Cancel (Yes): the old file cannot be put back over it. The
    failure is reported (not the disk error: the client is neither old nor
    new), and nothing says otherwise or acts on that client: no fallback
    offer, no "partly installed", no post-update action, no relaunch. The
    journal, the recovery program and its RunOnce entry stay. A start of
    UPDATE.EXE and a restart of Windows with the file still read-only
    change nothing; once the user clears the attribute, the next restart
    brings back exactly the old client."""
    settings = {"frame_title": "ZOV", "fallback_program": "fallback.exe", "write_version_inf": 1,
                "setup_apps": [["SETUPAPP.EXE", "/s"]]}
    # Checked members take their places in groups of 32: forty small ones
    # first, so that the first group is in place when the run stops.
    files = {"small.txt": b"new small", **{f"s{i:02d}.txt": b"%d" % i for i in range(39)}}
    if mode == "in place":
        m = new_machine(user=True, drives={"d": Drive.tmpfs("4m")}, display=True)
        client = r"D:\ZOV"
        settings["in_place_update"] = 1
        exe, args = client + r"\DOWNLOAD\UPDATE.EXE", ""
        files["BIG.BIN"] = os.urandom(900 * 1024)
        wait, answer = [box(NO_SPACE, None)], [box(NO_SPACE, IDCANCEL)]
    else:
        m = new_machine(user=True, display=True)
        client = ZOV
        exe, args = r"C:\CD\UPDATE.EXE", "-P " + client
        files.update({rf"ccl\s{i:04d}.ccl": bytes(range(256)) * 40 for i in range(1500)})
        wait = [Step(ids=[CANCEL, 502, 503], press=CANCEL), box(SURE, None)]
        answer = [box(SURE, IDYES)]
    lay_out_client(m, directory=client, files={"small.txt": b"old small", "BIG.BIN": b"old" * 1000})
    m.install("setupapp.exe", client + r"\SETUPAPP.EXE")
    build_update(m, exe, settings, files)
    before = client_state(m, client)
    if mode == "in place":
        _leave_free(m, "D", 300 * 1024)

    # The run waits for the user; the first members are in place.
    run = m.start(exe, args)
    if mode == "continuation":
        assert wait_for(lambda: _holds(m, client + r"\small.txt", b"new small"), 120)
    assert all(r["ok"] for r in User(m, wait).wait(120))
    assert m.read(client + r"\small.txt") == b"new small"
    attrib(m, "+r", client + r"\small.txt")
    # Nothing else comes up: a fallback offer or "partly installed" would
    # wait for the user, and the run would not end.
    answered = User(m, answer + [box(UNDO_FAILED, IDOK)])
    run.wait(120)
    assert all(r["ok"] for r in answered.wait(60))
    settle(m)
    # Read before anything else starts Wine: a Wine server that starts
    # anew is a Windows start, which runs the recovery (and its log).
    log = log_lines(m, r"C:\update.log")
    assert rf"Couldn't restore {client}\small.txt" in log and "Fatal error #36" in log
    assert "Update committed" not in log
    # Nor is the half-restored client started again, nor anything of the
    # package's.
    assert peer_calls(m) == []
    assert not m.exists(client + r"\VERSION.INF")
    assert m.read(client + r"\small.txt") == b"new small"
    assert recovery_kept(m)
    journal = m.read(JOURNAL)

    # Started again, the file still in the way: the same report, and no
    # new update over the old journal.
    code, results, _ = run_update(m, exe, args, steps=[box(UNDO_FAILED, IDOK)])
    assert all(r["ok"] for r in results), results
    settle(m)
    log = log_lines(m, r"C:\update.log")
    assert log[0] == "Rolling back an interrupted update" and "Fatal error #36" in log
    assert "Installing files" not in log
    assert recovery_kept(m) and m.read(JOURNAL) == journal
    assert not m.exists(client + r"\ZOVSTAGE.TMP")

    # Windows restarts: the recovery runs, fails, and is there again.
    restart(m)
    assert recovery_kept(m) and m.read(JOURNAL) == journal
    assert m.read(client + r"\small.txt") == b"new small"

    attrib(m, "-r", client + r"\small.txt")
    restart(m)
    assert client_state(m, client) == before
    assert_nothing_left(m, client)
    log = log_lines(m, client + r"\update.log")
    assert "Rolling back an interrupted update" in log
    assert rf"Restored {client}\small.txt" in log


def test_read_only_old_file_is_replaced_and_nothing_of_it_stays_after_the_commit(new_machine):
    """An old file the user made read-only is renamed aside like any other
    (a rename is allowed) and replaced; at the commit its aside copy keeps
    the attribute, which must be cleared before it can be deleted."""
    m = new_machine(user=True, display=True)
    lay_out_client(m, files=old_files())
    files = new_files()
    exe = build_update(m, r"C:\ZOV\DOWNLOAD\UPDATE.EXE", IN_PLACE, files)
    attrib(m, "+r", r"C:\ZOV\f1.dat")

    code, results, _ = run_update(m, exe, steps=[Step(ids=[OK], text=RESTARTED, press=OK)])
    assert all(r["ok"] for r in results), results
    settle(m)
    assert "Update committed" in log_lines(m)
    for name, data in files.items():
        assert m.read(r"C:\ZOV" + "\\" + name) == data
    assert not [n for n in os.listdir(m.host_path(r"C:\ZOV")) if n.upper().endswith(".OLD")]
    assert_nothing_left(m)
