"""Merge benchmark: a merge database of n records into a main database of
n records, for n = 10,000, 100,000 and 1,000,000, with `zovdb merge` (the
update's own record copying, under Wine). Measured in the same run: the
merge's wall time, the time of `cp` copying the same bytes (both files),
their ratio, and the merge's peak memory: the max RSS of the Wine process
and, from one more run that is not timed, the peak of its private memory
(RssAnon, sampled every few milliseconds). The merge runs with the undo
journal on, as the update does: the journal's bytes are written and
flushed to the disk, and so is the main database before the journal goes.

The merge's wall time includes starting a Windows program under Wine. That
start is measured on its own in the same run (zovdb started with nothing
to do, which prints its usage and ends) and shown beside it: "net" is the
merge time less that start, and the net ratio compares it with cp. Both
ratios are printed; neither hides the other.

The files are made here, byte by byte, independently of the program:
main holds GIDs 0..n-1 (spread over the 32-bit space); the merge database
holds n records of which a quarter rewrite a GID with the same length (in
place), a quarter with another length (appended, old copy marked deleted)
and half are new GIDs. Data lengths are 8..120 bytes, seeded.

    /usr/bin/python3 bench/clientdb/run.py [N ...]
"""
from __future__ import annotations

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import benchlib  # noqa: E402

benchlib.place()
BUILD = Path(os.environ.get("ZOV_BUILD", ROOT / "build")).resolve()
ZOVDB = ROOT / "tools" / "bin" / "zovdb"
PREFIX = Path(os.environ.get("ZOVDB_PREFIX", BUILD / "prefixes" / "tools")).resolve()
# What a Wine program prints when it started just as the Wine server was
# ending (the server ends a few seconds after its last program): the run
# never began, and is made again.
SERVER_RACE = "wine client error"
SIZES = [10_000, 100_000, 1_000_000]


def gid_of(i: int) -> int:
    return (i * 2654435761 + 0x01000000) & 0xFFFFFFFF


def database(records) -> bytes:
    out = bytearray(b"ZOVDB-25\0" + struct.pack("<IIII", 0x01000401, 0, 5, 1))
    for gid, data in records:
        out += struct.pack("<4sIIHIII", b"R2D2", gid, len(data), ord("b") | 0x2000, 0, 0, len(out))
        out += data
    return bytes(out)


def make_files(n: int, where: Path) -> tuple[Path, Path]:
    rnd = random.Random(n)
    blob = rnd.randbytes(200)
    lengths = [rnd.randint(8, 120) for _ in range(n)]
    main = [(gid_of(i), blob[: lengths[i]]) for i in range(n)]
    merge = []
    for j in range(n):
        kind = j % 4
        if kind == 0:    # same GID, same length: rewritten in place
            i = rnd.randrange(n)
            merge.append((gid_of(i), blob[50 : 50 + lengths[i]]))
        elif kind == 1:  # same GID, another length: appended, old copy deleted
            i = rnd.randrange(n)
            other = lengths[i] % 100 + 9
            merge.append((gid_of(i), blob[: other if other != lengths[i] else 7]))
        else:            # a new GID
            merge.append((gid_of(n + j), blob[: rnd.randint(8, 120)]))
    main_path, merge_path = where / "MAIN.IDX", where / "MERGE.DB"
    main_path.write_bytes(database(main))
    merge_path.write_bytes(database(merge))
    return main_path, merge_path


def wine_server(*args: str) -> None:
    subprocess.run(["wineserver", *args], env=dict(os.environ, WINEPREFIX=str(PREFIX)),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(cmd: list[str], env=None, expect: int = 0) -> tuple[float, float, int, str]:
    """Wall time, CPU time (user + system), peak RSS in KB (from
    /usr/bin/time) and output of one run; a run that met the Wine server's
    end is made again."""
    for _ in range(3):
        result = timed_once(cmd, env)
        if SERVER_RACE not in result[4]:
            break
    wall, cpu, rss, code, text = result
    if code != expect:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{text}")
    return wall, cpu, rss, text


def timed_once(cmd: list[str], env=None) -> tuple[float, float, int, int, str]:
    stats = tempfile.NamedTemporaryFile(delete=False)
    stats.close()
    # Output goes to a file, and the process is waited for: Wine's helpers
    # (wineserver, the desktop process) inherit a pipe and would hold it
    # open for a while after the program has ended.
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", stats.name] + cmd,
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        code = p.wait()
        elapsed = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode(errors="replace")
    fields = Path(stats.name).read_text().split()
    os.unlink(stats.name)
    user, system, rss = (float(fields[-3]), float(fields[-2]), int(fields[-1])) if len(fields) >= 3 else (0, 0, 0)
    return elapsed, user + system, rss, code, text


def private_peak(cmd: list[str], env=None) -> int:
    """Peak private resident memory in KB of the zovdb process during one
    run, sampled from /proc while it runs (0 when it cannot be read)."""
    peak = 0
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, env=env)
    while p.poll() is None:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                status = Path(f"/proc/{pid}/status").read_text()
            except OSError:
                continue
            if not status.startswith("Name:\tzovdb"):
                continue
            for line in status.splitlines():
                if line.startswith("RssAnon:"):
                    peak = max(peak, int(line.split()[1]))
        time.sleep(0.003)
    return peak


