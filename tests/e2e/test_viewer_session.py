"""Our viewer against our own console host: two sandboxes of one account on
one fake service, real WebRTC over 127.0.0.1. Approval by poll and by push,
a wrong PIN then the right one, pictures of the stand-in desktop at the
host's screen size, a key and a click in the host's input journal, clipboard
text both ways without echo, a 5 MB file saved byte for byte, and the
hang-up seen by both sides. The host's end of a session without a hang-up
(its gateway connection gone, a newer offer before the PIN) ends the viewer
within 2 s with the host's text; a killed host ends it as a failed
connection.

Run with class names to run some classes (ctest runs them as separate
entries)."""
import hashlib
import json
import os
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from viewer_rig import PIN, ViewerRig, read_clipboard, wait_until  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The stand-in desktop's eight bars, left to right (RGB).
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
        (0, 0, 0)]
TOLERANCE = 24
HUNG_UP = "Viewer hung up session; ready for next P2P connection"
HOST_ENDED = "대상 컴퓨터에서 원격 연결을 종료했습니다."
FAILED_END = "네트워크 방화벽 설정으로 직접 연결이 제한되었습니다."
ENDED_LINE = '"phase":"Ended"'


def read_png_rgba(path):
    """Width, height and rows of RGBA bytes of an 8-bit RGBA PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class OwnHost(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(screen=(WIDTH, HEIGHT))
        self.addCleanup(self.rig.close)

    def journal(self):
        try:
            with open(self.rig.host_journal) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def test_poll_approval_wrong_then_right_pin_media_input_clipboard_file_and_hangup(self):
        rig = self.rig
        payload = os.urandom(5 * 1000 * 1000)
        path = rig.viewer_box.path("five-mb.bin")
        with open(path, "wb") as f:
            f.write(payload)
        png = rig.viewer_box.path("last.png")
        rig.set_host_clipboard("before the PIN")
        run = rig.driver("--approve", "poll", "--pin", "654321", "--pin", PIN, "--text", "뷰어에서 복사",
                         "--key", "KeyA", "--click", "0.25,0.75", "--file", path, "--stream-secs", "12",
                         "--png", png)
        run.wait_line("first picture decoded", 90)
        # The host's clipboard text reaches the viewer, and is not sent back.
        wait_until(lambda: read_clipboard(rig.host_clipboard) == "뷰어에서 복사", 10, "viewer text on the host")
        rig.set_host_clipboard("호스트에서 복사")
        wait_until(lambda: read_clipboard(rig.viewer_clipboard) == "호스트에서 복사", 10, "host text on the viewer")
        saved = os.path.join(rig.host_downloads, "five-mb.bin")
        wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) == len(payload), 60, "the saved file")
        report = run.report(120)
        out = report["output"]

        phases = [p["state"] for p in report["phases"]]
        names = [p["phase"] for p in phases]
        # The countdown may tick before the approving poll answers.
        while names[1:2] == ["PhoneApproval"]:
            names.pop(0)
        self.assertEqual(names[:3], ["PhoneApproval", "Connecting", "Connecting"], out)
        self.assertIn({"phase": "PinEntry", "attemptsLeft": 5}, phases)
        self.assertIn({"phase": "PinEntry", "attemptsLeft": 4, "error": "비밀번호가 일치하지 않습니다 (남은 기회 4회)"},
                      phases)
        self.assertEqual(names[-2:], ["Streaming", "Ended"])
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.")
        self.assertEqual(report["remoteSize"], [WIDTH, HEIGHT])
        self.assertEqual((report["width"], report["height"]), (WIDTH, HEIGHT))
        self.assertGreater(report["framesDecoded"], 100, out)
        self.assertIn("rttMs", report)
        self.assertTrue(report["notice"].startswith("✓ 파일 전송 완료: "), report.get("notice"))

        with open(saved, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(payload).digest())
        # The host's text set after the PIN arrived once and went no further.
        self.assertEqual(read_clipboard(rig.host_clipboard), "호스트에서 복사")

        # A key and a click in the host's input journal.
        records = [tuple(r) for call in self.journal() for r in call["records"]]
        self.assertIn(("keyboard", 0, 0x1E, 0x8, 0, 0, 0), records)
        self.assertIn(("keyboard", 0, 0x1E, 0xA, 0, 0, 0), records)
        self.assertTrue(any(r[0] == "mouse" and r[3] & 0x2 and r[4:6] == (16384, 49151) for r in records), records)

        # The picture: the desktop's bars at the host's size.
        w, h, rows = read_png_rgba(png)
        self.assertEqual((w, h), (WIDTH, HEIGHT))
        y = HEIGHT * 3 // 8
        for i, colour in enumerate(BARS):
            x = (2 * i + 1) * WIDTH // 16
            px = tuple(rows[y][x * 4:x * 4 + 3])
            self.assertTrue(all(abs(a - b) <= TOLERANCE for a, b in zip(px, colour)), "bar %d: %s" % (i, px))

        # The hang-up reached the host.
        rig.host_log(HUNG_UP, 10)

    def test_push_approval_and_host_side_hangup(self):
        rig = self.rig
        run = rig.driver("--approve", "push", "--pin", PIN, "--stream-secs", "60")
        run.wait_line("first picture decoded", 90)
        # The host's cut ends the viewer with the host's text.
        conn = rig.viewer_connection()
        offer = conn.messages("rtc_offer")[-1]
        rig.gw.send(conn, {"type": "rtc_hangup", "sessionId": offer["sessionId"], "reason": "host_cut"})
        report = run.report(60)
        self.assertEqual(report["end"], "대상 컴퓨터에서 원격 연결을 종료했습니다.", report["output"])
        self.assertGreater(report["framesDecoded"], 0)
        self.assertEqual(rig.approvals.latest().status, "PENDING")  # approved by the push alone
        # The viewer closed its peer connection: the host sees the session end.
        rig.host_log("WebRTC P2P state", 15)


def relayed_offers(conn):
    return sum('"rtc_offer"' in text for text in list(conn.sent))


class HostEnds(unittest.TestCase):
    """The host ends the session and no hang-up reaches the viewer: the
    viewer learns of it from the connection itself."""

    def setUp(self):
        self.rig = ViewerRig(screen=(WIDTH, HEIGHT))
        self.addCleanup(self.rig.close)

    def streaming(self, *extra):
        run = self.rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "90", *extra)
        run.wait_line("first picture decoded", 90)
        return run

    def ended_within(self, run, start, timeout):
        """The driver's report and the seconds from `start` to its Ended line."""
        run.wait_line(ENDED_LINE, timeout)
        took = time.monotonic() - start
        return run.report(60), took

    def assert_no_hangup_reached(self, conn):
        self.assertFalse([t for t in list(conn.sent) if '"rtc_hangup"' in t])

    def test_the_gateway_closing_the_hosts_connection_ends_the_viewer_within_2s(self):
        rig = self.rig
        run = self.streaming()
        conn = rig.viewer_connection(after=rig.connections_before)
        closed = time.monotonic()
        rig.gw.close(rig.host_conn)
        report, took = self.ended_within(run, closed, 10)
        out = report["output"]
        print("viewer ended %.2f s after the host's gateway connection closed" % took, file=sys.stderr)
        self.assertEqual(report["end"], HOST_ENDED, out)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], out)
        self.assertLess(took, 2.0, out)
        self.assert_no_hangup_reached(conn)

    def test_a_newer_offer_before_the_pin_ends_the_first_viewer_on_its_pin_pad(self):
        rig = self.rig
        cases = [("another viewer PC", lambda: rig.add_viewer_box("SECOND-PC")),
                 ("a second window on the same PC", lambda: None)]
        for what, box in cases:
            with self.subTest(what):
                first = rig.driver("--approve", "poll")
                first.wait_line('"phase":"PinEntry"', 90)
                first_conn = rig.viewer_connection(after=rig.connections_before)
                offers = relayed_offers(rig.host_conn)
                second = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "1", box=box())
                wait_until(lambda: relayed_offers(rig.host_conn) > offers, 60, "the second offer at the host")
                relayed = time.monotonic()
                report, took = self.ended_within(first, relayed, 10)
                out = report["output"]
                print("%s: first viewer ended %.2f s after the second offer reached the host" % (what, took),
                      file=sys.stderr)
                self.assertEqual(report["end"], HOST_ENDED, out)
                self.assertEqual(first.phases(report)[-2:], ["PinEntry", "Ended"], out)
                self.assertLess(took, 2.0, out)
                self.assert_no_hangup_reached(first_conn)
                # The host took the newer viewer.
                report = second.report(120)
                self.assertEqual(second.phases(report)[-2:], ["Streaming", "Ended"], report["output"])
                self.assertEqual(report["end"], "원격 연결을 종료했습니다.")

    def test_a_killed_host_ends_the_viewer_with_the_failed_connection_text(self):
        rig = self.rig
        run = self.streaming()
        killed = time.monotonic()
        rig.host_proc.kill()
        rig.host_proc.wait()
        # No close: the viewer waits out the connection's 30 s of silence.
        report, took = self.ended_within(run, killed, 45)
        print("viewer ended %.2f s after the host was killed" % took, file=sys.stderr)
        self.assertEqual(report["end"], FAILED_END, report["output"])


class SilentStun(unittest.TestCase):
    """A STUN server that never answers (a filtered network): both sides ask
    it, gathering ends at its time limit and the session still streams."""

    def test_session_streams_without_a_stun_answer(self):
        rig = ViewerRig(screen=(WIDTH, HEIGHT), stun_answers=False)
        self.addCleanup(rig.close)
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "1")
        report = run.report(120)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], report["output"])
        self.assertGreater(report["framesDecoded"], 0)
        self.assertGreater(rig.svc.stun.requests, 0)


if __name__ == "__main__":
    unittest.main()
