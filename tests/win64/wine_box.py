"""Runs the Windows executable and its test tools under Wine.

A WineBox is a fresh Wine prefix under the build folder (made with wineboot,
20 to 60 s), optionally with an Xvfb display of its own, and one Wine server
that serves all its runs; closing it ends that server, the Wine processes and
the Xvfb, and removes the prefix and the server's folder in the temporary
folder.
"""
import glob
import os
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from mirovex_testlib import end_processes  # noqa: E402

BUILD_DIR = os.environ.get("MIROVEX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
WIN64_DIR = os.environ.get("MIROVEX_WIN64_DIR", os.path.join(BUILD_DIR, "win64"))
EXE = os.path.join(WIN64_DIR, "MirovexHost-Win64.exe")
WINE = os.environ.get("MIROVEX_WINE") or "wine"
WINESERVER = os.environ.get("MIROVEX_WINESERVER") or "wineserver"
XVFB = os.environ.get("MIROVEX_XVFB") or "Xvfb"


def require_build():
    """Fails with the build's log when the Windows executable was not built."""
    log = os.environ.get("MIROVEX_WIN64_LOG", "")
    if not os.path.exists(EXE):
        text = open(log, encoding="utf-8", errors="replace").read()[-6000:] if os.path.exists(log) else ""
        raise RuntimeError("the Windows executable was not built (%s):\n%s" % (EXE, text))


def tool(name):
    return os.path.join(WIN64_DIR, name + ".exe")


class WineBox:
    def __init__(self, name, display=False):
        require_build()
        self.prefix = os.path.join(WIN64_DIR, "wineprefix-" + name)
        self.home = self.prefix + "-home"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "NO_COLOR": "1",
            "NO_PROXY": "127.0.0.1,localhost,::1",
            "no_proxy": "127.0.0.1,localhost,::1",
            "MIROVEX_ICE_ADDRESSES": "127.0.0.1",
        }
        self.xvfb = None
        self.procs = []
        # A box left by an interrupted run is ended and made again.
        self._end_server()
        self._remove_folders()
        try:
            self._boot(display)
        except BaseException:
            self.close()
            raise

    def _boot(self, display):
        os.makedirs(self.home)
        if display:
            self._start_xvfb()
        p = subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        if p.returncode != 0:
            raise RuntimeError("wineboot failed with exit code %d: %s%s" % (
                p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")))
        if display:
            self._link_fonts()
        self._server("-w")
        # One server for the box's life, booted once here. The first process
        # of a fresh server boots the prefix: services.exe, the prefix's
        # auto-start services and the rest inherit that process's Unix
        # stderr. Booted by a run whose output is piped, they would hold the
        # pipe open and the run would wait for them (a minute, and for ever
        # once an auto-start service is installed). So the boot gets
        # /dev/null, and the server outlasts any pause between runs (a fresh
        # one would boot again); close() ends it.
        subprocess.run([WINESERVER, "-p900"], env=self.env, stdin=subprocess.DEVNULL, timeout=30)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        profiles = [d for d in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                    if os.path.basename(d) != "Public"]
        assert len(profiles) == 1, profiles
        self.profile = profiles[0]

    def _link_fonts(self):
        """Wine has none of Windows' fonts: Korean text in "Malgun Gothic" is
        drawn with NanumGothic (fonts-nanum), the symbols it lacks with DejaVu
        Sans and Symbola, as Windows links its own fonts."""
        nt = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"
        for key, value, kind, data in [
                (nt + r"\FontSubstitutes", "Malgun Gothic", "REG_SZ", "NanumGothic"),
                (nt + r"\FontLink\SystemLink", "NanumGothic", "REG_MULTI_SZ",
                 r"DejaVuSans.ttf,DejaVu Sans\0Symbola_hint.ttf,Symbola"),
                (nt + r"\FontLink\SystemLink", "Tahoma", "REG_MULTI_SZ",
                 r"NanumGothic.ttf,NanumGothic\0DejaVuSans.ttf,DejaVu Sans")]:
            p = subprocess.run([WINE, "reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f"], env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if p.returncode != 0:
                raise RuntimeError("reg add failed: " + p.stderr.decode("utf-8", "replace"))

    def _start_xvfb(self):
        r, w = os.pipe()
        # In a process group of its own, so that ending it ends whatever it started.
        self.xvfb = subprocess.Popen([XVFB, "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            ready, _, _ = select.select([f], [], [], 60)
            number = f.readline().strip() if ready else ""
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def _server(self, *args):
        subprocess.run([WINESERVER, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def path(self, *parts):
        """A path inside the Windows user's profile folder."""
        return os.path.join(self.profile, *parts)

    def vault(self):
        return self.path("AppData", "Local", "BrenlowStudio", "Mirovex", "vault.dpapi")

    def _env(self, extra):
        env = dict(self.env)
        env.update(extra or {})
        return env

    def run(self, exe, *args, env=None, timeout=120, input=None):
        """Runs a Windows program to its end; returns (code, stdout, stderr)."""
        p = subprocess.run([WINE, exe, *args], env=self._env(env), input=input, capture_output=True,
                           timeout=timeout, cwd=self.home)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self, exe, *args, env=None):
        """Starts a Windows program in the background (stdout piped, stderr merged)."""
        p = subprocess.Popen([WINE, exe, *args], env=self._env(env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.home)
        self.procs.append(p)
        return p

    def _end_server(self, grace=10):
        """Ends the prefix's Wine server and with it every Wine process of the
        prefix, and waits for it: SIGINT first, SIGKILL after `grace` seconds."""
        self._server("-k")
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=grace)
        except subprocess.TimeoutExpired:
            self._server("-k9")
            self._server("-w")

    def _remove_folders(self):
        # The server's folder (its lock file) is named in the prefix.
        for d in (server_dir(self.prefix, self.env), self.prefix, self.home):
            if d:
                shutil.rmtree(d, ignore_errors=True)

    def close(self):
        """Ends every process the box started, each step whatever the others
        did, then removes the prefix, the home and the server's folder; raises
        the first error once all that is done."""
        errors = []
        for step in (lambda: end_processes(self.procs, grace=10), self._end_server,
                     lambda: end_group(self.xvfb, grace=10)):
            try:
                step()
            except BaseException as e:
                errors.append(e)
        self.procs = []
        self.xvfb = None
        self._remove_folders()
        if errors:
            raise errors[0]


def end_group(p, grace):
    """Ends a process started in a session of its own and every process of its
    group: SIGTERM, SIGKILL to those left after `grace` seconds. The leader is
    reaped only at the end: until then its id, the group's, cannot be given to
    another process, so no signal reaches a group that merely reused the id."""
    if p is None:
        return
    deadline = time.monotonic() + grace
    sig = signal.SIGTERM
    while True:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            break
        if sig == signal.SIGKILL:
            break
        while leader_running(p) or group_alive(p.pid):
            if time.monotonic() > deadline:
                sig = signal.SIGKILL
                break
            time.sleep(0.05)
        else:
            break
    p.wait()


def leader_running(p):
    """Whether the process still runs, without reaping it once it has ended."""
    if p.returncode is not None:
        return False
    try:
        return os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def group_alive(pgid):
    """Whether a process of the group still runs (zombies, which wait for
    whoever reaps them, do not count)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="ascii", errors="replace") as f:
                state, _ppid, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, IndexError, ValueError):
            continue
        if int(group) == pgid and state != "Z":
            return True
    return False


def server_dir(prefix, env):
    """The folder a Wine server makes for the prefix in the temporary folder
    (it holds the server's socket and lock and outlives the server), or None.
    The prefix's file "wineserver" names it."""
    try:
        with open(os.path.join(prefix, "wineserver"), encoding="utf-8") as f:
            name = f.read().strip()
    except OSError:
        return None
    if not name.startswith("wine-") or os.sep in name:
        return None
    return os.path.join(env.get("TMPDIR") or "/tmp", name)


def wait_until(predicate, timeout, step=0.2):
    """True as soon as predicate() is; False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())
