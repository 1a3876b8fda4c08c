"""Helpers for black-box tests of the mirovex executable.

A Sandbox is an isolated machine for the program: its own profile, local app
data, ProgramData and stand-in key folders in a temporary directory. Records
are seeded only through the mirovex-state tool, which uses the program's own
store code.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("MIROVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
EXE = os.environ.get("MIROVEX_EXE", os.path.join(BUILD_DIR, "mirovex"))
STATE_TOOL = os.path.join(BUILD_DIR, "mirovex-state")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_processes(procs, grace=5):
    """Ends each process still running (SIGTERM, SIGKILL after `grace`
    seconds) and closes its piped output."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p.stdout:
            p.stdout.close()


class Sandbox:
    def __init__(self, computer_name="TEST-PC"):
        self.root = tempfile.mkdtemp(prefix="mirovex-test-")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "USERPROFILE": self.path("profile"),
            "LOCALAPPDATA": self.path("localappdata"),
            "ProgramData": self.path("programdata"),
            "MIROVEX_STANDIN_MACHINE_DIR": self.path("machine-keys"),
            "MIROVEX_STANDIN_ROOT": self.path("standin"),
            "COMPUTERNAME": computer_name,
            "NO_COLOR": "1",
            "NO_PROXY": "127.0.0.1,localhost,::1",
            "no_proxy": "127.0.0.1,localhost,::1",
            "MIROVEX_ICE_ADDRESSES": "127.0.0.1",
        }
        # The sanitizer build's options (where reports go, suppressions).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        for d in ("home", "profile", "localappdata", "programdata", "standin"):
            os.makedirs(self.path(d), exist_ok=True)
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def vault(self, service=False):
        if service:
            return self.path("programdata", "BrenlowStudio", "MirovexHost", "vault.dpapi")
        return self.path("localappdata", "BrenlowStudio", "Mirovex", "vault.dpapi")

    def _env(self, extra):
        env = dict(self.env)
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, *args, input=None, env=None, timeout=60, cwd=None):
        """Runs the program to its end; returns (code, stdout text, stderr text)."""
        p = subprocess.run([EXE, *args], input=input, capture_output=True, env=self._env(env),
                           timeout=timeout, cwd=cwd or self.root)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self, *args, env=None):
        """Starts the program in the background (stdout piped, stderr merged)."""
        p = subprocess.Popen([EXE, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=self._env(env), cwd=self.root)
        self.procs.append(p)
        return p

    def state(self, *args, service=False):
        cmd = [STATE_TOOL] + (["--service"] if service else []) + list(args)
        p = subprocess.run(cmd, capture_output=True, env=self._env(None), timeout=60, cwd=self.root)
        if p.returncode != 0:
            raise RuntimeError("mirovex-state failed: " + p.stderr.decode())
        return p.stdout.decode()

    def seed(self, *fields, http=None, ws=None, service=False):
        args = ["seed"]
        if http:
            args += ["--http", http]
        if ws:
            args += ["--ws", ws]
        return json.loads(self.state(*args, *fields, service=service))

    def dump(self, service=False):
        return json.loads(self.state("dump", service=service))

    def close(self):
        end_processes(self.procs)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LineReader:
    """Collects a process's output lines in a background thread, so tests can
    wait for a line without losing the ones after it."""

    def __init__(self, proc):
        import threading
        self.lines = []
        self.times = []  # arrival time (time.monotonic()) of each line
        self.ended = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.times.append(time.monotonic())
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def wait_for(self, predicate, timeout, start=0):
        """Index of the first line at or after `start` that satisfies
        predicate (a callable or a substring); raises TimeoutError."""
        if isinstance(predicate, str):
            needle = predicate
            predicate = lambda line: needle in line
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    raise TimeoutError("no matching line; output was:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)
