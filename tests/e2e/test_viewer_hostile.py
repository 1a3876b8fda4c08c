"""Our viewer against a hostile or stalled gateway and an unverified host,
through the viewer driver: a flood of frames while the flow is busy (memory
measured), a gateway that never completes the upgrade or whose name never
resolves, the window closed before the approval, a gateway that answers no
"ping" text or nothing at all or is late with its challenge, and the gate
before "pin_ok".

Run with a class name to run one class (ctest runs the classes as parallel
entries)."""
import asyncio
import os
import sys
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_host import AiortcHost  # noqa: E402
from fake_service.gateway import in_dns_hole, unresolved_ws_url  # noqa: E402
from viewer_rig import HOST_ID, HOST_NAME, ViewerRig, wait_until  # noqa: E402

LOGIN_TIMEOUT = "원격 중계 서버 인증 시간이 초과되었습니다."
CANCELLED = "연결을 취소했습니다."
EXPIRED = "스마트폰 승인 유효시간(3분)이 만료되었습니다. 다시 접속해 주세요."
OFFLINE = "대상 컴퓨터가 오프라인입니다."
SIGNALING_ERROR = "시그널링 오류가 발생했습니다."
USER_CLOSED = "원격 연결을 종료했습니다."
CREATE = "/v1/remote/2fa/create"
STATUS = "/v1/remote/2fa/status"
GATEWAY_LOST = "Signaling gateway lost: the signaling gateway sent nothing for "


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def phase_time(report, name):
    return next(p["t"] for p in report["phases"] if p["state"]["phase"] == name)


class ViewerTest(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)
        key = nacl.signing.SigningKey.generate()
        self.rig.add_host_device(HOST_ID, HOST_NAME, bytes(key.verify_key), online=False)


class Flood(ViewerTest):
    def test_frames_sent_during_a_slow_poll_wait_in_the_socket(self):
        rig = self.rig
        run = rig.driver("--approve", "none", timings={"approval_limit_secs": 60})
        conn = rig.viewer_connection()
        run.wait_line("PhoneApproval")

        mib = 1024 * 1024
        frames = ['{"type":"noise","pad":"%s"}' % ("x" * mib)] * 200           # over the frame limit
        frames += ["[" * (2 * mib) + "]" * (2 * mib)] * 3                       # deep and over the limit
        frames += ['{"type":"noise","pad":"%s"}' % ("y" * 90000)] * 300          # under it

        def flood(frames):
            async def send():
                for f in frames:
                    await rig.gw._send(conn, f)
            # Done once the viewer has read all of it, one frame at a time.
            asyncio.run_coroutine_threadsafe(send(), rig.svc.loop).result(60)

        # Each worker thread (one a core) keeps allocator caches for the
        # sizes it has handled: measured at 0.3 MiB a worker with glibc and
        # 0.8 MiB under AddressSanitizer. A first flood of the same frames
        # fills them, so what grows after it is what the viewer holds.
        flood(frames[::2])
        slow_poll = rig.svc.rest.script(STATUS, delay=6, times=1)
        wait_until(lambda: slow_poll.arrivals, 15, "a slow status poll")
        pid = run.proc.pid
        peak_before = memory_kib(pid, "VmHWM")
        flood(frames)
        growth = memory_kib(pid, "VmHWM") - peak_before
        print("peak memory grew by %d KiB during the flood" % growth, file=sys.stderr)
        self.assertLess(growth, 8 * 1024, "the viewer grew by %d KiB" % growth)

        # The connection still serves the flow: the push approves, the offer
        # goes out and the gateway's answer ends the session.
        rig.approvals.approve(rig.approvals.latest(), "push")
        report = run.report(60)
        self.assertEqual(report["end"], OFFLINE, report["output"])


class Stalled(ViewerTest):
    def test_a_gateway_that_never_upgrades_ends_the_session_within_11s(self):
        self.rig.gw.stall_handshake = True
        report = self.rig.driver("--approve", "none").report(30)
        self.assertEqual(report["end"], LOGIN_TIMEOUT, report["output"])
        ended = report["phases"][-1]["t"]
        self.assertGreaterEqual(ended, 9.5)
        self.assertLess(ended, 11.0)
        self.assertEqual(self.rig.svc.state.requests_to(CREATE), [])

    def test_a_gateway_name_that_never_resolves_ends_the_session_within_11s(self):
        if not in_dns_hole(self, __file__, 90):
            return
        rig = self.rig
        rig.viewer_box.seed("accountId=" + rig.account.id, "accessToken=" + rig.account.token,
                            http=rig.svc.url, ws=unresolved_ws_url(rig.svc.port))
        report = rig.driver("--approve", "none").report(60)
        self.assertEqual(report["end"], LOGIN_TIMEOUT, report["output"])
        ended = report["phases"][-1]["t"]
        self.assertGreaterEqual(ended, 9.5)
        self.assertLess(ended, 11.0)
        self.assertEqual(rig.gw.connections, [])

    def test_close_while_preparing_ends_at_once_and_asks_no_phone(self):
        cases = [("upgrade never answered", dict(stall_handshake=True)),
                 ("silent after the upgrade", dict(greeting=[]))]
        for what, gateway in cases:
            with self.subTest(what):
                for k, v in gateway.items():
                    setattr(self.rig.gw, k, v)
                report = self.rig.driver("--approve", "none", "--close-in", "Preparing").report(30)
                self.assertEqual(report["end"], CANCELLED, report["output"])
                self.assertLess(report["phases"][-1]["t"], 1.5)
                self.assertEqual([p["state"]["phase"] for p in report["phases"]], ["Ended"])
                time.sleep(0.5)
                self.assertEqual(self.rig.svc.state.requests_to(CREATE), [])
                self.rig.gw.stall_handshake = False
                self.rig.gw.greeting = None


