"""Acting as the user of the program under test, from outside.

Scenarios answer the program's dialogs and message boxes through
`useract.exe` (peers/useract), a small Win32 program that runs in the same
machine: it waits for a window, writes down everything the window shows,
and presses a button, step by step, each step with a time limit.

    from useract import R, BOX_OK

    user = machine.user()
    user.expect(dialog=R.IDD_WELCOME).press(R.CMD_UPDATE)
    user.expect(box=True, text="An error").press(BOX_OK)
    user.start()                       # before the program: it waits
    p = machine.start(exe)
    seen = user.finish()               # raises if a step was not met
    assert "(#5)" in seen[1].message

A dialog is recognised by its controls: `dialog=201` looks for the heading
text that every template carries as control 1000 + its id; `box=True`
looks for a message box (caption "Setup", text control 65535). `ids`,
`caption` and `text` narrow any step further. `R` holds every id of the
program's resource header by name (R.IDD_REVIEW, R.CMD_OK, R.IDC_DIRECTORY).
"""
from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parents[2]
RESOURCE_H = ROOT / "src" / "ui" / "resources" / "resource.h"


def _resource_ids() -> SimpleNamespace:
    ids = {}
    for line in RESOURCE_H.read_text().splitlines():
        m = re.match(r"#define\s+(\w+)\s+(\d+)\b", line)
        if m:
            ids[m.group(1)] = int(m.group(2))
    return SimpleNamespace(**ids)


R = _resource_ids()

# Message-box buttons and the box's text control (the system's ids).
BOX_OK, BOX_CANCEL, BOX_RETRY, BOX_YES, BOX_NO = 1, 2, 4, 6, 7
BOX_TEXT = 65535
HEAD_BASE = 1000


class UserActorError(AssertionError):
    pass


DESKTOP = "zov"


def use_desktop(machine, size: str = "1024x768") -> None:
    """Puts every program started from now on into one Wine virtual desktop
    that fills the display. Windows then get their captions drawn as on
    Windows, and showing a dialog costs milliseconds instead of the two
    seconds that Wine waits for a window manager that Xvfb does not have.
    Programs started earlier stay outside it; the helper cannot see them."""
    if getattr(machine, "_zov_desktop", None) == size:
        return
    machine.reg_add(r"HKCU\Software\Wine\Explorer\Desktops", DESKTOP, size)
    machine.reg_add(r"HKCU\Software\Wine\Explorer", "Desktop", DESKTOP)
    machine._zov_desktop = size


@dataclass
class Seen:
    """One step's record: the window the helper found and what it did."""
    step: int
    ok: bool
    ms: int
    caption: str = ""
    controls: list = field(default_factory=list)
    pressed: object = None
    closed: bool | None = None
    windows: list = field(default_factory=list)   # on screen when a step failed
    refused: str | None = None                     # why a click could not be made

    def text(self, control: int) -> str | None:
        for c in self.controls:
            if c["id"] == control:
                return c["text"]
        return None

    @property
    def message(self) -> str | None:
        """A message box's text."""
        return self.text(BOX_TEXT)

    @property
    def texts(self) -> list[str]:
        """Every control text, in the window's order."""
        return [c["text"] for c in self.controls]

    def gauge(self, control: int = 502) -> tuple[int, int] | None:
        """(position, range) of a progress gauge."""
        for c in self.controls:
            if c["id"] == control and "gauge" in c:
                return tuple(c["gauge"])
        return None


def _quote(value: str) -> str:
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


