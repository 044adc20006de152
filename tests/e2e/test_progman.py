"""The client's Program Manager item at the end of an update.

The machine runs pmserver.exe, a Program Manager of our own (peers/progman):
it answers the DDE initiate for "PROGMAN", acknowledges or refuses the
commands as the row says, and writes down what it received and when its
window was disabled and enabled again. The user updates the client as
usual; afterwards the record and update.log say what happened.
"""
from __future__ import annotations

import re
from dataclasses import dataclass

import pytest

from runkit import OK, UPDATE, WELCOME, ZOV, Step, build_update, dialog, lay_out_client, log_lines, run_update

RECORD = r"C:\pm.txt"
GROUP = "ZOV Client"
FAILURES = ("Couldn't create DDE client window", "Couldn't find PM window", "CreateGroup failed",
            "AddItem failed", "ShowGroup failed", "Program Manager command too long, item not added")


@dataclass
class Row:
    server: str | None           # pmserver options; None: no Program Manager of ours
    title: str = "ZOV Online"
    directory: str = ZOV
    commands: int = 3            # commands the server receives
    failures: tuple = ()         # failure lines in update.log


ROWS = {
    "accepted": Row(""),
    "title with comma and parentheses": Row("", title="ZOV, Online (new)"),
    "minimised Program Manager": Row("minimized"),
    "group refused": Row("refuse=CreateGroup", failures=("CreateGroup failed",)),
    "item refused": Row("refuse=AddItem", failures=("AddItem failed",)),
    # Wine's own shell answers the initiate too, but has no window of
    # class PROGMAN.
    "no Program Manager window": Row("class=NotProgman", commands=0, failures=("Couldn't find PM window",)),
    "no Program Manager running": Row(None, commands=0, failures=("Couldn't find PM window",)),
    "command too long": Row("", title="T" * 127, directory="C:\\" + "Z" * 125, commands=0,
                            failures=("Program Manager command too long, item not added",)),
}


def pm_record(m) -> list[str]:
    return m.read_text(RECORD).splitlines() if m.exists(RECORD) else []


@pytest.mark.parametrize("name", ROWS, ids=list(ROWS))
def test_program_manager_item(new_machine, name):
    row = ROWS[name]
    m = new_machine(display=True)
    lay_out_client(m, directory=row.directory)
    if row.server is not None:
        m.install("pmserver.exe", r"C:\PM\pmserver.exe")
        m.start(r"C:\PM\pmserver.exe", f"{RECORD} life=600 {row.server}".strip())
        assert _wait(lambda: any(l.startswith("READY") for l in pm_record(m)))
    exe = build_update(m, r"C:\DOWNLOAD\UPDATE.EXE",
                       {"frame_title": "ZOV Update", "welcome_text": "Welcome.", "client_version": "2.1",
                        "progman_group": GROUP, "progman_item_title": row.title,
                        "progman_item_program": "zov.exe"},
                       {"readme.txt": b"new readme"})
    code, steps, _ = run_update(m, exe, steps=[
        dialog(WELCOME, UPDATE), Step(ids=[OK], text="ZOV has been updated!", press=OK)])
    assert all(s["ok"] for s in steps), steps
    log = log_lines(m, row.directory + r"\update.log")
    assert [l for l in log if l in FAILURES] == list(row.failures), log

    record = pm_record(m)
    executes = [re.sub(r" enabled=\d iconic=\d$", "", l[8:]) for l in record if l.startswith("EXECUTE ")]
    if row.commands == 3:
        assert executes == [f"[CreateGroup({GROUP})]",
                            f"[AddItem({row.directory}\\zov.exe,{row.title})]",
                            f"[ShowGroup({GROUP},7)]"]
        # Restored and disabled while the commands ran, enabled afterwards.
        assert all(l.endswith("enabled=0 iconic=0") for l in record if l.startswith("EXECUTE "))
        assert record[-1] == "ENABLE 1"
        assert any(l.startswith("TERMINATE") for l in record)
    else:
        assert executes == []
        assert not any(l == "ENABLE 0" for l in record)


def _wait(predicate, timeout=30.0):
    import time
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return False