class Silent(ViewerTest):
    def test_pongs_keep_the_approval_and_a_frozen_gateway_ends_it_within_two_keepalive_periods(self):
        # (answers "ping" texts, frozen once the code shows, end text)
        for answer_pings, frozen, end in ((True, False, EXPIRED), (False, False, EXPIRED),
                                          (False, True, SIGNALING_ERROR)):
            with self.subTest(answer_pings=answer_pings, frozen=frozen):
                self.rig.gw.answer_pings = answer_pings
                run = self.rig.driver("--approve", "none",
                                      timings={"keepalive": 1000, "approval_limit_secs": 4})
                conn = self.rig.viewer_connection(after=self.rig.connections_before)
                if frozen:
                    run.wait_line("PhoneApproval")
                    self.rig.gw.freeze(conn)
                report = run.report(30)
                self.assertEqual(report["end"], end, report["output"])
                waited = report["phases"][-1]["t"] - phase_time(report, "PhoneApproval")
                if frozen:
                    self.assertIn(GATEWAY_LOST + "2s", report["output"])
                    self.assertGreater(waited, 1.0)
                    self.assertLess(waited, 2.6)
                else:
                    # Four keepalive periods in the approval, each with its WebSocket ping.
                    self.assertNotIn(GATEWAY_LOST, report["output"])
                    self.assertGreaterEqual(len(conn.ws_pings), 4)

    def test_a_gateway_late_with_its_challenge_gets_the_login_s_own_read_not_the_silence_rule(self):
        # Nothing at all, not even a pong, for longer than two 1 s keepalive
        # periods: the login's 5 s read is what bounds that wait.
        # (first words after, end text)
        for delay, end in ((3, EXPIRED), (7, LOGIN_TIMEOUT)):
            with self.subTest(delay=delay):
                self.rig.gw.first_words_delay = delay
                report = self.rig.driver("--approve", "none",
                                         timings={"keepalive": 1000, "approval_limit_secs": 2}).report(30)
                self.assertEqual(report["end"], end, report["output"])
                self.assertNotIn(GATEWAY_LOST, report["output"])
                if end == LOGIN_TIMEOUT:
                    self.assertGreaterEqual(report["phases"][-1]["t"], 5.0)
                    self.assertNotIn("PhoneApproval", [p["state"]["phase"] for p in report["phases"]])


class AiortcTest(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)
        self.host = AiortcHost(self.rig)
        self.addCleanup(self.host.close)


class PrePinGate(AiortcTest):
    def test_before_pin_ok_nothing_but_the_pin_goes_to_the_host(self):
        # A wrong PIN keeps the pad up; the window then asks for everything.
        path = self.rig.viewer_box.path("early.bin")
        with open(path, "wb") as f:
            f.write(b"x" * 1000)
        report = self.rig.driver("--approve", "poll", "--pin", "000000", "--act-in", "PinEntry",
                                 "--text", "비밀 클립보드", "--key", "KeyA", "--click", "0.5,0.5", "--file", path,
                                 "--stream-secs", "2.5", timings={"ping": 300, "clipboard_poll": 200},
                                 host=self.host.name).report(60)
        self.assertEqual(report["end"], USER_CLOSED, report["output"])
        self.assertIn("local clipboard set", report["output"])
        self.assertNotIn("Streaming", [p["state"]["phase"] for p in report["phases"]])
        self.assertEqual([m.get("type") for m in self.host.received], ["pin_response"])


class SilentWhileStreaming(AiortcTest):
    def test_a_gateway_lost_once_the_channel_is_open_leaves_the_session_running(self):
        run = self.rig.driver("--approve", "poll", "--pin", "123456", "--stream-secs", "5",
                              timings={"keepalive": 1000}, host=self.host.name)
        conn = self.rig.viewer_connection(after=self.rig.connections_before)
        run.wait_line('"phase":"Streaming"', 60)
        self.rig.gw.freeze(conn)
        report = run.report(60)
        self.assertEqual(report["end"], USER_CLOSED, report["output"])
        self.assertIn(GATEWAY_LOST + "2s", report["output"])
        self.assertGreater(report["framesDecoded"], 0)


if __name__ == "__main__":
    unittest.main()
