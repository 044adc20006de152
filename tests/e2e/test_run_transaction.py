"""Nothing lost: an update that fails, is cancelled or is killed before its
commit point leaves the client exactly as it was (every file's bytes, the
main database's bytes); killed after it, exactly as the finished update
leaves it. Each scenario ends in one comparison of the whole state."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import time

import pytest

from machine import WIN32, Drive, Machine
from runkit import (IDCANCEL, IDOK, OK, RUNONCE_KEY, UPDATE, USER_STOPPED, WELCOME, ZOV,
                    Step, User, box, build_update, dialog, lay_out_client, log_lines,
                    merge_database, peer_calls, run_update, settle, wait_for)
from test_install import _flip_member_crc, _leave_free, member_table

NOT_STATE = {"update.log", "restsys.bat", "update.exe"}   # the run itself, its traces
JOURNAL = r"C:\windows\ZOVUNDO.JNL"
NO_SPACE = "Setup needs more disk space"
MERGE_FULL = "There is not enough disk space to continue!"
SURE = "Are you sure you want to cancel the install?"
PARTLY = "Although the setup has not completely finished, ZOV has been installed!"
BUSY = "currently in use"
SYSTEM_DLL = r"C:\windows\system32\ZOVSYS.DLL"
BATCH = ZOV + r"\restsys.bat"


def client_state(m, directory: str = ZOV, extra: tuple = ()) -> dict:
    """Every file under the client's directory (and the named others) with
    its bytes, the run's log and batch file left out."""
    root = m.host_path(directory)
    state = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.lower() in NOT_STATE:
                continue
            path = os.path.join(dirpath, name)
            state[os.path.relpath(path, root).lower()] = open(path, "rb").read()
    for path in extra:
        state[path] = m.read(path) if m.exists(path) else None
    return state


def assert_nothing_left(m, directory: str = ZOV) -> None:
    assert not m.exists(JOURNAL)
    assert m.reg_query(RUNONCE_KEY, "ZOVUndo") is None
    for dirpath, dirs, _ in os.walk(m.host_path(directory)):
        assert "zovstage.tmp" not in [d.lower() for d in dirs], dirpath


def old_files(n: int = 3) -> dict:
    return {f"f{i}.dat": b"old %d " % i * 500 for i in range(n)}


def new_files(n: int = 3) -> dict:
    return {f"f{i}.dat": os.urandom(20000) + b"new %d" % i for i in range(n)}


IN_PLACE = {"frame_title": "ZOV", "in_place_update": 1}
# Checked members take their places in groups of this many (one journal
# flush each); a member that fails keeps the rest of its group out.
GROUP = 32


def pads(n: int) -> dict:
    """Small new files that fill a group, so that what comes before a
    failing member is in place when it fails."""
    return {rf"pad\p{i:02d}.txt": b"pad %d" % i for i in range(n)}


def _damage(m, exe: str, index: int) -> None:
    host = m.host_path(exe)
    data = bytearray(host.read_bytes())
    _flip_member_crc(data, member_table(host)[index])
    host.write_bytes(bytes(data))


# A damaged member replacing an existing file, first, in the middle and last
# in the table, once in each mode.
@pytest.mark.parametrize("where, mode", [(0, "in place"), (1, "continuation"), (2, "interactive")])
def test_damaged_member_leaves_the_old_client(new_machine, where, mode):
    m = new_machine(display=True)
    lay_out_client(m, files={**old_files(), "other.txt": b"kept"})
    files = {"added.txt": b"a file the update adds", **pads(GROUP - 1), **new_files()}
    if mode == "in place":
        exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE",
                           {**IN_PLACE, "carry_over_files": [["other.txt", "other.bak"]]}, files)
        args, steps = "", []
    else:
        exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"}, files)
        args = "-P " + ZOV if mode == "continuation" else ""
        steps = [dialog(WELCOME, UPDATE)] if mode == "interactive" else []
    _damage(m, exe, GROUP + where)      # past the first group: f0, f1 or f2
    before = client_state(m)

    code, results, _ = run_update(m, exe, args, steps=steps + [box("(#1007)", IDOK)])
    assert all(r["ok"] for r in results), results
    assert client_state(m) == before
    assert_nothing_left(m)
    assert not m.exists(BATCH)          # the in-place run's own, taken out again
    log = log_lines(m, r"C:\update.log")
    assert "Cleaning up" in log and rf"Removed {ZOV}\added.txt" in log