def best_of(runs: int, prepare, cmd: list[str], env=None, expect: int = 0) -> tuple[float, float, int]:
    """The fastest of `runs` runs (wall time under Wine varies with its
    helper processes; the CPU time does not): wall, CPU, peak RSS."""
    best = None
    for _ in range(runs):
        prepare()
        os.sync()
        wall, cpu, rss, _ = timed(cmd, env, expect)
        if best is None or wall < best[0]:
            best = (wall, cpu, rss)
    return best


def main() -> int:
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    if not (BUILD / "win32" / "zovdb.exe").exists():
        print(f"bench/clientdb: {BUILD}/win32/zovdb.exe is not built", file=sys.stderr)
        return 1
    env = dict(os.environ, ZOV_BUILD=str(BUILD))
    # A server left running in the machine by something else (a test, a
    # zovdb run from a shell) was not started on this processor: every
    # Wine call would cross processors, as benchlib describes (starts took
    # 0.11-0.14 s instead of 0.035, the merge half as long again). The
    # benchmark starts its own.
    wine_server("-k")
    # A warm Wine: the first start of a machine costs seconds, later ones
    # a fraction of one.
    subprocess.run([str(ZOVDB)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The server stays up for the whole benchmark: no run can start while it
    # ends (the runs that meet it anyway are made again, see timed).
    wine_server("-p")
    try:
        return measure(sizes, env)
    finally:
        wine_server("-k")


def measure(sizes: list[int], env: dict) -> int:
    print("client database merge: n records into n records, zovdb merge vs cp of the same bytes")
    print("(best of 3 runs each; CPU = user + system time of that merge run; start = a zovdb run")
    print(" with nothing to do, measured before each n; net = merge - start; peak = max RSS;")
    print(" private = peak private memory of one more run)")
    print(f"{'n':>9} {'MB':>7} {'merge s':>9} {'start s':>8} {'net s':>7} {'cp s':>7} {'ratio':>7} "
          f"{'net ratio':>9} {'CPU s':>7} {'peak MB':>8} {'private':>8} {'us/rec':>7}")
    rows = []
    with tempfile.TemporaryDirectory(prefix="zovdb-bench-", dir=BUILD) as tmp:
        tmp = Path(tmp)
        for n in sizes:
            src = tmp / f"n{n}"
            src.mkdir()
            main_path, merge_path = make_files(n, src)
            total = main_path.stat().st_size + merge_path.stat().st_size
            copy_dir = tmp / "copy"
            work = tmp / "work"

            def fresh_copy_dir():
                shutil.rmtree(copy_dir, ignore_errors=True)
                copy_dir.mkdir()

            def fresh_main():
                shutil.rmtree(work, ignore_errors=True)
                work.mkdir()
                shutil.copy(main_path, work / "MAIN.IDX")
                # Wine's server ends a few seconds after its last program;
                # have it running before the measured run.
                subprocess.run([str(ZOVDB)], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

            # Starting a Windows program under Wine, the server running.
            start_time, _, _ = best_of(3, fresh_copy_dir, [str(ZOVDB)], env, expect=2)
            # The baseline: copying both files' bytes natively.
            cp_time, _, _ = best_of(3, fresh_copy_dir, ["cp", str(main_path), str(merge_path), str(copy_dir)])
            merge_cmd = [str(ZOVDB), "merge", str(work / "MAIN.IDX"), str(merge_path)]
            merge_time, cpu, rss = best_of(3, fresh_main, merge_cmd, env)
            fresh_main()
            private = private_peak(merge_cmd, env)
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(copy_dir, ignore_errors=True)
            shutil.rmtree(src)
            net = max(merge_time - start_time, 0.0)
            ratio = merge_time / cp_time if cp_time else float("inf")
            net_ratio = net / cp_time if cp_time else float("inf")
            rows.append((n, total, merge_time, cp_time, ratio, rss))
            print(f"{n:>9} {total / 1e6:>7.1f} {merge_time:>9.3f} {start_time:>8.3f} {net:>7.3f} "
                  f"{cp_time:>7.3f} {ratio:>7.1f} {net_ratio:>9.1f} {cpu:>7.2f} {rss / 1024:>8.1f} "
                  f"{private / 1024:>8.1f} "
                  f"{merge_time / n * 1e6:>7.2f}", flush=True)
    if len(rows) > 1:
        (n0, _, t0, *_), (n1, _, t1, *_) = rows[0], rows[-1]
        print(f"growth: n x{n1 / n0:.0f} -> merge time x{t1 / t0:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
