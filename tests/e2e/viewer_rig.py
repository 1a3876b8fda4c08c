"""Rigs for end-to-end tests of the viewer: a fake service, a viewer sandbox
of the account, optionally our own console host in a second sandbox, and the
viewer driver (tests/tools/viewer_driver.cpp) that runs one session.

    with ViewerRig() as rig:
        run = rig.driver("--approve", "poll", "--pin", "123456")
        report = run.report()
"""
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys
import time

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import BUILD_DIR, LineReader, Sandbox  # noqa: E402
from fake_service import FakeService  # noqa: E402

DRIVER = os.path.join(BUILD_DIR, "mirovex-viewer-driver")
HOST_ID = "host-1"
HOST_NAME = "HOST-PC"
PIN = "123456"
# Shortened durations for tests (milliseconds; the approval limit in seconds).
FAST = {"ice_gathering": 300, "final_flush": 1000}


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DriverRun:
    """One running driver: its output lines as they come, and its report."""

    def __init__(self, proc):
        self.proc = proc
        self.out = LineReader(proc)

    def wait_line(self, needle, timeout=30):
        return self.out.lines[self.out.wait_for(needle, timeout)]

    def report(self, timeout=120):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("driver did not end; output:\n" + self.out.text())
        self.out._thread.join(5)
        for line in reversed(self.out.lines):
            if line.startswith("{"):
                report = json.loads(line)
                report["output"] = self.out.text()
                return report
        raise AssertionError("no report; output:\n" + self.out.text())

    def phases(self, report=None):
        return [p["state"]["phase"] for p in (report or self.report())["phases"]]


class ViewerRig:
    """The grants and the relayed offers name the fake service's STUN server;
    with stun_answers=False it never answers (gathering then ends at its time
    limit, as behind a filtered network). `host_args` () makes the host the
    standalone GUI (which logs nothing). With a `relay` (a
    loss_relay.LossRelay, owned by the test) all ICE traffic between the
    viewer and the host goes through it."""

    def __init__(self, host=True, pin=PIN, screen=(1280, 720), host_env=None, host_args=("--console",),
                 stun_answers=True, relay=None):
        self.svc = FakeService().start()
        self.gw = self.svc.gateway
        self.approvals = self.svc.approvals
        self.account = self.svc.state.add_account()
        self.svc.stun.answer = stun_answers
        self.stun_url = self.svc.stun_url
        self.approvals.ice_servers = [{"urls": [self.stun_url]}]
        self._relay_ice_servers()
        if relay is not None:
            self.gw.relay_rewrite = relay.rewriter(HOST_ID)
        self.host_box = None
        self.host_proc = None
        if host:
            self._start_host(pin, screen, host_env or {}, host_args)
        self.viewer_box = self._signed_in_box("VIEWER-PC")
        self.viewer_clipboard = self.viewer_box.path("clipboard.bin")
        self._runs = []
        self._extra_boxes = []

    def _relay_ice_servers(self):
        self.gw.offer_ice_servers = lambda: [{"urls": [self.stun_url]}]

    def _start_host(self, pin, screen, extra_env, host_args):
        box = self.host_box = Sandbox(computer_name=HOST_NAME)
        rec = box.seed("accountId=" + self.account.id, "accessToken=" + self.account.token,
                       "deviceId=" + HOST_ID, "deviceName=" + HOST_NAME, http=self.svc.url, ws=self.svc.ws_url)
        public = bytes(nacl.signing.SigningKey(base64.b64decode(rec["privateKeyRawBase64"])).verify_key)
        self.add_host_device(HOST_ID, HOST_NAME, public)
        if pin:
            code, out, err = box.run("--set-pin", pin)
            assert code == 0, out + err
        self.host_clipboard = box.path("clipboard.bin")
        self.host_journal = box.path("input.jsonl")
        self.host_downloads = box.path("profile", "Downloads", "Mirovex")
        env = {"MIROVEX_STANDIN_SCREEN_WIDTH": str(screen[0]), "MIROVEX_STANDIN_SCREEN_HEIGHT": str(screen[1]),
               "MIROVEX_STANDIN_CLIPBOARD": self.host_clipboard, "MIROVEX_STANDIN_INPUT_JOURNAL": self.host_journal,
               "MIROVEX_LOG": "info"}
        env.update(extra_env)
        self.host_proc = box.start(*host_args, env=env)
        self.host_out = LineReader(self.host_proc)
        self.host_conn = self.gw.wait_online(HOST_ID, 20)

    def add_host_device(self, device_id, name, public_key_bytes, online=True):
        return self.svc.state.add_device(id=device_id, account_id=self.account.id, role="host", name=name,
                                         public_key=base64.b64encode(public_key_bytes).decode(),
                                         key_fingerprint=hashlib.sha256(public_key_bytes).hexdigest(), online=online)

    def _signed_in_box(self, computer_name):
        """A viewer PC's sandbox, signed in to the account."""
        box = Sandbox(computer_name=computer_name)
        box.seed("accountId=" + self.account.id, "accessToken=" + self.account.token,
                 http=self.svc.url, ws=self.svc.ws_url)
        return box

    def add_viewer_box(self, computer_name):
        """Another viewer PC of the account, for driver(box=...)."""
        box = self._signed_in_box(computer_name)
        self._extra_boxes.append(box)
        return box

    def driver(self, *args, host=HOST_NAME, timings=None, env=None, box=None):
        """Starts the driver (in the viewer sandbox unless `box` names
        another); `connections_before` tells viewer_connection which
        connection is its."""
        box = box or self.viewer_box
        self.connections_before = self.connection_count()
        t = dict(FAST)
        t.update(timings or {})
        argv = [DRIVER, "--host", host]
        for k, v in t.items():
            argv += ["--timing", "%s=%d" % (k, v)]
        argv += list(args)
        denv = {"MIROVEX_STANDIN_CLIPBOARD": box.path("clipboard.bin"), "MIROVEX_LOG": "warn"}
        denv.update(env or {})
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=box._env(denv), cwd=box.root)
        run = DriverRun(proc)
        self._runs.append(run)
        return run

    def viewer_connection(self, timeout=20, after=0):
        """The latest gateway connection numbered above `after` that is not the host's."""
        def latest():
            return [c for c in self.gw.connections
                    if c.number > after and not (self.host_proc and c is self.host_conn)]
        self.svc.state.wait_for(lambda: bool(latest()), timeout)
        return latest()[-1]

    def connection_count(self):
        with self.svc.state.lock:
            return len(self.gw.connections)

    # ---- the host's stand-ins -------------------------------------------------

    def host_log(self, needle, timeout=10):
        return self.host_out.wait_for(needle, timeout)

    def set_host_clipboard(self, text):
        write_clipboard(self.host_clipboard, text)

    def close(self):
        for run in self._runs:
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
            run.proc.stdout.close()
        if self.host_box:
            self.host_box.close()
        for box in self._extra_boxes:
            box.close()
        self.viewer_box.close()
        self.svc.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_clipboard(path, text):
    tmp = path + ".test"
    with open(tmp, "wb") as f:
        f.write(text.encode("utf-16-le") + b"\0\0")
    os.replace(tmp, path)


def read_clipboard(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-16-le").split("\0", 1)[0]
    except FileNotFoundError:
        return None


def wait_until(predicate, timeout, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