@pytest.mark.parametrize("stage, code", [("copy", 9), ("expand", 1050)])
def test_full_disk_answered_cancel_leaves_the_old_client(new_machine, stage, code):
    m = new_machine(drives={"d": Drive.tmpfs("4m")}, display=True)
    client = r"D:\ZOV"
    lay_out_client(m, directory=client, files={"small.txt": b"old small", "BIG.BIN": b"old" * 1000})
    exe = build_update(m, client + r"\DOWNLOAD\UPDATE.EXE", IN_PLACE,
                       {"small.txt": b"new small", "BIG.BIN": os.urandom(900 * 1024)})
    before = client_state(m, client)
    # Room for the small file and the archive of the big one, not for both
    # the archive and its expansion; or not even for the archive.
    _leave_free(m, "D", 1300 * 1024 if stage == "expand" else 300 * 1024)
    code_, results, _ = run_update(m, exe, steps=[box(NO_SPACE, IDCANCEL),
                                                  box(f"(#{code})", IDOK)])
    assert all(r["ok"] for r in results), results
    assert client_state(m, client) == before
    assert_nothing_left(m, client)


def test_cancel_in_the_progress_dialog_leaves_the_old_client(new_machine):
    """A later disk of a set (the dialog with Cancel): Cancel, Yes; the
    files the run had replaced by then are back."""
    m = new_machine(display=True)
    files = {rf"ccl\s{i:04d}.ccl": bytes(range(256)) * 40 + b"%d" % i for i in range(1500)}
    lay_out_client(m, files={name: b"old" for name in list(files)[:40]})
    exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"}, files)
    before = client_state(m)
    code, results, _ = run_update(m, exe, "-P " + ZOV, steps=[
        Step(ids=[406, 502, 503], press=406, keep=True),
        box(SURE, 6),
        Step(ids=[OK], text=PARTLY, press=OK)])
    assert all(r["ok"] for r in results), results
    assert client_state(m) == before
    assert_nothing_left(m)


def test_merge_that_cannot_write_the_database_leaves_the_old_client(new_machine):
    """The files are in, the merge appends to the main database until the
    drive is full and the user answers Cancel: the database gets its old
    bytes back through its journal, the files theirs through the run's,
    and VERSION.INF (-V) is not stamped."""
    m = new_machine(drives={"d": Drive.tmpfs("4m")}, display=True)
    client = r"D:\ZOV"
    lay_out_client(m, directory=client, files=old_files())
    merge = merge_database({0x20000000 + i: b"R" * 60 for i in range(9000)})
    exe = build_update(m, client + r"\DOWNLOAD\UPDATE.EXE", {**IN_PLACE, "client_version": "9.9"},
                       {**new_files(), r"IDB\MERGE.DB": merge})
    before = client_state(m, client)
    # Room for the merge database, not for its records once more.
    _leave_free(m, "D", len(merge) + 200 * 1024)
    code, results, _ = run_update(m, exe, "-V", steps=[box(MERGE_FULL, IDCANCEL)])
    assert all(r["ok"] for r in results), results
    assert client_state(m, client) == before
    assert_nothing_left(m, client)
    log = log_lines(m, client + r"\update.log")
    assert "Cleaning up" in log and rf"Restored {client}\f0.dat" in log