class UserActor:
    """A script of steps for useract.exe in one machine."""

    _count = 0

    def __init__(self, machine, timeout: float = 60):
        self.machine = machine
        self.timeout = timeout
        self.steps: list[dict] = []
        self.program = None
        UserActor._count += 1
        self._name = f"u{UserActor._count}"

    # ---- building the script ---------------------------------------------
    def _step(self, verb, dialog, box, ids, caption, text, timeout) -> "UserActor":
        wanted = list(ids)
        if dialog is not None:
            wanted.append(HEAD_BASE + int(dialog))
        if box:
            wanted.append(BOX_TEXT)
            if caption is None:
                caption = "Setup"
        if not wanted and caption is None and text is None:
            raise ValueError("a step needs a dialog, a box, ids, a caption or a text")
        self.steps.append({"verb": verb, "ids": wanted, "caption": caption, "text": text,
                           "timeout": self.timeout if timeout is None else timeout})
        return self

    def expect(self, dialog: int | None = None, box: bool = False, ids=(), caption: str | None = None,
               text: str | None = None, timeout: float | None = None) -> "UserActor":
        """Waits for the window and writes down what it shows."""
        return self._step("expect", dialog, box, ids, caption, text, timeout)

    def absent(self, dialog: int | None = None, box: bool = False, ids=(), caption: str | None = None,
               text: str | None = None, timeout: float = 5) -> "UserActor":
        """Succeeds when no such window shows within the time limit."""
        return self._step("absent", dialog, box, ids, caption, text, timeout)

    def _last(self) -> dict:
        if not self.steps or self.steps[-1]["verb"] != "expect":
            raise ValueError("press, close, type and keep follow an expect")
        return self.steps[-1]

    def press(self, button: int) -> "UserActor":
        """Clicks the button with that id (a dialog's command or BOX_*)."""
        self._last()["press"] = int(button)
        return self

    def close(self) -> "UserActor":
        """Closes the window with its system-menu Close."""
        self._last()["close"] = True
        return self

    def type(self, control: int, value: str) -> "UserActor":
        """Replaces an edit field's text before the press."""
        self._last().update(edit=int(control), value=value)
        return self

    def keep(self) -> "UserActor":
        """The pressed window stays open (the helper does not wait for it
        to go away): Cancel in a progress dialog, for example."""
        self._last()["keep"] = True
        return self

    def script(self) -> str:
        lines = []
        for s in self.steps:
            parts = [s["verb"]]
            if s["ids"]:
                parts.append("ids=" + ",".join(str(i) for i in s["ids"]))
            if s["caption"] is not None:
                parts.append("caption=" + _quote(s["caption"]))
            if s["text"] is not None:
                parts.append("text=" + _quote(s["text"]))
            parts.append(f"timeout={s['timeout']}")
            if "edit" in s:
                parts += [f"edit={s['edit']}", "value=" + _quote(s["value"])]
            if "press" in s:
                parts.append(f"press={s['press']}")
            if s.get("close"):
                parts.append("close")
            if s.get("keep"):
                parts.append("keep")
            lines.append(" ".join(parts))
        return "\r\n".join(lines) + "\r\n"

    # ---- running ------------------------------------------------------------
    @property
    def _dir(self) -> str:
        return r"C:\useract"

    def start(self, desktop: bool = True) -> "UserActor":
        """Starts the helper; it waits for the first window at once. With
        `desktop`, it and every program started after it run in the
        machine's virtual desktop (see use_desktop)."""
        m = self.machine
        if not m.display:
            # Without a display Wine creates no windows at all: the program
            # would fail to make its frame (error 17) and show nothing.
            raise UserActorError("windows need a display: use new_machine(display=True)")
        if desktop:
            use_desktop(m)
        exe = rf"{self._dir}\useract.exe"
        if not m.exists(exe):
            m.install("useract.exe", exe)
        m.write(rf"{self._dir}\{self._name}.txt", self.script())
        out = rf"{self._dir}\{self._name}.jsonl"
        if m.exists(out):
            m.host_path(out).unlink()
        self.program = m.wine(exe, rf"{self._dir}\{self._name}.txt", out)
        return self

    def records(self) -> list[dict]:
        """What the helper has written down so far, one dict a step as it
        wrote it (bytes above 127 as Latin-1 code points)."""
        out = rf"{self._dir}\{self._name}.jsonl"
        if not self.machine.exists(out):
            return []
        return [json.loads(line) for line in self.machine.read_text(out).splitlines() if line.strip()]

    def seen(self) -> list[Seen]:
        """What the helper has written down so far."""
        return [Seen(step=d["step"], ok=d["ok"], ms=d["ms"], caption=d.get("caption", ""),
                     controls=d.get("controls", []), pressed=d.get("pressed"),
                     closed=d.get("closed"), windows=d.get("windows", []), refused=d.get("refused"))
                for d in self.records()]

    def finish(self, timeout: float | None = None, check: bool = True) -> list[Seen]:
        """Waits for the helper to end and returns what it saw. With check,
        a step that was not met raises, naming the step and what was on the
        screen instead."""
        if self.program is None:
            self.start()
        limit = timeout if timeout is not None else sum(s["timeout"] for s in self.steps) + 30
        self.program.wait(limit)
        records = self.seen()
        if check:
            failed = [r for r in records if not r.ok]
            if failed or len(records) < len(self.steps):
                which = failed[0].step if failed else len(records) + 1
                step = self.steps[which - 1]
                screen = failed[0].windows if failed else []
                shown = [(w.get("caption"), [c["text"] for c in w.get("controls", []) if c["text"]])
                         for w in screen]
                why = f"click refused: {failed[0].refused}; " if failed and failed[0].refused else ""
                raise UserActorError(f"step {which} {step['verb']} {step} not met; {why}on screen: {shown}; "
                                     f"helper stderr: {self.program.stderr.strip()}")
        return records

    def run(self, program: str, args: str = "", timeout: float | None = None, cwd: str | None = None):
        """Starts the helper, then the program; returns (what the helper
        saw, the program) once both have ended."""
        self.start()
        p = self.machine.start(program, args, cwd=cwd)
        seen = self.finish(timeout)
        p.wait(timeout or 120)
        return seen, p
