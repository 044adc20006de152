"""Client databases as the people who support the client handle them: a
merge into a main database on a drive that fills up, answered as a user
answers the disk-space question, and databases made and looked into with
zovdb. Database bytes are made and read here, independently of the
program."""
from __future__ import annotations

import json
import os
import struct
import subprocess

import pytest

from machine import BUILD, ROOT, Drive
from useract import BOX_CANCEL, BOX_RETRY

ZOVDB = r"C:\TOOLS\zovdb.exe"


def database(records) -> bytes:
    """A current-form database; records are (gid, data, flags)."""
    out = bytearray(b"ZOVDB-25\0" + struct.pack("<IIII", 0x01000401, 0, 5, 1))
    for gid, data, flags in records:
        out += struct.pack("<4sIIHIII", b"R2D2", gid, len(data), flags, 0, 0, len(out)) + data
    return bytes(out)


def live_records(data: bytes) -> dict[int, bytes]:
    """GID -> data of the last live copy; the file must end on a record
    boundary (nothing half-written)."""
    live, pos = {}, 25
    while pos + 26 <= len(data):
        sig, gid, length, flags, _, _, own = struct.unpack_from("<4sIIHIII", data, pos)
        assert sig == b"R2D2", f"damaged header at {pos}"
        assert own == pos
        assert pos + 26 + length <= len(data), f"record at {pos} cut short"
        if not flags & 0x0400:
            live[gid] = data[pos + 26: pos + 26 + length]
        pos += 26 + length
    assert pos == len(data), "bytes after the last record"
    return live


def test_full_drive_asks_retry_continues_cancel_leaves_the_old_bytes(new_machine):
    m = new_machine(drives={"e": Drive.tmpfs("2m")}, display=True)
    m.install("zovdb.exe", ZOVDB)
    # The main database on a drive that a filler file nearly fills.
    old = [(0x100 + i, bytes([i % 251]) * 200, 0x2062) for i in range(300)]
    m.write(r"E:\ZOV\IDB\MAIN.IDX", database(old))
    free_me = m.write(r"E:\FILLER.BIN", b"\0" * (1100 * 1024))
    # Rewrites of every old record with other lengths, and new records:
    # far more than the drive holds.
    # The merge visits the GID seen last first: the rewrites go in first.
    new = [(0x10000 + i, bytes([65 + i % 26]) * 1000, 0x2062) for i in range(2500)]
    new += [(gid, b"N" * 300, 0x2062) for gid, _, _ in old]
    m.write(r"C:\MERGE.DB", database(new))

    # The first question: the user frees space (outside the program) and
    # presses Retry; the second: Cancel.
    first = m.user().expect(box=True, text="not enough disk space", timeout=90)
    first.start()
    p = m.start(ZOVDB, r"merge E:\ZOV\IDB\MAIN.IDX C:\MERGE.DB")
    seen = first.finish()
    assert "drive E:" in seen[0].message
    free_me.unlink()
    second = m.user()
    second.expect(box=True, text="not enough disk space").press(BOX_RETRY)
    second.expect(box=True, text="not enough disk space", timeout=90).press(BOX_CANCEL)
    second.finish()
    assert p.wait(60) == 1
    assert "merge cancelled" in p.stdout
    # The merge is one unit: after Cancel the main database has exactly its
    # old bytes (records written before the Cancel are undone), and no
    # journal is left.
    assert m.read(r"E:\ZOV\IDB\MAIN.IDX") == database(old)
    assert not m.exists(r"E:\ZOV\IDB\MAIN~IDX")


def test_make_and_dump_both_forms(machine):
    machine.install("zovdb.exe", ZOVDB)
    machine.write(r"C:\DESC.TXT",
                  "form older\r\n"
                  "kind 0x01000401\r\n"
                  "record 0x14000006 b hex:00030200\r\n"
                  "record 7 a text:hello world flags:0x1000\r\n"
                  "record 8 b text:secret scrambled\r\n"
                  "record 7 b text:later\r\n"
                  "record 9 b empty deleted\r\n")
    assert machine.run(ZOVDB, r"make C:\OLD.IDX C:\DESC.TXT").popen.returncode == 0
    made = machine.read(r"C:\OLD.IDX")
    assert made[:6] == b"DC" + struct.pack("<I", 0x01000401)
    # The first record, laid out by hand: "RE", GID, u16 length, flags,
    # reserved A and B, own offset 10.
    assert made[10:36] == b"RE" + struct.pack("<IHHIII", 0x14000006, 4, 0x62, 0, 0, 10) + \
        bytes.fromhex("00030200")

    p = machine.run(ZOVDB, r"dump --json C:\OLD.IDX")
    assert p.popen.returncode == 0, p.stderr
    dump = json.loads(p.stdout)
    assert (dump["form"], dump["kind"], dump["index_count"]) == ("older", 0x01000401, 3)
    rows = [(r["gid"], r["type"], r["deleted"], r["scrambled"], r["kept"], bytes.fromhex(r["data"]))
            for r in dump["records"]]
    assert rows == [
        (0x14000006, "b", False, False, True, bytes.fromhex("00030200")),
        (7, "a", False, False, False, b"hello world"),
        (8, "b", False, True, True, b"secret"),
        (7, "b", False, False, True, b"later"),
        (9, "b", True, False, False, b""),
    ]