# A newer system file that a running program keeps loaded. Interactive:
# the user is asked to close the program and answers Cancel. In place: its
# replacement is left to restsys.bat, then a later member is damaged, and a
# batch file an earlier update left waiting for the restart is there. Either
# way nothing is replaced now or later: no batch file of this run is kept
# or registered, the waiting one stays as it was, and no restart is asked.
@pytest.mark.parametrize("mode", ["interactive", "in place"])
def test_system_file_in_use_then_no_commit_leaves_nothing_for_the_restart(new_machine, mode):
    m = new_machine(display=True)
    lay_out_client(m, files=old_files())
    m.write(SYSTEM_DLL, (WIN32 / "sysfile_v1.dll").read_bytes())
    m.install("holddll.exe", r"C:\HOLD\holddll.exe")
    m.start(r"C:\HOLD\holddll.exe", SYSTEM_DLL)
    assert wait_for(lambda: ("holddll", "loaded") in [c[:2] for c in peer_calls(m)], 60)
    files = {**new_files(), r"SYSTEM\ZOVSYS.DLL": (WIN32 / "sysfile_v2.dll").read_bytes(),
             **pads(GROUP - 4), "added.txt": b"after the system file"}
    if mode == "interactive":
        exe = build_update(m, r"C:\CD\UPDATE.EXE", {"frame_title": "ZOV"}, files)
        steps = [dialog(WELCOME, UPDATE), box(BUSY, IDCANCEL), dialog(USER_STOPPED, OK)]
    else:
        exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE", IN_PLACE, files)
        _damage(m, exe, GROUP)          # added.txt, past the system file's group
        steps = [box("(#1007)", IDOK)]
        m.write(BATCH, b"@echo off\r\n\r\ncopy C:\\ZOV\\EARLIER.DLL C:\\windows\\system32\\EARLIER.DLL > nul\r\n\r\n")
        m.reg_add(RUNONCE_KEY, "ZOVRestSys", r"C:\windows\COMMAND.COM /c C:\ZOV\restsys.bat")
    before = client_state(m, extra=(SYSTEM_DLL, BATCH))
    registered = m.reg_query(RUNONCE_KEY, "ZOVRestSys")

    code, results, _ = run_update(m, exe, steps=steps)
    assert all(r["ok"] for r in results), results
    assert client_state(m, extra=(SYSTEM_DLL, BATCH)) == before
    assert m.reg_query(RUNONCE_KEY, "ZOVRestSys") == registered
    assert_nothing_left(m)
    if mode == "in place":
        assert "In use; prompt" in log_lines(m, r"C:\update.log")


# ---- the journal on the disk first ---------------------------------------------------

_CALL = re.compile(r'^(\d+) +(?:<\.\.\. )?(\w+)(?:\(| resumed>)(.*)$')
_PATHS = re.compile(r'"([^"]*)"')


