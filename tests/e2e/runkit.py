"""What the scenarios of a whole run share: an installed client laid out as
the client's own installer would leave it, an update built with zovpack,
the user at the keyboard (useract), and what the outside programs were
asked (the peers' record in C:\\peers.log).

    client = lay_out_client(m)                        # C:\\ZOV, accepted build
    exe = build_update(m, r"C:\\DOWNLOAD\\UPDATE.EXE", {"frame_title": "ZOV"},
                       {"readme.txt": b"new"})
    user = User(m, [Step(ids=[401], press=401), Step(ids=[408], press=408)])
    run = m.start(exe); run.wait(180); user.wait()
    assert file in m.read(...)
"""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from machine import BUILD, ROOT, WIN32, Machine
from useract import UserActor

ZOV = r"C:\ZOV"
CLIENT_KEY = r"HKLM\SOFTWARE\Fendral\ZOV\CurrentVersion"
BROWSER_KEY = r"HKLM\Software\Microsoft\Internet Explorer"
RUNONCE_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce"
# Builds the shipped package accepts, as (major, minor) of the version
# record; the first is what a client of this kit has unless told otherwise.
ACCEPTED_BUILDS = [0xCA8A, 0xC98B]
CHECK_BYTE, CHECK_VALUE = 46, 5

# Dialogs and buttons, as a user sees them.
WELCOME, REVIEW, NOT_FOUND, CONFIRM_EXIT = 201, 208, 215, 205
UPDATED, INSTALLED, PARTLY, RELAUNCH = 213, 221, 222, 234
RESTART_ADVISED, RESTART_REQUIRED, NEXT_DISK, USER_STOPPED = 218, 233, 219, 212
UPDATE, REVIEW_BTN, EXIT, CANCEL, RESUME, OK, RESTORE, DISK_OK = 401, 402, 403, 406, 407, 408, 409, 412
MSGBOX_TEXT = 65535           # the text control of a message box
IDOK, IDCANCEL, IDRETRY, IDYES, IDNO = 1, 2, 4, 6, 7


# ---- tools on the host ------------------------------------------------------------

def _tool(name: str) -> list[str]:
    wrapper = ROOT / "tools" / "bin" / name
    return [str(wrapper)]