def test_merge_into_missing_main_changes_nothing(machine):
    machine.install("zovdb.exe", ZOVDB)
    merge = database([(5, b"five", 0x2062)])
    machine.write(r"C:\MERGE.DB", merge)
    p = machine.run(ZOVDB, r"merge C:\MAIN.IDX C:\MERGE.DB")
    assert p.popen.returncode == 1
    assert "cannot open" in p.stderr
    assert not machine.exists(r"C:\MAIN.IDX")
    assert machine.read(r"C:\MERGE.DB") == merge


def test_update_merges_package_passes_and_merge_database_in_order(new_machine):
    """An update carrying two databases for the package passes (read in
    place from the package) and IDB\\MERGE.DB: the passes' progress dialogs
    are not among the program's dialogs, which it says (the user presses
    OK), and every source's records reach the main database, the later
    source winning for a GID they share."""
    from runkit import (OK, UPDATE, WELCOME, ZOV, Step, box, build_update, database,
                        database_records, dialog, lay_out_client, log_lines, merge_database,
                        run_update)
    m = new_machine(display=True)
    lay_out_client(m)
    part_a = database({0x14000700: b"from pass A", 0x14000701: b"A wins?"}, kind=0x01000402)
    part_b = database({0x14000701: b"pass B wins", 0x01000702: b"client p"}, kind=0x01000402)
    files = {
        r"IDB\PARTA.DB": part_a,
        r"IDB\PARTB.DB": part_b,
        r"IDB\MERGE.DB": merge_database({0x14000703: b"from MERGE.DB", 0x14000704: b""}),
    }
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE",
                       {"frame_title": "ZOV", "client_version": "2.2",
                        "merge_list_a": [r"IDB\PARTA.DB"], "merge_list_b": [r"idb\partb.db"]},
                       files)
    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE),
        box("Failed to create dialog 224"), box("No such dialog open"),
        box("Failed to create dialog 225"), box("No such dialog open"),
        Step(ids=[OK], caption="Setup", text="ZOV has been updated!", press=OK),
    ])
    assert all(s["ok"] for s in steps), [c["text"] for s in steps for w in s.get("windows", [])
                                         for c in w["controls"]]
    records = database_records(m, ZOV + r"\IDB\MAIN.IDX")
    assert records[0x14000700] == b"from pass A"
    assert records[0x14000701] == b"pass B wins"
    assert records[0x01000702] == b"client p"
    assert records[0x14000703] == b"from MERGE.DB"
    assert 0x14000704 not in records          # no data: not copied
    assert records[0x140000D1] == b"\0\0\0\1"
    assert records[0x14000044] == b"2.2"
    assert not m.exists(ZOV + r"\IDB\MERGE.DB")
    log = log_lines(m)
    assert "Wrote GID 335546112 (size 11)" in log      # 0x14000700
    assert any(line.startswith("Old version: ") for line in log)


@pytest.mark.parametrize("cwd, command, build", [
    (ROOT, ["tools/bin/zovdb"], None),                          # as the README shows it
    (ROOT / "tools" / "bin", ["sh", "zovdb"], None),
    (ROOT, [str(ROOT / "tools" / "bin" / "zovdb")], "relative"),  # ZOV_BUILD given relative
], ids=["from-repository", "from-its-folder", "relative-build"])
def test_host_wrapper_runs_from_relative_paths(tmp_path, cwd, command, build):
    """Wine takes only an absolute machine path: the wrapper makes it one
    whatever way it was started."""
    env = {k: v for k, v in os.environ.items() if k not in ("ZOV_BUILD", "ZOVDB_PREFIX")}
    if build:
        env["ZOV_BUILD"] = os.path.relpath(BUILD, cwd)
    elif BUILD != ROOT / "build":
        pytest.skip("the wrapper's own build directory is not the one under test")
    path = tmp_path / "MAIN.IDX"
    path.write_bytes(database([(5, b"five", 0x2062)]))
    r = subprocess.run(command + ["dump", "--json", str(path)], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert [(x["gid"], bytes.fromhex(x["data"])) for x in json.loads(r.stdout)["records"]] == \
        [(5, b"five")]


def test_make_from_json_lays_out_the_current_form(machine):
    machine.install("zovdb.exe", ZOVDB)
    machine.write(r"C:\DESC.JSON", json.dumps({
        "form": "current", "kind": 0x01000402, "extra": "000000000500000001000000",
        "records": [{"gid": "0x002001E7", "type": "b", "size": 3, "flags": 0x2000},
                    {"gid": 9, "type": "t", "text": "line\r\nnext", "reserved": 7},
                    {"gid": 10, "hex": "", "deleted": True}]}))
    assert machine.run(ZOVDB, r"make C:\NEW.DB C:\DESC.JSON").popen.returncode == 0
    made = machine.read(r"C:\NEW.DB")
    expected = b"ZOVDB-25\0" + struct.pack("<IIII", 0x01000402, 0, 5, 1)
    expected += struct.pack("<4sIIHIII", b"R2D2", 0x002001E7, 3, 0x2062, 0, 0, 25) + b"lmn"
    expected += struct.pack("<4sIIHIII", b"R2D2", 9, 10, 0x74, 7, 0, 54) + b"line\r\nnext"
    expected += struct.pack("<4sIIHIII", b"R2D2", 10, 0, 0x462, 0, 0, 90)
    assert made == expected
