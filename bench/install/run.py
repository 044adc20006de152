"""Installation benchmark: UPDATE.EXE installing a package of 1,000 files,
200 MB unpacked, of mixed compressibility (a third random bytes, a third
text, a third half-compressible), against Info-ZIP `unzip` extracting the
same content from one archive on the host, in the same run.

Measured:
  - program: an in-place update (started from the client's download
    directory, no questions) from its start to its closing dialog, less the
    same run with a one-file package (start-up, frame, closing: not the
    installation). The raw times are printed too.
  - unzip: `unzip -q -o ARCHIVE -d DIR`, native, onto the same file system.
  - peak memory: the highest resident size (VmHWM) of the program's process,
    for the one-file package and for the full one: the program copies each
    member through one 32 KB buffer and the library inflates through fixed
    buffers, so the two should be about the same.
RUNS rounds, each one unzip, one one-file run and one full run in a row,
so that a ratio compares times taken at one speed of the machine; the
round with the best ratio is summed up at the end.

With --replace the client already holds every file of the package (a
few bytes each), so each member replaces one: the run keeps the old file
aside until the update commits and deletes it then, where a plain
installation only adds files.

    /usr/bin/python3 bench/install/run.py [--replace] [FILES [MEGABYTES]]
"""
from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import benchlib  # noqa: E402

benchlib.place()
REPLACE = "--replace" in sys.argv
if REPLACE:
    sys.argv.remove("--replace")
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from machine import BUILD, WIN32, Machine  # noqa: E402
from runkit import OK, Step, User, lay_out_client, package_manifest, zovpack  # noqa: E402

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
MEGABYTES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
RUNS = 3
WORK = BUILD / "bench" / f"install-{FILES}-{MEGABYTES}"
ZOV = r"C:\ZOV"
RESTARTED = "ZOV will now be restarted"


