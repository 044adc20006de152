"""Runs every benchmark: each bench/<area>/run.py, in name order, with the
same Python. `make bench` calls this."""
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
failed = 0
for script in sorted(here.glob("*/run.py")):
    print(f"== {script.parent.name}", flush=True)
    failed |= subprocess.run([sys.executable, str(script)] + sys.argv[1:]).returncode != 0
sys.exit(1 if failed else 0)