def _unannounced_changes(trace: str, prefix: str, watched: tuple) -> list[str]:
    """Changes (renames, deletes, creates) to the watched files that the
    system was asked for while a line of the run journal was written but
    not yet flushed, from an `strace -f` of the run and its Wine server."""
    journal_pid = journal_fd = None
    unflushed, flushing, found = False, False, []
    for line in trace.splitlines():
        m = _CALL.match(line)
        if not m:
            continue
        pid, call, rest = m.groups()
        if call == "write" and '"Z ZOVRUN 1' in rest:
            journal_pid, journal_fd, unflushed = pid, rest.split(",")[0], False
            continue
        if journal_pid is None:
            continue
        # A call another process's interrupts in the trace ends on a line of
        # its own ("<... fsync resumed>"): a flush is done when it returns.
        resumed = "resumed>" in line
        ours = pid == journal_pid and not resumed and re.match(journal_fd + r"\b", rest)
        if call == "write" and ours:
            unflushed = True
        elif call == "fsync" and ours:
            flushing = "<unfinished" in rest
            unflushed = unflushed and flushing
        elif call == "fsync" and pid == journal_pid and resumed and flushing:
            unflushed = flushing = False
        elif call == "close" and ours:
            journal_pid = None                  # committed or rolled back
        elif call in ("rename", "renameat", "renameat2", "unlink", "unlinkat") or \
                (call == "openat" and "O_CREAT" in rest):
            for path in _PATHS.findall(rest):
                path = path.lower().replace("/dosdevices/c:/", "/drive_c/")
                if path.startswith(prefix) and path[len(prefix):].startswith(watched) \
                        and "/zovstage.tmp" not in path and unflushed:
                    found.append(line)
    return found


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace on the host")
def test_no_change_to_a_file_before_its_journal_line_is_on_the_disk(new_machine):
    """A power loss cannot be staged here; what it would find can be: the
    run and its Wine server traced, no rename, delete or create of a file
    of the client or the system directory is asked for while a journal
    line is written but not flushed. The library written out, a carry-over
    rename over an existing file, replaced and new members in several
    groups, a system file, restsys.bat and the database line all pass."""
    m = new_machine(display=True)
    lay_out_client(m, files={**{f"f{i:02d}.dat": b"old %d" % i for i in range(40)},
                             "other.txt": b"carried", "other.bak": b"in the way"})
    files = {"DUNZIP32.DLL": (WIN32 / "dunzip32.dll").read_bytes(),
             **{f"f{i:02d}.dat": b"new %d " % i * 300 for i in range(70)},
             r"SYSTEM\ZOVSYS.DLL": (WIN32 / "sysfile_v2.dll").read_bytes(),
             r"IDB\MERGE.DB": merge_database({0x20000000 + i: b"M" * 20 for i in range(50)})}
    exe = build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE",
                       {**IN_PLACE, "carry_over_files": [["other.txt", "other.bak"]]}, files)
    m.wineserver("-k")                      # the traced run starts the server
    settle(m)
    trace = m.home / "trace.txt"
    run = subprocess.Popen(["strace", "-f", "-qq", "-s", "400", "-o", str(trace), "-e",
                            "trace=write,fsync,close,openat,rename,renameat,renameat2,unlink,unlinkat",
                            "wine", str(m.host_path(exe))], env=m.env(), cwd=m.home,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The user's helper runs under Wine too: started once the traced run
    # has started the server, so that the server is traced.
    assert wait_for(lambda: m.exists(JOURNAL), 120)
    user = User(m, [Step(ids=[OK], press=OK, timeout=180)])
    run.wait(300)
    assert all(r["ok"] for r in user.wait(60))
    m.wineserver("-w")
    assert "Update committed" in log_lines(m)
    prefix = str(m.prefix).lower() + "/drive_c/"
    text = trace.read_text(errors="replace")
    # The trace sees the changes at all: the members' renames into place.
    assert re.search(r'zovstage\.tmp/f69\.dat", "[^"]*/zov/f69\.dat"', text, re.I)
    assert _unannounced_changes(text, prefix, ("zov/", "windows/system")) == []


# ---- killed ---------------------------------------------------------------------------

def _kill_package(m):
    """A client and an in-place update long enough to be caught in its
    loop and in its merge."""
    old = {rf"ccl\s{i:04d}.ccl": b"old %d" % i for i in range(300)}
    lay_out_client(m, files={**old, "other.txt": b"carried"})
    files = {rf"ccl\s{i:04d}.ccl": bytes(range(256)) * 20 + b"%d" % i for i in range(600)}
    files[r"IDB\MERGE.DB"] = merge_database({0x20000000 + i: b"M%d" % i * 8 for i in range(30000)})
    return build_update(m, ZOV + r"\DOWNLOAD\UPDATE.EXE",
                        {**IN_PLACE, "carry_over_files": [["other.txt", "other.bak"]]}, files)


def _journal_lines(m) -> list[str]:
    try:
        return m.read(JOURNAL).decode("latin-1").split("\r\n")
    except OSError:
        return []


def _announced(m) -> None:
    """Every change found on the disk when Windows went down has its line
    in the journal there: each new or replaced file of the client, each
    old file renamed aside, the carry-over rename."""
    if not m.exists(JOURNAL):
        return                                  # not begun, or committed
    lines = [line.split(" ", 1) for line in _journal_lines(m) if line[1:2] == " "]
    asides = {text.split("|")[0].lower() for kind, text in lines if kind == "M"}
    placed = {text.split("|")[-1].lower() for kind, text in lines if kind in "CM"}
    renames = {text.lower() for kind, text in lines if kind == "R"}
    ccl = m.host_path(ZOV + r"\ccl")
    for name in os.listdir(ccl):
        path = (ZOV + "\\ccl\\" + name).lower()
        if not (ccl / name).is_file():
            continue
        if name.upper().endswith(".OLD"):
            assert path in asides, f"{name} aside without its line"
        elif (ccl / name).read_bytes() != b"old %d" % int(name[1:5]):
            assert path in placed, f"{name} changed without its line"
    if m.exists(ZOV + r"\other.bak"):
        assert (ZOV + r"\other.txt|" + ZOV + r"\other.bak").lower() in renames


# When to pull the plug: while members are being replaced, while the merge
# writes the main database, just after the commit point.
INSTANTS = {
    "loop": lambda m, seen: sum(line.startswith("M ") for line in _journal_lines(m)) >= 150,
    "merge": lambda m, seen: m.exists(ZOV + r"\IDB\MAIN~IDX"),
    "committed": lambda m, seen: seen and not m.exists(JOURNAL),
}


def _restart(m, down=None):
    """Windows ends every program at once (`down` looks at the machine
    then), then starts again (RunOnce)."""
    subprocess.run(["wineserver", "-k"], env=m.env(), timeout=60)
    settle(m)
    if down:
        down(m)
    m.wine("wineboot", "-r").wait(180)
    settle(m)


def _kill_at(m, exe, when, timeout=120, poll=0.02, down=None):
    run = m.start(exe)
    seen, end = False, time.time() + timeout
    while time.time() < end and not when(m, seen):
        seen = seen or m.exists(JOURNAL)
        time.sleep(poll)
    _restart(m, down)
    return run


FINISHED = {}


@pytest.fixture(scope="module")
def finished_state():
    """The client as the uninterrupted update leaves it (and how long the
    update took up to its commit point)."""
    with Machine(display=True) as m:
        exe = _kill_package(m)
        user = User(m, [Step(ids=[OK], press=OK)])
        began = time.time()
        run = m.start(exe)
        seen = False
        while time.time() - began < 240 and not (seen and not m.exists(JOURNAL)):
            seen = seen or m.exists(JOURNAL)
            time.sleep(0.02)
        FINISHED["seconds"] = time.time() - began
        run.wait(240)
        assert all(r["ok"] for r in user.wait(60))
        settle(m)
        state = client_state(m)
        assert_nothing_left(m)
        return state


@pytest.mark.parametrize("instant", list(INSTANTS))
def test_killed_update_is_undone_or_finished_at_the_next_start(new_machine, finished_state,
                                                                instant):
    m = new_machine(display=True)
    exe = _kill_package(m)
    before = client_state(m)
    _kill_at(m, exe, INSTANTS[instant], down=_announced)
    after = client_state(m)
    if instant == "committed":
        assert after == finished_state
    else:
        assert after == before, f"killed in the {instant}: not the old state"
        assert any(line.startswith("Rolling back an interrupted update") for line in log_lines(m))
    assert_nothing_left(m)
    if instant == "loop":
        # Once more, to its end.
        code, results, _ = run_update(m, exe, steps=[Step(ids=[OK], press=OK)])
        assert all(r["ok"] for r in results), results
        settle(m)
        assert client_state(m) == finished_state


def test_killed_during_its_rollback_is_undone_at_the_next_start(new_machine):
    """The last member is damaged, the run rolls back (the newest change
    first: the files it created go, then the old ones come back), and
    Windows goes down in the middle of that. The next start finishes the
    rollback from the journal."""
    m = new_machine(display=True)
    exe = _kill_package(m)
    _damage(m, exe, 599)
    before = client_state(m)
    ccl = m.host_path(ZOV + r"\ccl")
    most = [0]

    def rolling_back(m, seen):
        n = len(os.listdir(ccl)) if seen else 0
        most[0] = max(most[0], n)
        # 300 old files, their asides, 300 new ones; the last group waits.
        return most[0] >= 900 - 2 * GROUP and n <= most[0] - 5

    def cut_short(m):
        assert m.exists(JOURNAL), "the rollback had ended before the kill"
        assert client_state(m) != before

    _kill_at(m, exe, rolling_back, poll=0.002, down=cut_short)
    assert client_state(m) == before
    assert any(line.startswith("Rolling back an interrupted update") for line in log_lines(m))
    assert_nothing_left(m)


# `make kill-sweep`: instants by the clock, from the start to a little past
# the commit point.
SWEEP = int(os.environ.get("ZOV_KILL_SWEEP", "0"))


@pytest.mark.parametrize("k", range(1, SWEEP + 1))
def test_killed_at_instants_over_the_run_leaves_old_or_finished(new_machine, finished_state, k):
    m = new_machine(display=True)
    exe = _kill_package(m)
    before = client_state(m)
    began = time.time()
    at = FINISHED["seconds"] * 1.1 * k / SWEEP
    _kill_at(m, exe, lambda m, seen: time.time() - began >= at, down=_announced)
    after = client_state(m)
    assert after in (before, finished_state), f"killed at {at:.2f} s"
    assert_nothing_left(m)
