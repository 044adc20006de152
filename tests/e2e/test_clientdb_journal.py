"""A merge is one unit: whatever ends it (the process killed at any
instant, a drive that fills up at any write, a source cut short under it),
the main database afterwards holds exactly its old bytes or exactly the
finished merge's, as the next zovdb command sees it. Databases are made
here, byte by byte, independently of the program."""
from __future__ import annotations

import os
import random
import struct
import time

import pytest

from machine import Drive
from test_clientdb import ZOVDB, database, live_records
from useract import BOX_CANCEL

MAIN = r"C:\WORK\MAIN.IDX"


def merge_pair(n: int, seed: int, size: int = 120) -> tuple[bytes, bytes]:
    """A main database of n records and a merge database of n: a quarter
    rewrite a GID with the same length (in place), a quarter with another
    length (appended, old copy marked), half are new GIDs."""
    rnd = random.Random(seed)
    lengths = [rnd.randint(8, size) for _ in range(n)]
    main = [(0x100 + i, bytes([i % 251]) * lengths[i], 0x2062) for i in range(n)]
    merge = []
    for j in range(n):
        i = rnd.randrange(n)
        if j % 4 == 0:
            merge.append((0x100 + i, b"S" * lengths[i], 0x2062))
        elif j % 4 == 1:
            merge.append((0x100 + i, b"L" * (lengths[i] % 50 + size + 1), 0x2062))
        else:
            merge.append((0x10000000 + j, b"N" * rnd.randint(8, size), 0x2062))
    return database(main), database(merge)


def journal_of(path: str) -> str:
    """The journal beside a database: its name with the last dot turned
    into '~' (MAIN.IDX -> MAIN~IDX)."""
    head, dot, tail = path.rpartition(".")
    return f"{head}~{tail}"


def fresh_main(m, old: bytes, path: str = MAIN) -> None:
    m.write(path, old)
    if m.exists(journal_of(path)):
        m.host_path(journal_of(path)).unlink()


# A main database whose last record was cut short by its writer: a header
# that claims 1000 bytes, and 10 of them. The merge's first append cuts
# them off (saved in the journal first).
CUT_SHORT = struct.pack("<4sIIHIII", b"R2D2", 0x0FFFFFFF, 1000, 0x2062, 0, 0, 0) + b"x" * 10


# How long after the journal appears a merge of `CUT_SHORT` is killed (ms):
# the journal begins with the first append, whose first step saves and
# cuts the remains; a fraction of the whole run would land before it or
# after it as the machine's load varies.
AFTER_JOURNAL_MS = (0, 1, 3, 6, 12, 25, 50)


@pytest.mark.parametrize("records, seed, size, instants, tail", [
    # Killed at instants over the whole run (twelfths of it).
    (150_000, 1, 120, range(1, 15), b""),
    # The database and its journal both take more than 16 MB of writes, so
    # that both are flushed to the disk while the merge still writes:
    # killed late, while the changes and their journal are written.
    (700_000, 4, 200, (8, 9, 10, 11), b""),
    # Killed around the cut of the last record's remains, timed from the
    # journal's appearance.
    (150_000, 5, 120, AFTER_JOURNAL_MS, CUT_SHORT),
], ids=["whole-run", "flushed-beside-writes", "record-cut-short"])
def test_merge_killed_at_instants_over_its_run_leaves_old_or_finished_bytes(
        machine, records, seed, size, instants, tail):
    m = machine
    m.install("zovdb.exe", ZOVDB)
    whole_records, merge = merge_pair(records, seed, size=size)
    old = whole_records + tail
    m.write(r"C:\MERGE.DB", merge)
    m.write(r"C:\EMPTY.DB", database([]))
    fresh_main(m, old)
    began = time.monotonic()
    assert m.run(ZOVDB, rf"merge {MAIN} C:\MERGE.DB").popen.returncode == 0
    whole = time.monotonic() - began
    finished = m.read(MAIN)
    assert not m.exists(journal_of(MAIN))
    # Finished, the result is every record of both, the merge's winning
    # (and nothing of a record cut short).
    assert live_records(finished) == {**live_records(whole_records), **live_records(merge)}

    outcomes = []
    for k in instants:
        fresh_main(m, old)
        p = m.start(ZOVDB, rf"merge {MAIN} C:\MERGE.DB")
        if tail:
            journal = m.host_path(journal_of(MAIN))
            while not journal.exists() and p.popen.poll() is None:
                time.sleep(0.0005)
            time.sleep(k / 1000)
        else:
            time.sleep(whole * k / 12)
        p.popen.kill()          # as Windows ending the process: no clean-up runs
        p.wait(30)
        hot = m.exists(journal_of(MAIN))
        # Any command that opens the database: a dump, or a merge of nothing.
        after = m.run(ZOVDB, f"dump {MAIN}" if k % 2 else rf"merge {MAIN} C:\EMPTY.DB")
        assert after.popen.returncode == 0, after.stderr
        if hot and k % 2:
            assert after.stdout.startswith("journal found"), after.stdout[:200]
        got = m.read(MAIN)
        assert got in (old, finished), f"instant {k}/12: neither the old nor the finished bytes"
        assert not m.exists(journal_of(MAIN))
        outcomes.append(("hot " if hot else "") + ("old" if got == old else "finished"))
    if records == 150_000:
        # The instants reach into the merge's changes (with a record cut
        # short: its cut): some kill left a journal that the next command
        # rolled back.
        assert "hot old" in outcomes, outcomes


