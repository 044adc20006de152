"""The demo behind `make demo`: one interactive update, start to finish.

It makes a sample client and a sample update for it (nothing is
downloaded), lays the client out in a fresh Windows 95 machine, starts
UPDATE.EXE from the client's download directory and lets it run. On the
user's display (DISPLAY set) the user presses the buttons; without one the
machine gets its own headless display and useract presses what a person
would: Update in the Welcome dialog, OK at the end. Afterwards it prints
what the update found, installed, merged and registered, where update.log
was put, and two screenshots: the frame with the Welcome dialog and the
frame with the progress gauge.

    make demo                 # builds, prepares the machine template, runs this
    make demo DEPTH=8         # headless display of 8 bits per pixel: the frame in palette mode
    BUILD=dir make demo       # with another build directory
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from machine import BUILD, Machine  # noqa: E402
import runkit  # noqa: E402
from useract import use_desktop  # noqa: E402
from runkit import (CLIENT_KEY, OK, UPDATE, WELCOME, Step, User, build_update,  # noqa: E402
                    database_records, dialog, lay_out_client, log_lines, main_database,
                    merge_database, peer_calls, wait_for)

CLIENT = r"C:\Program Files\ZOV"
OUT = BUILD / "demo"
PROGRESS = 200              # the progress dialog of an update
GAUGE = 502


def sample_update() -> tuple[dict, dict]:
    """Settings and members of the sample update: new client files, a set
    of scripts big enough for the gauge to be seen, new database records."""
    rng = random.Random(1997)
    files = {
        "readme.txt": b"ZOV 2.1\r\n\r\nWhat is new: faster sessions, new scripts.\r\n",
        "zov.hlp": bytes(rng.getrandbits(8) for _ in range(40000)),
    }
    for i in range(200):
        # Half random, half text: members that take a moment to expand.
        body = bytes(rng.getrandbits(8) for _ in range(24000)) + (b"script line %d\r\n" % i) * 1500
        files[rf"ccl\script{i:03d}.ccl"] = body
    records = {0x14000500 + i: f"ZOV 2.1 record {i}".encode() for i in range(25)}
    files[r"IDB\MERGE.DB"] = merge_database(records)
    settings = {
        "frame_title": "ZOV 2.1 Update",
        "welcome_text": "Welcome to the ZOV 2.1 update.\r\n\r\n"
                        "Press Update to bring your copy of ZOV up to date.",
        "not_found_text": "ZOV 2.0 for Windows 95",
        "client_version": "2.1",
        "new_db_version": 0xCB8A,
        "launch_client": 1,
        "write_version_inf": 1,
        "dest_subdirs": ["ccl"],
        "client_dir_deletes": [r"tod\*.tmp"],
        "progman_group": "ZOV",
        "progman_item_title": "ZOV 2.1",
        "progman_item_program": "zov.exe",
    }
    return settings, files


def answer(m: Machine, step: Step, by_hand: bool, patience: float = 60) -> None:
    """Waits for the window of `step`. Headless, useract presses its button
    at once; on the user's display the user has `patience` seconds to press
    it before useract does."""
    press = step.press
    if by_hand:
        step.press = None
        User(m, [step]).wait(step.timeout + 30)
        end = time.time() + patience
        while time.time() < end:
            probe = Step(ids=step.ids, text=step.text, timeout=1)
            seen = User(m, [probe]).wait(30)
            if not seen or not seen[0].get("ok"):
                return                      # the user pressed it
            time.sleep(1)
        say("  (no click within a minute: pressing it for you)")
    step.press = press
    User(m, [step]).wait(step.timeout + 30)


def say(text: str = "") -> None:
    print(text, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description="One interactive update, start to finish.")
    parser.add_argument("--depth", type=int, default=24, choices=(8, 16, 24),
                        help="bits per pixel of the headless display (8: a palette screen)")
    depth = parser.parse_args().depth
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("*"):
        if old.is_file():
            old.unlink()
    user_display = os.environ.get("DISPLAY")
    say("ZOV update demo")
    say(f"  build:   {BUILD}")
    say("  display: " + (f"yours ({user_display}): press the buttons yourself"
                         if user_display else
                         f"headless, {depth} bits per pixel; useract presses the buttons"))

    with Machine(display=not user_display, depth=depth) as m:
        if user_display:
            m.display = user_display
        else:
            # Headless: one virtual desktop the size of the screen, so the
            # frame is maximised over the whole screen as on Windows.
            use_desktop(m)
        say("\nThe machine: a fresh Windows 95 prefix")
        client = lay_out_client(m, CLIENT, files={
            "readme.txt": b"ZOV 2.0\r\n", r"tod\old1.tmp": b"x", r"tod\old2.tmp": b"y"})
        say(f"  client:  {client.directory} (build 0x{client.build:04X}), "
            f"registered under {CLIENT_KEY} AppPath")
        before = database_records(m, CLIENT + r"\IDB\MAIN.IDX")

        # A Program Manager for the item the update adds.
        m.install("pmserver.exe", r"C:\PM\pmserver.exe")
        m.start(r"C:\PM\pmserver.exe", r"C:\PM\record.txt life=600")
        wait_for(lambda: m.exists(r"C:\PM\record.txt"), 30)

        settings, files = sample_update()
        exe = build_update(m, CLIENT + r"\DOWNLOAD\UPDATE.EXE", settings, files)
        say(f"  update:  {exe} with {len(files)} files")

        say("\nRunning UPDATE.EXE ...")
        welcome_png, progress_png = OUT / "welcome.png", OUT / "progress.png"
        # Watch for the Welcome dialog, take its picture, then (headless)
        # press Update; then the same for the progress gauge.
        watch = User(m, [dialog(WELCOME, None, timeout=120)])
        run = m.start(exe)
        seen = watch.wait(180)
        if not seen or not seen[0].get("ok"):
            say("  the Welcome dialog did not come; see the log below")
        m.screenshot(welcome_png)
        progress = User(m, [Step(ids=[GAUGE, 503], timeout=600)])
        if user_display:
            say("  press Update in the Welcome dialog")
        answer(m, dialog(WELCOME, UPDATE, timeout=600), bool(user_display))
        progress.wait(900)
        m.screenshot(progress_png)
        if user_display:
            say("  press OK in the closing dialog when you have read it")
        answer(m, Step(ids=[OK], text="ZOV has been updated!", press=OK, timeout=900),
               bool(user_display))
        try:
            run.wait(600)
        except subprocess.TimeoutExpired:
            say("  UPDATE.EXE is still running; stopping the machine")
        wait_for(lambda: m.exists(CLIENT + r"\update.log"), 30)
        wait_for(lambda: any(c[0] == "zov" for c in peer_calls(m)), 15)
        pm = m.read_text(r"C:\PM\record.txt") if m.exists(r"C:\PM\record.txt") else ""
        # The demo's Program Manager has done its part: end every program.
        subprocess.run(["wineserver", "-k"], env=m.env(), timeout=60)
        runkit.settle(m, 60)

        log = log_lines(m, CLIENT + r"\update.log") or log_lines(m, r"C:\update.log")
        log_copy = OUT / "update.log"
        src = CLIENT + r"\update.log" if m.exists(CLIENT + r"\update.log") else r"C:\update.log"
        if m.exists(src):
            shutil.copyfile(m.host_path(src), log_copy)
        after = database_records(m, CLIENT + r"\IDB\MAIN.IDX")

        say("\nWhat the update did")
        found = [line for line in log if line.startswith("Most recent = ")]
        say("  found:      " + (found[0][len("Most recent = "):] if found else "(see the log)"))
        installed = [name for name in files if m.exists(rf"{CLIENT}\{name}")
                     and m.read(rf"{CLIENT}\{name}") == files[name]]
        say(f"  installed:  {len(installed)} of {len(files) - 1} files "
            f"(readme.txt, zov.hlp, ccl\\script000.ccl ... ccl\\script199.ccl)")
        new_gids = sorted(set(after) - set(before))
        say(f"  merged:     {len(new_gids)} new database records into IDB\\MAIN.IDX; "
            f"version record {before[0x14000006][1:3].hex()} -> {after[0x14000006][1:3].hex()}")
        deleted = [line[len("Deleted file "):] for line in log if line.startswith("Deleted file ")]
        say(f"  deleted:    {', '.join(deleted) if deleted else 'nothing'}")
        say(f"  registry:   AppPath = {m.reg_query(CLIENT_KEY, 'AppPath')}")
        say(f"  win.ini:    [DIZO] AppPath = {m.ini_get('win.ini', 'DIZO', 'AppPath')}")
        if m.exists(CLIENT + r"\VERSION.INF"):
            version = m.read_text(CLIENT + r"\VERSION.INF").replace("\r\n", " ").strip()
            say(f"  VERSION.INF: {version}")
        items = [line for line in pm.splitlines() if line.startswith("EXECUTE") and "AddItem" in line]
        say("  Program Manager: " + (items[0].split(" ", 1)[1].split(" enabled=")[0]
                                     if items else "no item"))
        started = [c for c in peer_calls(m) if c[0] == "zov"]
        say("  client:     " + ("started again (" + started[0][1].strip() + ")"
                                if started else "not started"))
        bits = [line for line in log if line.startswith("Bits per pixel = ")]
        say("  display:    " + (bits[0] + (" (palette mode)" if bits[0].endswith(" 8") else "")
                                if bits else "(not in the log)"))
        errors = [line for line in log if line.startswith("Fatal error")]
        if errors:
            say("  RESULT:     " + errors[0])

    say("\nFiles")
    say(f"  update.log: {log_copy if log_copy.exists() else '(none was written)'}")
    screen = "" if user_display else f", {depth} bits per pixel"
    say(f"  screenshot: {welcome_png}  (frame with the Welcome dialog{screen})")
    say(f"  screenshot: {progress_png}  (frame with the progress gauge{screen})")
    return 1 if errors or not log_copy.exists() else 0


if __name__ == "__main__":
    sys.exit(main())
