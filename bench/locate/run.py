"""Search benchmark: the installed-copy search over a disk of about 50,000
directories with a few candidate copies of the client, against native
`find` over the same directories in the same run.

The machine gets the tree as its drive D:; the search walks every fixed
disk, so C: (the Windows directory of the test machine) is walked too, and
`find` is given both. Measured, each the best of three warm runs:

  - search: the time FindInstalledCopy takes inside findcopy.exe (the
    program's own search code under Wine, dialog 202 on a virtual screen),
  - find:   `find C D -iname DIZO.EXE` on the host,
  - listing: a bare FindFirstFileA/FindNextFileA walk of the same disks
    under Wine (findcopy --enumerate), the floor under any search there,

and the ratios search / find and search / listing. The copies: two accepted ones with different
database times (the later must win), one of a build that is not accepted,
one whose check records do not match, and one below an accepted copy
(never examined). The run fails when the search picks the wrong copy.

    /usr/bin/python3 bench/locate/run.py [DIRECTORIES]
"""
from __future__ import annotations

import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import benchlib  # noqa: E402

benchlib.place()
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from machine import BUILD, Drive, Machine  # noqa: E402
# The same hand-made client databases the search scenarios lay out.
from test_locate import database  # noqa: E402

DIRECTORIES = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
TREE = BUILD / "bench" / f"locate-tree-{DIRECTORIES}"
RUNS = 3


def make_tree(root: Path, count: int) -> dict[str, Path]:
    """About `count` directories, three levels deep with uneven fan-out
    (seeded), a few files here and there, and the candidate copies."""
    done = root / ".complete"
    copies = {
        "older": "d017/s04/older",
        "newer": "d031/s11/x/newer",
        "rejected": "d005/s02/rejected",
        "stranger": "d022/s07/stranger",
        "nested": "d031/s11/x/newer/backup/nested",
    }
    if done.exists():
        return {k: root / v for k, v in copies.items()}
    rnd = random.Random(4711)
    made = 0
    top = 0
    while made < count:
        d = root / f"d{top:03d}"
        top += 1
        for s in range(rnd.randint(10, 30)):
            sd = d / f"s{s:02d}"
            for leaf in range(rnd.randint(20, 60)):
                (sd / f"leaf{leaf:03d}").mkdir(parents=True, exist_ok=True)
                made += 1
                if leaf % 17 == 0:
                    (sd / f"leaf{leaf:03d}" / "readme.txt").write_bytes(b"x" * 100)
            made += 1
        made += 1
    builds = {"older": (0x8A, 0xCA), "newer": (0x8A, 0xCB), "rejected": (0x8A, 0xC9),
              "stranger": (0x8A, 0xCA), "nested": (0x8A, 0xCC)}
    for name, rel in copies.items():
        path = root / rel
        (path / "IDB").mkdir(parents=True, exist_ok=True)
        (path / "DIZO.EXE").write_bytes(b"MZ")
        check = 47 if name == "stranger" else 46
        (path / "IDB" / "MAIN.IDX").write_bytes(database(builds[name], check_byte=check))
    stamps = {"older": 1_000_000_000, "newer": 1_000_000_100, "rejected": 1_000_000_200,
              "stranger": 1_000_000_300, "nested": 1_000_000_400}
    for name, t in stamps.items():
        os.utime(root / copies[name] / "IDB" / "MAIN.IDX", (t, t))
    done.write_text("")
    return {k: root / v for k, v in copies.items()}


def count_dirs(*paths: Path) -> int:
    return sum(1 for p in paths for _ in os.walk(p))


def time_find(*paths: Path) -> float:
    best = None
    for _ in range(RUNS + 1):   # the first run warms the cache
        t = time.perf_counter()
        subprocess.run(["find", *map(str, paths), "-iname", "DIZO.EXE"], stdout=subprocess.DEVNULL,
                       check=True)
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best


def findcopy_ms(m: Machine, *args) -> tuple[float, float, str]:
    """One run of findcopy: its in-process time, wall time and output."""
    t = time.perf_counter()
    p = m.wine(m.tool("findcopy.exe"), *args)
    p.wait(1800)
    t = time.perf_counter() - t
    return float(re.search(r"^MS ([\d.]+)", p.stdout, re.M).group(1)), t, p.stdout


def main() -> int:
    copies = make_tree(TREE, DIRECTORIES)
    with Machine(drives={"d": Drive.host(TREE)}, display=True) as m:
        drive_c = (m.prefix / "drive_c").resolve()
        # Search and listing alternate, so that a change in the machine's
        # load during the run touches both; the first round warms the
        # cache and Wine. Each keeps its best round.
        search_ms = listing_ms = wall = None
        out = ""
        for _ in range(RUNS + 1):
            ms, t, o = findcopy_ms(m)
            if search_ms is None or ms < search_ms:
                search_ms, wall, out = ms, t, o
            ms, _, _ = findcopy_ms(m, "--enumerate")
            listing_ms = ms if listing_ms is None else min(listing_ms, ms)
        result = re.search(r"^RESULT (\d) (.*)$", out, re.M)
        dirs_c = count_dirs(drive_c)
        dirs = dirs_c + count_dirs(TREE)
        find_s = time_find(drive_c, TREE)

    expected = "D:\\" + str(copies["newer"].relative_to(TREE)).replace("/", "\\")
    found = result.group(2).strip() if result else ""
    search_s = search_ms / 1000
    listing_s = listing_ms / 1000
    print(f"directories walked: {dirs} (C: {dirs_c}, D: {dirs - dirs_c})")
    print(f"search (in process):  {search_s:8.3f} s   ({search_s / dirs * 1e6:.1f} us per directory)")
    print(f"search (whole findcopy process): {wall:8.3f} s")
    print(f"find:                 {find_s:8.3f} s   ({find_s / dirs * 1e6:.1f} us per directory)")
    print(f"listing under Wine:   {listing_s:8.3f} s   ({listing_s / dirs * 1e6:.1f} us per directory)")
    print(f"ratio search / find:  {search_s / find_s:8.2f}   (goal: at most 3)")
    print(f"ratio search / listing: {search_s / listing_s:6.2f}")
    print(f"found: {found}")
    if found.lower() != expected.lower():
        print(f"WRONG COPY: expected {expected}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