def zovpack(*args, cwd=None) -> subprocess.CompletedProcess:
    env = dict(os.environ, ZOV_BUILD=str(BUILD))
    return subprocess.run(_tool("zovpack") + [str(a) for a in args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def zovdb(*args, cwd=None) -> subprocess.CompletedProcess:
    env = dict(os.environ, ZOV_BUILD=str(BUILD))
    return subprocess.run(_tool("zovdb") + [str(a) for a in args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


# ---- the installed client ----------------------------------------------------------

def database(records: dict, kind: int = 0x01000401) -> bytes:
    """A current-form database file with `records` (GID -> data bytes),
    made by zovdb."""
    lines = ["form current", f"kind 0x{kind:08X}"]
    for gid, data in records.items():
        lines.append(f"record 0x{gid:08X} b " + (f"hex:{data.hex()}" if data else "empty"))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "DB"
        r = subprocess.run(_tool("zovdb") + ["make", str(out)], input="\n".join(lines) + "\n",
                           env=dict(os.environ, ZOV_BUILD=str(BUILD)), capture_output=True,
                           text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"zovdb make failed: {r.stdout}{r.stderr}")
        return out.read_bytes()


def main_database(build: int = ACCEPTED_BUILDS[0], check_byte: int = CHECK_BYTE,
                  check_value: int = CHECK_VALUE, records: dict | None = None) -> bytes:
    """A client's IDB\\MAIN.IDX of the given build (minor * 256 + major)
    whose check records match the packages of this kit."""
    recs = {
        0x14000006: bytes([0, build & 0xFF, build >> 8, 0]),
        0x14000068: bytes([0, 0]) + check_value.to_bytes(2, "little"),
        0x1400006D: bytes([check_byte]),
    }
    recs.update(records or {})
    return database(recs)


def database_records(m: Machine, windows_path: str) -> dict:
    """GID -> data of the records the index keeps, read with zovdb."""
    r = zovdb("dump", "--json", m.host_path(windows_path))
    if r.returncode != 0:
        raise RuntimeError(f"zovdb dump failed: {r.stdout}{r.stderr}")
    doc = json.loads(r.stdout)
    recs = doc["records"] if isinstance(doc, dict) else doc
    out = {}
    for rec in recs:
        if rec.get("kept", True) and not rec.get("deleted", False):
            gid = rec["gid"]
            gid = int(gid, 0) if isinstance(gid, str) else gid
            out[gid] = bytes.fromhex(rec.get("data", ""))
    return out


@dataclass
class Client:
    directory: str
    build: int


def lay_out_client(m: Machine, directory: str = ZOV, build: int = ACCEPTED_BUILDS[0],
                   register: str = "registry", files: dict | None = None) -> Client:
    """The client as its installer leaves it: zov.exe, IDB\\MAIN.IDX and the
    directory registered under AppPath (registry) or in win.ini [DIZO]."""
    m.install("zov.exe", rf"{directory}\zov.exe")
    m.install("dunzip32.dll", rf"{directory}\dunzip32.dll")
    m.write(rf"{directory}\IDB\MAIN.IDX", main_database(build))
    for name, data in (files or {}).items():
        m.write(rf"{directory}\{name}", data)
    if register == "registry":
        m.reg_add(CLIENT_KEY, "AppPath", directory)
    elif register == "profile":
        m.ini_set("win.ini", "DIZO", "AppPath", directory)
    return Client(directory, build)


# ---- the update ----------------------------------------------------------------------

def build_update(m: Machine, windows_path: str, settings: dict, files: dict) -> str:
    """UPDATE.EXE with a package appended, placed at `windows_path` in the
    machine. `settings` are header settings by name (lists as lists of
    rows), `files` the members in order (table name -> bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        manifest = package_manifest(tmp, settings, files)
        out = tmp / "UPDATE.EXE"
        r = zovpack("build", manifest, "-o", out, "--stub", WIN32 / "UPDATE.EXE")
        if r.returncode != 0:
            raise RuntimeError(f"zovpack build failed: {r.stdout}{r.stderr}")
        m.write(windows_path, out.read_bytes())
    return windows_path


def _escape(text) -> str:
    text = str(text)
    return (text.replace("^", "^^").replace("|", "^|").replace("\r", "^r")
            .replace("\n", "^n").replace("\t", "^t"))


def package_manifest(tmp: Path, settings: dict, files: dict) -> Path:
    """The INI manifest zovpack builds from."""
    settings = dict(settings)
    settings.setdefault("accepted_builds", ACCEPTED_BUILDS)
    settings.setdefault("client_check_byte", CHECK_BYTE)
    settings.setdefault("client_check_value", CHECK_VALUE)
    header, sections = [], []
    for name, value in settings.items():
        if isinstance(value, list) and value and not isinstance(value[0], int):
            rows = [" | ".join(_escape(c) for c in (r if isinstance(r, (list, tuple)) else [r]))
                    for r in value]
            sections.append(f"[{name}]\n" + "\n".join(rows))
        elif isinstance(value, list):
            header.append(f"{name} = " + ", ".join(f"0x{v:X}" for v in value))
        else:
            header.append(f"{name} = {_escape(value)}")
    lines = ["[header]", *header, *sections, "[files]"]
    for i, (name, data) in enumerate(files.items()):
        src = tmp / "members" / f"m{i:03d}"
        src.parent.mkdir(parents=True, exist_ok=True)
        src.write_bytes(data)
        lines.append(f"{name} = members/m{i:03d}")
    path = tmp / "update.ini"
    path.write_text("\n".join(lines) + "\n", encoding="latin-1")
    return path


def merge_database(records: dict) -> bytes:
    """An IDB\\MERGE.DB carrying `records` (GID -> data bytes)."""
    return database(records, kind=0x01000402)


# ---- the user -----------------------------------------------------------------------------

@dataclass
class Step:
    """One thing the user waits for and does: a window with these control
    ids (and caption / text), then press a button or close it."""
    ids: list = field(default_factory=list)
    press: int | None = None
    caption: str | None = None
    text: str | None = None
    edit: int | None = None
    value: str | None = None
    close: bool = False
    keep: bool = False
    timeout: float = 90
    absent: bool = False

    def apply(self, actor: UserActor) -> None:
        """Adds this step to a helper's script."""
        if self.absent:
            actor.absent(ids=self.ids, caption=self.caption, text=self.text, timeout=self.timeout)
            return
        actor.expect(ids=self.ids, caption=self.caption, text=self.text, timeout=self.timeout)
        if self.edit is not None:
            actor.type(self.edit, self.value or "")
        if self.press is not None:
            actor.press(self.press)
        if self.close:
            actor.close()
        if self.keep:
            actor.keep()


def box(text: str, press: int = IDOK, timeout: float = 90) -> Step:
    """A message box whose text contains `text`."""
    return Step(ids=[MSGBOX_TEXT], text=text, press=press, timeout=timeout)


def dialog(dialog_id: int, press: int | None, **kw) -> Step:
    """A dialog, known by the heading every template carries as control
    1000 + its id."""
    return Step(ids=[1000 + dialog_id], press=press, **kw)


class User:
    """useract playing the user, started beside the program under test. It
    stays outside the virtual desktop: whole runs meet windows of programs
    started before it (the client peer), which a desktop would hide."""

    def __init__(self, m: Machine, steps: list[Step]):
        self.actor = UserActor(m, timeout=90)
        for step in steps:
            step.apply(self.actor)
        self.actor.start(desktop=False)

    def wait(self, timeout: float = 300) -> list[dict]:
        try:
            self.actor.program.wait(timeout)
        except subprocess.TimeoutExpired:
            self.actor.program.popen.kill()
        return self.results()

    def results(self) -> list[dict]:
        return self.actor.records()

    def check(self, timeout: float = 300) -> list[dict]:
        """Waits and asserts that every step happened."""
        res = self.wait(timeout)
        bad = [r for r in res if not r.get("ok")]
        assert not bad, f"the user missed a step: {json.dumps(bad, indent=1)[:3000]}"
        return res


def texts(result: dict) -> str:
    """All texts a recorded window showed, joined."""
    return "\n".join(c.get("text", "") for c in result.get("controls", []))


# ---- what was found afterwards --------------------------------------------------------

def peer_calls(m: Machine) -> list[tuple[str, str, str]]:
    """(program, command line or call, current directory) in order."""
    if not m.exists(r"C:\peers.log"):
        return []
    calls = []
    for line in m.read_text(r"C:\peers.log").splitlines():
        parts = line.split("|")
        if len(parts) >= 3:
            calls.append((parts[0], "|".join(parts[1:-1]), parts[-1]))
    return calls


def peer_names(m: Machine) -> list[str]:
    return [c[0] for c in peer_calls(m)]


def log_lines(m: Machine, path: str = ZOV + r"\update.log") -> list[str]:
    return m.read_text(path).split("\r\n")[:-1] if m.exists(path) else []


def settle(m: Machine, timeout: float = 120) -> None:
    """Waits until every program of the machine has ended (after a restart
    request Windows is still closing them)."""
    m.wineserver("-w", timeout=timeout)


def run_line(m: Machine) -> str | None:
    """win.ini [windows] run=. Wine keeps that section in the registry (as
    Windows NT maps it), so the profile calls read and write it there."""
    p = m.wine("reg", "query", r"HKCU\Software\Microsoft\Windows NT\CurrentVersion\Windows")
    p.wait(60)
    for line in p.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0].lower() == "run" and parts[1] == "REG_SZ":
            return parts[2] if len(parts) == 3 else ""
    return m.ini_get("win.ini", "windows", "run")


def wait_for(predicate, timeout: float = 60, step: float = 0.3) -> bool:
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def run_update(m: Machine, exe: str, args: str = "", steps: list[Step] | None = None,
               timeout: float = 240, cwd: str | None = None):
    """Starts the update as a user would and plays `steps`; returns
    (exit code or None when still running, the user's results)."""
    user = User(m, steps) if steps else None
    proc = m.start(exe, args, cwd=cwd)
    code = None
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        pass
    results = user.wait(60) if user else []
    return code, results, proc
