"""A fresh Windows 95 machine for one scenario.

    with Machine(drives={"d": Drive.dir(), "e": Drive.tmpfs("2m")}) as m:
        m.write(r"C:\\ZOV\\zov.exe", b"...")
        m.reg_add(r"HKLM\\Software\\Zov", "AppPath", r"C:\\ZOV")
        m.ini_set("win.ini", "DIZO", "Dir", r"C:\\ZOV")
        p = m.start(m.tool("UPDATE.EXE"), "-C")
        p.wait(60)
        assert "Opt: Crash mode" in m.read_text(r"c:\\update.log")

A machine is a Wine prefix laid over the template prefix (an overlay mount
where the system allows it, otherwise a full copy): it starts with exactly
the template's files, and everything the scenario or the program writes
stays in the machine. Drives other than C: are empty host directories, or
small tmpfs mounts for full-disk cases. With display=True the machine gets
its own Xvfb server. With user=True every Wine program of the machine runs
as an ordinary user (see USER below), for whom Wine refuses what Windows
refuses; as root it writes and deletes read-only files. Leaving the `with` block (or the pytest fixture)
stops Wine, the display and the mounts, and removes everything, also when
the scenario failed.
"""
from __future__ import annotations

import configparser
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ZOV_BUILD", ROOT / "build")).resolve()
WIN32 = BUILD / "win32"
TEMPLATE = BUILD / "prefixes" / "template"
MACHINES = BUILD / "machines"

# The ordinary user of a user=True machine. Wine accepts only a prefix its
# user owns and keeps one Wine server per user, so the machine's prefix,
# drives, HOME and TMPDIR belong to this user, and everything that talks to
# the Wine server (wine, wineserver -k / -w) runs as it.
USER = 65534


@dataclass
class Drive:
    """A drive of the machine: an empty directory, a host directory, or a
    tmpfs of the given size (for a disk that fills up)."""
    kind: str
    arg: str = ""

    @staticmethod
    def dir() -> "Drive":
        return Drive("dir")

    @staticmethod
    def host(path) -> "Drive":
        return Drive("host", str(path))

    @staticmethod
    def tmpfs(size: str) -> "Drive":
        return Drive("tmpfs", size)


# What a Wine program prints when it started just as the machine's Wine
# server was ending (the server ends a few seconds after its last program):
# the program never ran.
SERVER_RACE = "wine client error"


class Program:
    """A Win32 program started in the machine."""

    def __init__(self, popen: subprocess.Popen, out: Path, err: Path, relaunch=None):
        self.popen = popen
        self._out, self._err = out, err
        self._relaunch = relaunch

    def wait(self, timeout: float = 120) -> int:
        """Waits for the program's end (not for the end of its output: Wine's
        helpers may hold the pipes open) and returns its exit code. A start
        that met the end of the Wine server is made again."""
        for _ in range(3):
            code = self.popen.wait(timeout=timeout)
            if code == 0 or self._relaunch is None or SERVER_RACE not in self.stderr:
                break
            self.popen = self._relaunch()
        return code

    def running(self) -> bool:
        return self.popen.poll() is None

    @property
    def stdout(self) -> str:
        return self._out.read_text(errors="replace")

    @property
    def stderr(self) -> str:
        return self._err.read_text(errors="replace")


