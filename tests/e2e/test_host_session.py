"""End-to-end tests of the console host's sessions: the signed answer, the
PIN gate, the control channel's intake and dispatch, the clipboard, expiry,
hang-up and the busy rule, against the fake gateway and an aiortc viewer.

Every test has its own fake service, sandbox and host. Run with a class name
to run one class (ctest runs the classes as parallel entries)."""
import asyncio
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_viewer import HOST_ID, PIN_OK_LOG, HostRig  # noqa: E402

NOT_CONFIGURED = {"type": "pin_not_configured",
                  "error": "대상 Windows PC에 6자리 로컬 보안 PIN이 아직 설정되지 않았습니다."}
LOCKOUT_WARN = "mirovex_host_win::webrtc_session: PIN failed -> locking out & closing WebRTC session"
HUNG_UP = "Viewer hung up session; ready for next P2P connection"
WRONG = "A" * 43 + "="  # 32 zero bytes: a well-formed, wrong proof


def sized(message, size):
    """`message` as compact JSON text padded to `size` bytes with an unknown member."""
    text = json.dumps(dict(message, pad=""), separators=(",", ":"))
    return text[:-2] + "x" * (size - len(text)) + text[-2:]


class RigTest(unittest.TestCase):
    PIN = "123456"
    SCREEN = (1366, 767)

    def setUp(self):
        self.rig = HostRig(pin=self.PIN, screen=self.SCREEN)
        self.addCleanup(self.rig.close)

    def run_scenario(self, coro, timeout=120):
        self.rig.run(coro, timeout)


