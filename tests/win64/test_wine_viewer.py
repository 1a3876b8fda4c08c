"""The Windows viewer under Wine against our Linux host, end to end on
loopback: the viewer driver built for Windows (tests/tools) runs whole
sessions (phone approval, offer, PIN, pictures) against "--console" of the
Linux build through the fake service. Every session must show its first
picture within 3 s of the approval. The sessions are approved in turn by the
gateway's push and by a status poll (which the driver's approval may just
miss, leaving 1.5 s to the next poll). MIROVEX_WINE_VIEWER_RUNS sets the
number of sessions (2 by default); each session's road from the approval
(approval seen, offer sent, offer accepted by the host, answer, connected,
PIN pad, PIN accepted, first picture) is printed, so that a slow step shows
itself."""
import calendar
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from wine_box import WineBox, tool  # noqa: E402
from viewer_rig import FAST, HOST_NAME, PIN, ViewerRig  # noqa: E402

RUNS = int(os.environ.get("MIROVEX_WINE_VIEWER_RUNS", "2"))
APPROVALS = ("push", "poll")
APPROVAL_TO_PICTURE_SECS = 3.0
# The host's log, with the offer's acceptance, says when each step passed it.
HOST_LOG = "info,mirovex_host_win::signaling=debug"
STAMP = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z ")
DRIVER_LINE = re.compile(r"^\[\s*([0-9.]+) s\] ")


class StampedLines:
    """A process's output lines, each with the monotonic time it arrived."""

    def __init__(self, proc):
        self.lines = []
        self._thread = threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def join(self, timeout):
        self._thread.join(timeout)

    def text(self):
        return "\n".join(l for _, l in self.lines)


def host_line_time(line, wall_to_mono):
    """The monotonic time of a host log line, from its UTC stamp."""
    m = STAMP.match(line)
    if not m:
        return None
    y, mo, d, h, mi, s, us = (int(g) for g in m.groups())
    return calendar.timegm((y, mo, d, h, mi, s)) + us / 1e6 - wall_to_mono


class WindowsViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when this set-up fails, and each whatever the others did.
        cls.rig = ViewerRig(host_env={"MIROVEX_LOG": HOST_LOG})
        cls.addClassCleanup(cls.rig.close)
        cls.box = WineBox("viewer")
        cls.addClassCleanup(cls.box.close)
        code, out, err = cls.box.run(tool("mirovex-state"), "seed", "--http", cls.rig.svc.url, "--ws",
                                     cls.rig.svc.ws_url, "accountId=" + cls.rig.account.id,
                                     "accessToken=" + cls.rig.account.token)
        assert code == 0, out + err

    def session(self, approve):
        """One session; returns its report and its road: seconds after the
        approval at which each step was seen (missing steps left out)."""
        args = ["--host", HOST_NAME, "--approve", approve, "--pin", PIN, "--stream-secs", "1", "--min-frames", "1"]
        for name, ms in FAST.items():
            args += ["--timing", "%s=%d" % (name, ms)]
        host_lines = len(self.rig.host_out.lines)
        connections = self.rig.connection_count()
        wall_to_mono = time.time() - time.monotonic()
        proc = self.box.start(tool("mirovex-viewer-driver"), *args, env={"MIROVEX_LOG": "warn"})
        out = StampedLines(proc)
        try:
            proc.wait(180)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.join(5)
        reports = [l for _, l in out.lines if l.startswith("{")]
        self.assertTrue(reports, out.text())
        report = json.loads(reports[-1])
        output = out.text() + "\n--- host ---\n" + "\n".join(self.rig.host_out.lines[host_lines:])

        # The driver's clock starts where its printed times and the lines'
        # arrival agree best.
        origins = [t - float(m.group(1)) for t, l in out.lines for m in [DRIVER_LINE.match(l)] if m]
        if "approvedSecs" not in report or not origins:
            return report, {}, output
        origin = min(origins)
        approved = origin + report["approvedSecs"]
        road = {}

        def seen(step, when):
            if when is not None and step not in road:
                road[step] = round(when - approved, 3)

        for p in report["phases"]:
            state = p["state"]
            if state["phase"] == "Connecting":
                seen("approval seen" if "승인 완료" in state["detail"] else "answer verified", origin + p["t"])
            elif state["phase"] in ("PinEntry", "Streaming"):
                seen({"PinEntry": "PIN pad", "Streaming": "PIN ok"}[state["phase"]], origin + p["t"])
        with self.rig.svc.state.lock:
            conns = list(self.rig.gw.connections)
        for c in conns:
            for f in list(c.frames):
                if f.kind != "text" or f.time < approved - 1:
                    continue
                kind = json.loads(f.data).get("type")
                if c.number > connections and kind == "rtc_offer":
                    seen("offer sent", f.time)
                elif c is self.rig.host_conn and kind == "rtc_answer":
                    seen("answer sent", f.time)
        for line in self.rig.host_out.lines[host_lines:]:
            if "Accepted WebRTC offer" in line:
                seen("offer accepted", host_line_time(line, wall_to_mono))
            elif "WebRTC P2P state" in line and line.endswith(": connected"):
                seen("connected", host_line_time(line, wall_to_mono))
        if "firstPictureSecs" in report:
            seen("first picture", origin + report["firstPictureSecs"])
        return report, dict(sorted(road.items(), key=lambda kv: kv[1])), output

    def test_sessions_reach_the_picture_soon_after_the_approval(self):
        slow = []
        delays = []
        for n in range(RUNS):
            approve = APPROVALS[n % len(APPROVALS)]
            report, road, output = self.session(approve)
            print("session %d (%s): %s" % (n + 1, approve, json.dumps(road, ensure_ascii=False)), flush=True)
            if "firstPictureSecs" not in report or report.get("framesDecoded", 0) == 0:
                slow.append("session %d showed no picture (%s):\n%s" % (n + 1, report.get("end"), output))
                continue
            delay = report["firstPictureSecs"] - report["approvedSecs"]
            delays.append(round(delay, 3))
            if delay >= APPROVAL_TO_PICTURE_SECS:
                slow.append("session %d: first picture %.3f s after the approval:\n%s" % (n + 1, delay, output))
        print("approval to first picture (s):", delays, flush=True)
        self.assertFalse(slow, "\n\n".join(slow))


if __name__ == "__main__":
    unittest.main()