@pytest.mark.parametrize("tail", [b"", CUT_SHORT], ids=["whole", "record-cut-short"])
def test_drive_filling_at_every_write_of_a_merge_reports_failure_and_keeps_old_bytes(
        new_machine, tail):
    """The free room left on the main database's drive decides which write
    of the merge is the first to fail (the journal's header, the remains of
    a record cut short saved before they are cut off, the appended records,
    the journal's saved bytes, ...): every amount from none to enough, a
    page (what tmpfs counts) at a time. A free-space question is answered
    with Cancel."""
    m = new_machine(drives={"e": Drive.tmpfs("1m")}, display=True)
    m.install("zovdb.exe", ZOVDB)
    old, merge = merge_pair(40, 2, size=200)
    old += tail
    m.write(r"C:\MERGE.DB", merge)
    main = r"E:\IDB\MAIN.IDX"
    drive = m.host_path("E:\\")
    # The finished result, made on C:.
    fresh_main(m, old)
    assert m.run(ZOVDB, rf"merge {MAIN} C:\MERGE.DB").popen.returncode == 0
    finished = m.read(MAIN)

    results = []
    for pages in range(0, 9):
        for name in os.listdir(drive):
            if name == "FILLER":
                os.unlink(drive / name)
        fresh_main(m, old, main)
        st = os.statvfs(drive)
        free = st.f_bavail * st.f_frsize
        m.write(r"E:\FILLER", b"\0" * max(free - pages * 4096, 0))
        user = m.user(timeout=20)
        user.expect(box=True, text="not enough disk space").press(BOX_CANCEL)
        user.start()
        p = m.start(ZOVDB, rf"merge {main} C:\MERGE.DB")
        code = p.wait(60)
        if user.program.running():
            user.program.popen.kill()
        got = m.read(main)
        assert not m.exists(journal_of(main)), f"{pages} pages free"
        if code == 0:
            assert got == finished, f"{pages} pages free: success with other bytes"
        else:
            assert "merge failed" in p.stdout or "merge cancelled" in p.stdout, p.stdout
            assert got == old, f"{pages} pages free: failure left other bytes"
        results.append(code)
    # Too little room fails, enough succeeds; never success with a failed write.
    assert results[0] == 1 and results[-1] == 0, results


def test_source_cut_short_under_the_merge_gives_an_error_not_a_crash(machine):
    """The host truncates the merge database while zovdb reads it: the
    program ends by itself with a result (no access fault), and the main
    database is whole: its old bytes, or a finished merge of what could be
    read."""
    m = machine
    m.install("zovdb.exe", ZOVDB)
    old, merge = merge_pair(150_000, 3)
    m.write(r"C:\EMPTY.DB", database([]))
    fresh_main(m, old)
    m.write(r"C:\MERGE.DB", merge)
    began = time.monotonic()
    assert m.run(ZOVDB, rf"merge {MAIN} C:\MERGE.DB").popen.returncode == 0
    whole = time.monotonic() - began
    old_live = live_records(old)
    for k in (3, 6, 9, 11):
        fresh_main(m, old)
        m.write(r"C:\MERGE.DB", merge)
        p = m.start(ZOVDB, rf"merge {MAIN} C:\MERGE.DB")
        time.sleep(whole * k / 12)
        os.truncate(m.host_path(r"C:\MERGE.DB"), 25 + 1000)
        code = p.wait(60)
        assert code in (0, 1), f"instant {k}/12: exit {code:#x}: {p.stderr[-400:]}"
        assert "page fault" not in p.stderr
        # The main database reads whole; every old record is there with its
        # old data or one the merge database gave it.
        assert m.run(ZOVDB, rf"merge {MAIN} C:\EMPTY.DB").popen.returncode == 0
        live = live_records(m.read(MAIN))
        for gid, data in old_live.items():
            assert live[gid] == data or live[gid][:1] in (b"S", b"L"), hex(gid)