class GateAndControl(RigTest):
    def test_answer_gate_and_dispatch(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Gate Phone")
            s = await viewer.offer()
            answer = await s.answered(5)  # signature checked over both canonical lists
            self.assertLess(s.answered_at - s.offered_at, 1.5)
            self.assertEqual(answer["fromHostId"], HOST_ID)
            self.assertEqual(answer["targetViewerId"], viewer.id)
            self.assertEqual(answer["sdp"]["type"], "answer")
            # A candidate may be gathered after the answer went out: trickled
            # within a bound, not necessarily by the time the answer arrives.
            deadline = time.monotonic() + 5
            while not rig.host_conn.messages("rtc_ice") and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            ice = rig.host_conn.messages("rtc_ice")
            self.assertTrue(ice, "no trickled candidate within 5 s of the answer")
            for m in ice:
                self.assertEqual((m["targetDeviceId"], m["sessionId"]), (viewer.id, s.id))
                self.assertTrue(m["candidate"]["candidate"].startswith("candidate:"))

            c = await s.challenge()
            self.assertEqual((c["sessionId"], c["viewerDtlsFp"], c["hostDtlsFp"]), (s.id, s.viewer_fp, s.host_fp))
            self.assertEqual((c["logicalWidth"], c["logicalHeight"], c["scheme"]), (1366, 766, "scram_v2"))

            # Before the gate: pings, input and an oversized proof do nothing.
            first_nonce = s.nonce
            s.send({"type": "ping", "ts": 1})
            s.send({"type": "key", "code": "KeyA"})
            s.send(sized({"type": "pin_response", "proof": s.proof(self.PIN)}, 8193))
            await s.messages.none(1.0)
            self.assertEqual(rig.input_calls(), [])

            # A wrong proof of 8,192 bytes is checked: it is the first counted failure.
            s.send(sized({"type": "pin_response", "proof": WRONG}, 8192))
            failed = await s.next("pin_failed")
            self.assertEqual(failed["attemptsRemaining"], 4)
            self.assertNotEqual(failed["nonce"], first_nonce)
            s.nonce = failed["nonce"]
            s.send({"type": "pin_response", "proof": s.proof(self.PIN, nonce=first_nonce)})
            failed = await s.next("pin_failed")
            self.assertEqual(failed["attemptsRemaining"], 3)
            s.nonce = failed["nonce"]
            mark = rig.log_count()
            ok = await s.pass_pin(self.PIN)
            self.assertEqual(ok, {"type": "pin_ok", "logicalWidth": 1366, "logicalHeight": 766, "platform": "windows"})
            await rig.wait_log(PIN_OK_LOG, 5, mark)

            # After it.
            for ts in (1234, "abc"):
                self.assertEqual(await s.ping(ts), {"type": "pong", "ts": ts})
            s.send({"type": "ping"})
            self.assertEqual(await s.next(), {"type": "pong", "ts": 0})
            s.send(b'{"type":"ping","ts":5}')
            s.send('[{"type":"ping","ts":6}]')
            s.send(sized({"type": "ping", "ts": 7}, 3_145_729))
            s.send(sized({"type": "ping", "ts": 8}, 3_145_728))
            self.assertEqual(await s.next(timeout=30), {"type": "pong", "ts": 8})
            s.send({"type": "pin_response", "proof": s.proof(self.PIN)})
            s.send({"type": "set_quality", "fps": 60, "maxBitrateKbps": 14000, "maxSide": 2560, "showsCursor": False})
            await s.messages.none(1.0)

            # A second "control" channel and one of another label are closed;
            # the first keeps working.
            extra = []
            for label in ("control", "chat"):
                ch = s.pc.createDataChannel(label)
                closed = asyncio.Event()
                ch.on("close", closed.set)
                extra.append(closed)
            for closed in extra:
                await asyncio.wait_for(closed.wait(), 10)
            self.assertEqual(await s.ping(99), {"type": "pong", "ts": 99})
            self.assertEqual(s.channel.readyState, "open")
        self.run_scenario(scenario())

    def test_clipboard(self):
        async def scenario():
            rig = self.rig
            rig.set_clipboard("there before the PIN")
            viewer = await rig.viewer("Clip Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin(self.PIN)
            await s.messages.none(1.5)

            s.send({"type": "clipboard_set", "text": "안녕"})
            await asyncio.sleep(0.3)
            self.assertEqual(rig.clipboard(), "안녕")
            await s.messages.none(1.5)

            # Copied twice, the same text: one "clipboard_sync".
            rig.set_clipboard("copied")
            await asyncio.sleep(1.0)
            rig.set_clipboard("copied")
            sync = await s.next("clipboard_sync", 3)
            self.assertEqual(sync, {"type": "clipboard_sync", "text": "copied"})
            await s.messages.none(1.5)

            # No text (an image) sends nothing; an unpaired surrogate arrives as U+FFFD.
            rig.set_clipboard(None)
            await s.messages.none(1.5)
            rig.set_clipboard("a\ud800b")
            self.assertEqual(await s.next("clipboard_sync", 3), {"type": "clipboard_sync", "text": "a\ufffdb"})
        self.run_scenario(scenario())

    def test_busy_hangup_and_expiry(self):
        async def scenario():
            rig = self.rig
            first = await rig.viewer("First Phone")
            second = await rig.viewer("Second Phone")

            # A second viewer's offer replaces a session that has not passed the gate.
            a = await first.offer()
            await a.answered()
            await a.challenge()
            b = await second.offer()
            await b.answered()
            await a.ended(10)
            await b.pass_pin(self.PIN)

            # Past the gate, a further viewer is refused, and the session goes on.
            a2 = await first.offer()
            busy = await first.signals.next(5, lambda m: m.get("type") == "rtc_hangup")
            self.assertEqual((busy["sessionId"], busy["reason"], busy.get("fromDeviceId")), (a2.id, "host_busy", HOST_ID))
            self.assertEqual(await b.ping(1), {"type": "pong", "ts": 1})

            # The viewer's hang-up ends the session; the host takes the next offer.
            mark = rig.log_count()
            await b.hangup()
            await rig.wait_log(HUNG_UP, 5, mark)
            await b.ended(10)

            # A lifetime of 1 s lasts 5 s; "session_expired" comes before the close.
            a3 = await first.offer(lifetime=1)
            await a3.answered()
            await a3.challenge()
            expired = await a3.next("session_expired", 10)
            elapsed = time.monotonic() - a3.offered_at
            self.assertEqual(expired, {"type": "session_expired", "reason": "원격 제어 티켓 이용 시간이 종료되었습니다."})
            self.assertGreater(elapsed, 4.5)
            self.assertLess(elapsed, 6.5)
            # The host aborts the association: the channel closes at once, not
            # when ICE consent runs out.
            await a3.channel_ended(2)
        self.run_scenario(scenario())


class NoPin(RigTest):
    PIN = None

    def test_no_pin_gets_only_not_configured_then_the_close(self):
        async def scenario():
            viewer = await self.rig.viewer()
            s = await viewer.offer()
            await s.answered()
            await s.opened()
            self.assertEqual(await s.next(), NOT_CONFIGURED)
            await s.channel_ended(2)
            await s.messages.none(0.5)
        self.run_scenario(scenario())

    def test_offer_that_fails_closes_its_connection(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Broken Phone")
            mark = rig.log_count()
            await viewer.offer(sdp="v=0\r\na=fingerprint:sha-256 AB:CD\r\nm=nonsense\r\n")
            await rig.wait_log("Failed to accept WebRTC offer: ", 5, mark)
            await rig.wait_log("WebRTC P2P state (Broken Phone): closed", 3, mark)
            self.assertFalse(any(m.get("type") == "rtc_answer" for m in viewer.signals.items))
            # The host goes on taking offers.
            s = await viewer.offer()
            await s.answered()
        self.run_scenario(scenario())


class Lockout(RigTest):
    SCREEN = (600, 400)

    def test_wrong_proofs_lock_out_and_a_new_session_meets_the_lockout(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Lock Phone")
            s = await viewer.offer()
            await s.answered()
            ok = await s.pass_pin(self.PIN)
            self.assertEqual((ok["logicalWidth"], ok["logicalHeight"]), (640, 480))
            await s.hangup()
            await s.ended(10)

            s = await viewer.offer()
            await s.answered()
            c = await s.challenge()
            self.assertEqual((c["logicalWidth"], c["logicalHeight"]), (640, 480))
            nonces = {s.nonce}
            for left in (4, 3, 2, 1):
                s.send({"type": "pin_response", "proof": s.proof("654321")})
                failed = await s.next()
                self.assertEqual((failed["type"], failed["attemptsRemaining"], set(failed)),
                                 ("pin_failed", left, {"type", "attemptsRemaining", "nonce"}))
                self.assertNotIn(failed["nonce"], nonces)
                nonces.add(failed["nonce"])
                s.nonce = failed["nonce"]
            mark = rig.log_count()
            s.send({"type": "pin_response", "proof": s.proof("654321")})
            self.assertEqual(await s.next(), {"type": "pin_failed", "attemptsRemaining": 0, "lockedRemainingSec": 60})
            locked_at = time.time()
            await s.channel_ended(2)
            await rig.wait_log(LOCKOUT_WARN, 5, mark)

            s = await viewer.offer()
            await s.answered()
            await s.opened()
            m = await s.next()
            self.assertEqual((m["type"], m["attemptsRemaining"]), ("pin_failed", 0))
            self.assertLessEqual(m["lockedRemainingSec"], 60)
            self.assertGreaterEqual(m["lockedRemainingSec"], 60 - (time.time() - locked_at) - 2)
            await s.channel_ended(2)
        self.run_scenario(scenario())


if __name__ == "__main__":
    unittest.main()
