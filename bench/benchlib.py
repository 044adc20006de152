"""What the benchmarks share: where they run.

Every benchmark runs itself, Wine, its programs and the native baseline on
one processor, as the Windows 95 machines the program is made for had. On
the two-processor virtual machines this project is measured on, a Windows
program and Wine's server process exchange a message for most system calls,
and when the two happen to sit on different processors each exchange waits
for the other processor to wake: the same run then takes anywhere between
one and two times as long, from one run to the next. On one processor both
sides are measured at one steady speed. `--all-cpus` leaves the placement to
the system (the figures then spread as described).
"""
from __future__ import annotations

import os
import sys


def place() -> None:
    """Takes `--all-cpus` out of sys.argv; without it, binds this process
    (and so everything it starts) to its first allowed processor."""
    if "--all-cpus" in sys.argv:
        sys.argv.remove("--all-cpus")
        print("placement: every processor", flush=True)
        return
    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    print(f"placement: one processor (cpu {cpu}); --all-cpus to use every one", flush=True)