def _mount(*args) -> bool:
    if os.geteuid() != 0:
        return False
    return subprocess.run(["mount", *args], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class Machine:
    def __init__(self, drives: dict[str, Drive] | None = None, display: bool = False,
                 locale: str | None = None, depth: int = 24, user: bool = False):
        if not (TEMPLATE / ".complete").exists():
            raise RuntimeError(f"no machine template at {TEMPLATE}: run `make prefixes`")
        self.drive_specs = dict(drives or {})
        self.want_display = display
        self.depth = depth                  # the display's bits per pixel (24, 16 or 8)
        self.locale = locale
        self.user_mode = user
        self.home: Path | None = None
        self.prefix: Path | None = None
        self._mounts: list[Path] = []
        self._xvfb: subprocess.Popen | None = None
        self.display: str | None = None
        self._programs: list[Program] = []
        self._count = 0

    # ---- life cycle -----------------------------------------------------
    def __enter__(self) -> "Machine":
        try:
            self._create()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _create(self) -> None:
        MACHINES.mkdir(parents=True, exist_ok=True)
        self.home = Path(tempfile.mkdtemp(prefix="m", dir=MACHINES))
        self.prefix = self.home / "prefix"
        if self.user_mode:
            self._create_user_prefix()
        else:
            self.prefix.mkdir()
            upper, work = self.home / "upper", self.home / "work"
            upper.mkdir()
            work.mkdir()
            if _mount("-t", "overlay", "overlay", "-o",
                      f"lowerdir={TEMPLATE},upperdir={upper},workdir={work}", str(self.prefix)):
                self._mounts.append(self.prefix)
            else:
                self.prefix.rmdir()
                shutil.copytree(TEMPLATE, self.prefix, symlinks=True)
        (self.prefix / ".complete").unlink(missing_ok=True)
        for letter, spec in self.drive_specs.items():
            self.add_drive(letter, spec)
        if self.want_display:
            self._start_display()
        # Starting Wine's services once, before the scenario's programs,
        # avoids a start-up race between them.
        self.wine("wineboot").wait(120)

    def _create_user_prefix(self) -> None:
        """A full copy of the template that the user owns (an overlay's
        files would stay root's; the copy takes a second or two), and the
        user's own HOME and TMPDIR."""
        if os.geteuid() != 0:
            raise RuntimeError("a user=True machine needs root (to hand the prefix over)")
        subprocess.run(["cp", "-a", "--reflink=auto", str(TEMPLATE), str(self.prefix)], check=True)
        subprocess.run(["chown", "-R", f"{USER}:{USER}", str(self.prefix)], check=True)
        self.home.chmod(0o755)
        user_home = self.home / "userhome"
        user_home.mkdir()
        os.chown(user_home, USER, USER)

    def add_drive(self, letter: str, spec: Drive) -> Path:
        """Maps a drive; returns its host directory."""
        letter = letter.lower()
        if spec.kind == "host":
            target = Path(spec.arg).resolve()
        else:
            target = self.home / f"drive_{letter}"
            target.mkdir(exist_ok=True)
            if spec.kind == "tmpfs":
                if not _mount("-t", "tmpfs", "-o", f"size={spec.arg}", "tmpfs", str(target)):
                    raise RuntimeError("a tmpfs drive needs root (mount -t tmpfs)")
                self._mounts.append(target)
            if self.user_mode:
                os.chown(target, USER, USER)
        link = self.prefix / "dosdevices" / f"{letter}:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)
        return target

    def _start_display(self) -> None:
        r, w = os.pipe()
        # The user's programs connect too: no access control (the server
        # listens on its local socket only).
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"1024x768x{self.depth}", "-nolisten", "tcp"]
            + (["-ac"] if self.user_mode else []),
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                number += c
        self.display = ":" + number.decode().strip()

    def close(self) -> None:
        if self.prefix is not None and self.prefix.exists():
            self.wineserver("-k")
            try:
                self.wineserver("-w", timeout=20)
            except subprocess.TimeoutExpired:
                pass
        for p in self._programs:
            if p.running():
                p.popen.kill()
                p.popen.wait()
        if self._xvfb is not None:
            self._xvfb.send_signal(signal.SIGTERM)
            try:
                self._xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
            self._xvfb = None
        for m in reversed(self._mounts):
            for _ in range(20):
                if subprocess.run(["umount", str(m)], stderr=subprocess.DEVNULL).returncode == 0:
                    break
                time.sleep(0.2)
        self._mounts.clear()
        if self.home is not None:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None

    # ---- running programs -----------------------------------------------
    def env(self, **extra) -> dict:
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")
        env.pop("DISPLAY", None)
        if self.user_mode:
            user_home = str(self.home / "userhome")
            env.update(HOME=user_home, TMPDIR=user_home, USER="nobody", LOGNAME="nobody")
        if self.display:
            env["DISPLAY"] = self.display
        if self.locale:
            env["LC_ALL"] = env["LANG"] = self.locale
        env.update(extra)
        return env

    def _as_user(self) -> dict:
        """Popen arguments that start a process as the machine's user."""
        return dict(user=USER, group=USER, extra_groups=[]) if self.user_mode else {}

    def wineserver(self, *args, timeout: float | None = 60) -> int:
        """`wineserver ARGS` for this machine (-k ends every program of it,
        -w waits until they have ended), as the user its programs run as."""
        return subprocess.run(["wineserver", *args], env=self.env(), timeout=timeout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              **self._as_user()).returncode

    def wine(self, *args, cwd: str | None = None, env: dict | None = None) -> Program:
        """Starts `wine ARGS...` in the machine, output into files."""
        self._count += 1
        out = self.home / f"out{self._count}.txt"
        err = self.home / f"err{self._count}.txt"
        host_cwd = self.host_path(cwd) if cwd else self.home
        env = env or self.env()

        def launch() -> subprocess.Popen:
            with open(out, "wb") as o, open(err, "wb") as e:
                return subprocess.Popen(["wine", *map(str, args)], env=env, cwd=host_cwd,
                                        stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                        **self._as_user())
        prog = Program(launch(), out, err, relaunch=launch)
        self._programs.append(prog)
        return prog

    def start(self, program: str, args: str = "", cwd: str | None = None) -> Program:
        """Starts a program as a user would: by its Windows path (or a host
        path), with a command-line text."""
        argv = [program] + (args.split(" ") if args else [])
        return self.wine(*argv, cwd=cwd)

    def run(self, program: str, args: str = "", timeout: float = 120, cwd: str | None = None) -> Program:
        p = self.start(program, args, cwd=cwd)
        p.wait(timeout)
        return p

    @staticmethod
    def tool(name: str) -> Path:
        """A program or library of the build (UPDATE.EXE, a test peer...)."""
        return WIN32 / name

    def install(self, name: str, windows_path: str) -> str:
        """Copies a program of the build into the machine."""
        self.write(windows_path, self.tool(name).read_bytes())
        return windows_path

    # ---- files ------------------------------------------------------------
    def host_path(self, windows_path: str) -> Path:
        """The host file behind a Windows path of this machine (the drive
        must exist; letters and names are used as written)."""
        p = str(windows_path).replace("/", "\\")
        if len(p) < 2 or p[1] != ":":
            raise ValueError(f"not a drive path: {windows_path}")
        base = self.prefix / "dosdevices" / f"{p[0].lower()}:"
        rest = [c for c in p[2:].split("\\") if c]
        host = base.resolve()
        for comp in rest:
            # Wine matches names without regard to case: so do we.
            exact = host / comp
            if not exact.exists() and host.is_dir():
                for entry in host.iterdir():
                    if entry.name.lower() == comp.lower():
                        exact = entry
                        break
            host = exact
        return host

    def _own(self, host: Path) -> None:
        """What the scenario wrote belongs to the machine's user, as if the
        user had made it: the path and the directories made for it (only
        inside this machine, never a host folder mapped as a drive)."""
        if not self.user_mode:
            return
        home = self.home.resolve()
        p = host
        while p != p.parent and home in p.parents and p.stat().st_uid != USER:
            os.chown(p, USER, USER)
            p = p.parent

    def write(self, windows_path: str, data: bytes | str) -> Path:
        host = self.host_path(windows_path)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(data.encode("latin-1") if isinstance(data, str) else data)
        self._own(host)
        return host

    def read(self, windows_path: str) -> bytes:
        return self.host_path(windows_path).read_bytes()

    def read_text(self, windows_path: str) -> str:
        return self.read(windows_path).decode("latin-1")

    def exists(self, windows_path: str) -> bool:
        return self.host_path(windows_path).exists()

    def mkdir(self, windows_path: str) -> Path:
        host = self.host_path(windows_path)
        host.mkdir(parents=True, exist_ok=True)
        self._own(host)
        return host

    # ---- registry -----------------------------------------------------------
    def reg_add(self, key: str, name: str, value: str, kind: str = "REG_SZ") -> None:
        p = self.wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f")
        if p.wait(60) != 0:
            raise RuntimeError(f"reg add {key} {name} failed: {p.stderr}")

    def reg_query(self, key: str, name: str) -> str | None:
        """The value's data as `reg query` shows it, or None."""
        p = self.wine("reg", "query", key, "/v", name)
        if p.wait(60) != 0:
            return None
        for line in p.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0].lower() == name.lower():
                return parts[2] if len(parts) == 3 else ""
        return None

    # ---- profile files (win.ini) --------------------------------------------
    def _ini_path(self, name: str) -> Path:
        return self.host_path(rf"C:\windows\{name}")

    def _ini_load(self, name: str) -> configparser.RawConfigParser:
        cp = configparser.RawConfigParser(strict=False, interpolation=None,
                                          delimiters=("=",), comment_prefixes=(";",))
        cp.optionxform = str.lower
        path = self._ini_path(name)
        if path.exists():
            cp.read_string(path.read_text(errors="replace"))
        return cp

    def ini_get(self, name: str, section: str, key: str) -> str | None:
        # Wine keeps profile files in memory and writes them back when its
        # processes end; wait for that before reading.
        self.wineserver("-w", timeout=60)
        cp = self._ini_load(name)
        for s in cp.sections():
            if s.lower() == section.lower() and cp.has_option(s, key):
                return cp.get(s, key)
        return None

    def ini_set(self, name: str, section: str, key: str, value: str) -> None:
        path = self._ini_path(name)
        lines = path.read_text(errors="replace").splitlines() if path.exists() else []
        out, in_section, done = [], False, False
        for line in lines:
            stripped = line.strip()
            if stripped.startswith("["):
                if in_section and not done:
                    out.append(f"{key}={value}")
                    done = True
                in_section = stripped[1:].split("]")[0].lower() == section.lower()
            elif in_section and not done and stripped.split("=")[0].strip().lower() == key.lower():
                out.append(f"{key}={value}")
                done = True
                continue
            out.append(line)
        if not done:
            if not in_section:
                out.append(f"[{section}]")
            out.append(f"{key}={value}")
        path.write_text("\r\n".join(out) + "\r\n")

    # ---- the user -------------------------------------------------------------
    def user(self, timeout: float = 60):
        """A user who answers the program's dialogs (see useract.py)."""
        from useract import UserActor
        return UserActor(self, timeout=timeout)

    # ---- screen ---------------------------------------------------------------
    def screenshot(self, png_path) -> Path:
        if not self.display:
            raise RuntimeError("this machine has no display (display=True)")
        png_path = Path(png_path)
        png_path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", str(png_path)],
                       check=True, timeout=60)
        return png_path
