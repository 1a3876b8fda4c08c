"""Our viewer against a host played by aiortc: the signed answer over the
canonical fingerprint lists, the PIN challenge with a wrong and then the
right PIN, H.264 from aiortc's encoder decoded at its size and colours, a
host key substituted by the approval, and the host's own close of its peer
connection."""
import asyncio
import base64
import hashlib
import os
import sys
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_host import HEIGHT, LEFT, RIGHT, WIDTH, AiortcHost  # noqa: E402
from test_viewer_session import read_png_rgba  # noqa: E402
from viewer_rig import ViewerRig  # noqa: E402

TOLERANCE = 24


class AgainstAiortc(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)

    def host(self, **kw):
        h = AiortcHost(self.rig, **kw)
        self.addCleanup(h.close)
        return h

    def test_session_with_an_independent_host(self):
        host = self.host()
        png = self.rig.viewer_box.path("aiortc.png")
        run = self.rig.driver("--approve", "poll", "--pin", "000000", "--pin", "123456",
                              "--stream-secs", "3", "--min-frames", "11", "--png", png, host=host.name)
        report = run.report(120)
        out = report["output"]
        phases = [p["state"] for p in report["phases"]]
        self.assertIn({"phase": "PinEntry", "attemptsLeft": 4, "error": "비밀번호가 일치하지 않습니다 (남은 기회 4회)"},
                      phases, out)
        self.assertIn({"phase": "Streaming"}, phases)
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.")
        self.assertGreater(report["framesDecoded"], 10, out)
        self.assertEqual((report["width"], report["height"]), (WIDTH, HEIGHT))
        # "set_quality" answers "pin_ok"; pings follow once the PIN passed.
        types = [m.get("type") for m in host.received]
        self.assertEqual(types.count("pin_response"), 2)
        self.assertIn("set_quality", types)
        self.assertLess(types.index("pin_response"), types.index("set_quality"))
        self.assertEqual(host.received[0]["scheme"], "scram_v2")
        self.assertIs(host.received[0]["desktopViewer"], True)
        self.assertIn("ping", types)
        w, h, rows = read_png_rgba(png)
        self.assertEqual((w, h), (WIDTH, HEIGHT))
        for x, colour in ((WIDTH // 4, LEFT), (3 * WIDTH // 4, RIGHT)):
            px = tuple(rows[HEIGHT // 2][x * 4:x * 4 + 3])
            self.assertTrue(all(abs(a - b) <= TOLERANCE for a, b in zip(px, colour)), "%s, not %s" % (px, colour))

    def test_a_host_key_substituted_by_the_approval_is_refused(self):
        foreign = nacl.signing.SigningKey.generate()
        host = self.host(signing_key=foreign)
        public = bytes(foreign.verify_key)
        self.rig.approvals.auto = "push"
        original = self.rig.approvals.grant_for

        def grant_for(req, **overrides):
            grant = original(req, **overrides)
            grant["host"] = {"publicKey": base64.b64encode(public).decode(),
                             "keyFingerprint": hashlib.sha256(public).hexdigest()}
            return grant
        self.rig.approvals.grant_for = grant_for
        report = self.rig.driver("--approve", "none", "--pin", "123456", host=host.name).report(60)
        self.assertEqual(report["end"], "호스트 Ed25519 공개키 서명 검증에 실패했습니다.", report["output"])
        self.assertNotIn("PinEntry", [p["state"]["phase"] for p in report["phases"]])

    def test_answer_and_control_end_texts(self):
        cases = [
            ("claimed fingerprint in lower case", {"answer": lambda a: dict(a, hostDtlsFp=a["hostDtlsFp"].lower())},
             "호스트 보안 인증서 지문이 일치하지 않아 차단했습니다."),
            ("no signature", {"answer": lambda a: {k: v for k, v in a.items() if k != "dtlsSignature"}},
             "호스트 Ed25519 공개키 서명 검증에 실패했습니다."),
            ("expiry after the PIN", {"after": [{"type": "session_expired"}]}, "원격 세션 이용 시간이 종료되었습니다."),
        ]
        for i, (what, change, end) in enumerate(cases):
            with self.subTest(what):
                host = self.host(device_id="aiortc-%d" % i, name="AIORTC-%d" % i)
                host.answer_edit = change.get("answer")
                host.after_pin_ok = change.get("after", [])
                report = self.rig.driver("--approve", "push", "--pin", "123456", "--stream-secs", "20",
                                         host=host.name).report(60)
                self.assertEqual(report["end"], end, report["output"])

    def test_the_hosts_close_of_its_peer_connection_ends_the_session_within_2s(self):
        host = self.host()
        closed = []

        async def close_after_a_second(pc):
            await asyncio.sleep(1)
            closed.append(time.monotonic())
            await pc.close()
        host.on_pin_ok = close_after_a_second
        run = self.rig.driver("--approve", "poll", "--pin", "123456", "--stream-secs", "60", host=host.name)
        run.wait_line('"phase":"Ended"', 90)
        ended = time.monotonic()
        report = run.report(60)
        out = report["output"]
        self.assertEqual(report["end"], "대상 컴퓨터에서 원격 연결을 종료했습니다.", out)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], out)
        self.assertTrue(closed, out)
        print("viewer ended %.2f s after the aiortc host closed" % (ended - closed[0]), file=sys.stderr)
        self.assertLess(ended - closed[0], 2.0, out)

    def test_granted_time_runs_out_after_the_pin(self):
        host = self.host()
        self.rig.approvals.duration_sec = 2
        report = self.rig.driver("--approve", "poll", "--pin", "123456", "--stream-secs", "30",
                                 timings={"session_countdown": 300}, host=host.name).report(60)
        self.assertEqual(report["end"], "세션 이용 시간이 만료되었습니다.", report["output"])
        streaming = next(p["t"] for p in report["phases"] if p["state"]["phase"] == "Streaming")
        self.assertLess(report["phases"][-1]["t"] - streaming, 2.0)


if __name__ == "__main__":
    unittest.main()