def make_content(root: Path) -> list[tuple[str, Path]]:
    """FILES files summing to MEGABYTES MB in 20 directories (seeded)."""
    done = root / ".complete"
    rng = random.Random(1995)
    total = MEGABYTES * 1024 * 1024
    weights = [rng.uniform(0.2, 1.8) for _ in range(FILES)]
    scale = total / sum(weights)
    sizes = [int(w * scale) for w in weights]
    sizes[-1] += total - sum(sizes)
    words = [b"catalogue", b"record", b"member", b"update", b"client", b"index", b"mail",
             b"ZOV", b"value", b"entry", b"\r\n", b"0123", b"window", b"setup"]
    text = b" ".join(rng.choice(words) for _ in range(400_000))
    noise = rng.randbytes(4 * 1024 * 1024)
    files = []
    for i, size in enumerate(sizes):
        rel = f"d{i % 20:02d}\\file{i:04d}.dat"
        files.append((rel, root / rel.replace("\\", "/")))
    if done.exists():
        return files
    shutil.rmtree(root, ignore_errors=True)
    for i, ((rel, path), size) in enumerate(zip(files, sizes)):
        path.parent.mkdir(parents=True, exist_ok=True)
        kind = i % 3
        if kind == 0:
            data = rng.randbytes(size)
        elif kind == 1:
            start = rng.randrange(len(text) // 2)
            data = (text[start:] * (size // (len(text) - start) + 1))[:size]
        else:
            # Random bytes with long runs: compresses to about half.
            parts, left = [], size
            while left > 0:
                n = min(left, rng.randrange(64, 4096))
                if rng.random() < 0.5:
                    start = rng.randrange(len(noise) - n)
                    parts.append(noise[start:start + n])
                else:
                    parts.append(bytes([rng.randrange(256)]) * n)
                left -= n
            data = b"".join(parts)
        path.write_bytes(data)
    done.write_text("ok")
    return files


def unzip_once(archive: Path) -> float:
    out = WORK / "unzipped"
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    t0 = time.perf_counter()
    subprocess.run(["unzip", "-q", "-o", str(archive), "-d", str(out)], check=True)
    t = time.perf_counter() - t0
    shutil.rmtree(out, ignore_errors=True)
    return t


def build_package(out: Path, members: dict) -> None:
    with tempfile.TemporaryDirectory(dir=WORK) as tmp:
        settings = {"frame_title": "ZOV", "in_place_update": 1, "launch_client": 1}
        # Point the manifest at the content instead of copying 200 MB.
        manifest = package_manifest(Path(tmp), settings, {})
        lines = manifest.read_text(encoding="latin-1").splitlines()
        for name, source in members.items():
            # zovpack runs under Wine, where the host's root is drive Z:.
            lines.append(f"{name} = Z:" + str(Path(source).resolve()).replace("/", "\\"))
        manifest.write_text("\n".join(lines) + "\n", encoding="latin-1")
        r = zovpack("build", manifest, "-o", out, "--stub", WIN32 / "UPDATE.EXE")
        if r.returncode != 0:
            raise SystemExit(f"zovpack build failed: {r.stdout}{r.stderr}")


def peak_of(pattern: str, proc, interval: float = 0.05) -> int:
    """Highest VmHWM (kB) of the host processes whose command line holds
    `pattern`, while `proc` runs."""
    peak = 0
    while proc.running():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmd = Path(f"/proc/{pid}/cmdline").read_bytes()
                if pattern.encode() not in cmd:
                    continue
                for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
        time.sleep(interval)
    return peak


def run_program(exe_host: Path, label: str) -> tuple[float, int, float]:
    """One in-place update in a fresh machine: seconds, peak kB, and the
    seconds between the first and the last installed file's change times
    (the loop itself, free of the start-up's and closing's variance)."""
    with Machine(display=True) as m:
        lay_out_client(m)
        if REPLACE:
            for i in range(FILES):
                m.write(ZOV + "\\" + f"d{i % 20:02d}\\file{i:04d}.dat", b"old %d\r\n" % i)
        target = ZOV + r"\DOWNLOAD\UPDATE.EXE"
        host = m.host_path(target)
        host.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(exe_host, host)
        m.wine("wineboot").wait(120)
        # Earlier runs' written data goes to the disk now, not during this run.
        os.sync()
        user = User(m, [Step(ids=[OK], text=RESTARTED, press=OK, timeout=600)])
        t0 = time.perf_counter()
        proc = m.start(target)
        peak = peak_of("UPDATE.EXE", proc)
        elapsed = time.perf_counter() - t0
        user.check()
        proc.wait(60)
        loop = 0.0
        if label == "full":
            first = m.host_path(ZOV + r"\d00\file0000.dat").stat()
            last = m.host_path(ZOV + "\\" + f"d{(FILES - 1) % 20:02d}\\file{FILES - 1:04d}.dat").stat()
            # The last member must be there, whole.
            assert last.st_size > 0
            loop = (last.st_ctime_ns - first.st_ctime_ns) / 1e9
        return elapsed, peak, loop


def main() -> None:
    WORK.mkdir(parents=True, exist_ok=True)
    content = WORK / "content"
    print(f"content: {FILES} files, {MEGABYTES} MB" + (", each replacing a file" if REPLACE else ""),
          flush=True)
    files = make_content(content)

    # The native baseline: one archive of the same content.
    archive = WORK / "content.zip"
    if not archive.exists():
        subprocess.run(["zip", "-q", "-r", "-X", str(archive), "."], cwd=content, check=True)

    full = WORK / "UPDATE-full.EXE"
    empty = WORK / "UPDATE-one.EXE"
    # The packages carry the program and the library of the build: made
    # again whenever either is newer than they are.
    built = max((WIN32 / n).stat().st_mtime for n in ("UPDATE.EXE", "dunzip32.dll"))
    for package in (full, empty):
        if package.exists() and package.stat().st_mtime < built:
            package.unlink()
    if not full.exists():
        members = {"DUNZIP32.DLL": WIN32 / "dunzip32.dll"}
        members.update({rel: path for rel, path in files})
        build_package(full, members)
    if not empty.exists():
        one = WORK / "one.txt"
        one.write_bytes(b"one file\r\n")
        build_package(empty, {"DUNZIP32.DLL": WIN32 / "dunzip32.dll", "one.txt": one})

    # Rounds of unzip, the one-file run and the full run, one after the
    # other: this machine's speed drifts over minutes, and a ratio taken
    # within a round sees one speed.
    rounds = []
    for _ in range(RUNS):
        t_unzip = unzip_once(archive)
        t_empty, peak_empty, _ = run_program(empty, "one")
        t_full, peak_full, t_loop = run_program(full, "full")
        rounds.append((t_unzip, t_empty, t_full, t_loop, peak_empty, peak_full))
    print(f"package: {full.stat().st_size / 1e6:.1f} MB packed, archive {archive.stat().st_size / 1e6:.1f} MB")
    print("round   unzip s   whole s  one-file s  install s  ratio   loop s  ratio")
    for i, (t_unzip, t_empty, t_full, t_loop, _, _) in enumerate(rounds, 1):
        t_install = max(t_full - t_empty, 0.001)
        print(f"{i:5d} {t_unzip:9.2f} {t_full:9.2f} {t_empty:11.2f} {t_install:10.2f} {t_install / t_unzip:6.2f} "
              f"{t_loop:8.2f} {t_loop / t_unzip:6.2f}")
    best = min(rounds, key=lambda r: r[3] / r[0])
    print(f"best round: loop {best[3]:.2f} s against unzip {best[0]:.2f} s, ratio {best[3] / best[0]:.2f}"
          f" (installation = whole run less the one-file run: ratio {(best[2] - best[1]) / best[0]:.2f})")
    print("install = whole run less the one-file run (start-up, frame, closing);"
          " loop = first to last installed file's change time")
    print(f"peak memory, one file:    {max(r[4] for r in rounds) / 1024:7.1f} MB")
    print(f"peak memory, full:        {max(r[5] for r in rounds) / 1024:7.1f} MB")

if __name__ == "__main__":
    main()
