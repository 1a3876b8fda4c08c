"""Control messages through a lossy link after a set-up that met loss: a
lost message is resent within the round trip's RTO, by our host toward an
aiortc viewer and by our viewer toward our host, so what queues behind it on
the ordered channel (PIN results, pongs, key presses) waits little.

The seeded relay of loss_relay.py drops 10 % of the datagrams each way
during the set-up (ICE, DTLS, SCTP, the channel's opening, the PIN
challenge), then 20 % one way while the test measures. The losses a check
needs for certain are made in the aiortc viewer, on the SCTP packets it
sends or takes: its first COOKIE-ECHO, the packet that carries "pin_ok",
the first transmission of a seeded share of the key presses."""
import asyncio
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc.rtcsctptransport import CookieEchoChunk, DataChunk  # noqa: E402
from aiortc_viewer import HostRig  # noqa: E402
from loss_relay import TO_HOST, TO_VIEWER, LossRelay  # noqa: E402
from viewer_rig import PIN, ViewerRig  # noqa: E402

SEED = 5
# A seed whose 10 % takes, of a set-up between our viewer and our host, the
# first SCTP packet each way (the INIT: the first DTLS application-data
# datagram of its flow) and no DTLS handshake record before it.
VIEWER_SEED = 720
FIRST_INIT = "app:1:0:1"
# SCTP's RTO.Max once the association is up (src/rtc/sctp_transport.cpp).
RTO_MAX_MS = 10000
SET_UP_LOSS = 0.10
LOSS = 0.20
LOSSY_SECS = 20
# Keys typed during the loss, with the scan code of each key's press.
KEYS = [("KeyA", 0x1E), ("KeyS", 0x1F), ("KeyD", 0x20), ("KeyF", 0x21), ("KeyG", 0x22), ("KeyH", 0x23),
        ("KeyJ", 0x24), ("KeyK", 0x25), ("KeyL", 0x26), ("KeyQ", 0x10)]


def lose_first(session, carries):
    """Loses, as it reaches the viewer, the first SCTP packet for which
    `carries(packet)` holds: the datagram that brought it. Returns a list
    that gets the time of the loss."""
    sctp = session.pc.sctp
    handle = sctp._handle_data
    lost = []

    async def handle_data(data):
        if not lost and carries(data):
            lost.append(time.monotonic())
            return
        await handle(data)
    sctp._handle_data = handle_data
    return lost


def lose_key_presses(session, share, seed):
    """Loses the first transmission of that share of the viewer's key
    presses (the packet that carries it), drawn from a seeded generator
    once per key; their resends get through. Returns the lost keys' codes."""
    sctp = session.pc.sctp
    send = sctp._send_chunk
    chance = random.Random(seed)
    lost = []

    async def send_chunk(chunk):
        if isinstance(chunk, DataChunk) and chunk._sent_count == 1 and b'"type":"key"' in chunk.user_data:
            if chance.random() < share:
                lost.append(chunk.user_data)
                return
        await send(chunk)
    sctp._send_chunk = send_chunk
    return lost


def lose_first_sent(session, kind):
    """Loses the first SCTP packet the viewer sends with a chunk of this
    aiortc class (each goes in a packet of its own)."""
    sctp = session.pc.sctp
    send = sctp._send_chunk

    async def send_chunk(chunk):
        if isinstance(chunk, kind) and not getattr(send_chunk, "done", False):
            send_chunk.done = True
            return
        await send(chunk)
    sctp._send_chunk = send_chunk


class JournalWatch:
    """The host's SendInput calls with the time each appeared in its journal
    (looked at every 10 ms, on a thread of its own)."""

    def __init__(self, rig):
        self.rig, self.calls, self._stop = rig, [], threading.Event()
        self._seen = len(rig.input_calls())
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            calls = self.rig.input_calls()
            now = time.monotonic()
            self.calls += [(now, c) for c in calls[self._seen:]]
            self._seen = max(self._seen, len(calls))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.calls


def figures(values):
    return ", ".join("%.2f" % v for v in values)


class AiortcViewer(unittest.TestCase):
    def setUp(self):
        self.relay = LossRelay(seed=SEED)
        self.addCleanup(self.relay.close)
        self.rig = HostRig(screen=(640, 360), relay=self.relay)
        self.addCleanup(self.rig.close)

    async def lossy_setup(self, name):
        """A session set up through 10 % loss each way, up to the PIN challenge."""
        self.relay.set(loss=SET_UP_LOSS)
        viewer = await self.rig.viewer(name)
        s = await viewer.offer()
        # Random loss may spare the few SCTP set-up packets: the viewer's
        # first COOKIE-ECHO is lost for certain.
        lose_first_sent(s, CookieEchoChunk)
        await s.answered(timeout=10)
        await s.challenge(timeout=60)
        self.relay.set(loss=0.0)
        return s

    def test_a_lost_pin_ok_and_lost_pongs_are_resent_soon(self):
        async def scenario():
            s = await self.lossy_setup("Lossy Phone")
            lost = lose_first(s, lambda packet: b'"type":"pin_ok"' in packet)
            s.send({"type": "pin_response", "proof": s.proof(PIN), "scheme": "scram_v2", "desktopViewer": True})
            ok = await s.next(timeout=30)
            pin_ok_late = time.monotonic() - lost[0] if lost else None
            self.assertEqual(ok.get("type"), "pin_ok", ok)

            self.relay.set(TO_VIEWER, loss=LOSS)
            round_trips = []
            end = time.monotonic() + LOSSY_SECS
            while time.monotonic() < end:
                start = time.monotonic()
                self.assertEqual(await s.ping(len(round_trips), timeout=30), {"type": "pong", "ts": len(round_trips)})
                round_trips.append(time.monotonic() - start)
                await asyncio.sleep(max(0.0, start + 2 - time.monotonic()))
            self.relay.set(loss=0.0)
            dropped = self.relay.counters()[TO_VIEWER]["dropped"]

            print("pin_ok lost, then seen %s s later; round trips through the loss: %s s"
                  % (pin_ok_late and "%.2f" % pin_ok_late, figures(round_trips)), file=sys.stderr)
            self.assertIsNotNone(pin_ok_late, "no packet carried pin_ok")
            self.assertLess(pin_ok_late, 1.5, "pin_ok arrived %.2f s after its loss" % pin_ok_late)
            self.assertGreater(dropped, 0)
            self.assertLess(max(round_trips), 2.5, "round trips: %s s" % figures(round_trips))
        self.rig.run(scenario(), timeout=150)

    def test_keys_through_loss_toward_the_host_reach_it_in_order_and_soon(self):
        async def scenario():
            s = await self.lossy_setup("Typing Phone")
            await s.pass_pin()
            watch = JournalWatch(self.rig)
            # aiortc resends after its RTO of at least 1 s, doubled by each
            # loss of the same chunk: a key lost twice by chance would arrive
            # 3 s late whatever the host does. So the relay loses 20 % of
            # the other datagrams toward the host, and a seeded 20 % of the
            # key presses lose their first transmission only.
            self.relay.set(TO_HOST, loss=LOSS, only=["stun", "rtp", "rtcp", "other"])
            lost = lose_key_presses(s, LOSS, SEED)
            sent = []
            for code, scan in KEYS * 2:
                s.send({"type": "key", "code": code})
                sent.append((time.monotonic(), scan))
                await asyncio.sleep(LOSSY_SECS / (2 * len(KEYS)))
            self.relay.set(loss=0.0, only="all")
            self.assertGreater(len(lost), 0)
            for _ in range(300):
                if len(watch.calls) >= 2 * len(sent):
                    break
                await asyncio.sleep(0.1)
            calls = watch.stop()
            presses = [(t, c[0][2]) for t, c in calls if c[0][3] == 0x8]
            self.assertEqual([scan for _, scan in presses], [scan for _, scan in sent])
            late = [p[0] - q[0] for p, q in zip(presses, sent)]
            print("keys reached the host after: %s s" % figures(late), file=sys.stderr)
            self.assertLess(max(late), 2.5, "keys reached the host after: %s s" % figures(late))
        self.rig.run(scenario(), timeout=150)


class OurViewer(unittest.TestCase):
    """Our viewer's pings go toward the host through 10 % loss after a set-up
    that lost the first INIT each way: our viewer's side of SCTP resends
    them after the path's RTO, not what the set-up's waits made of it (an
    RTO of 3 s after the lost INIT).

    SCTP doubles the RTO at each time-out and a resent message gives no
    sample to restore it, so through 10 % loss a ping may find the RTO at
    0.4 s and be lost three times in a row: 0.4 + 0.8 + 1.6 = 2.8 s (one run
    in about fifty), or at 0.2 s four times: 3.0 s. That is SCTP's backoff
    on the path's RTO, which the bound allows."""

    def test_lost_pings_toward_the_host_are_resent_soon(self):
        relay = LossRelay(seed=VIEWER_SEED)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay, screen=(640, 360))
        self.addCleanup(rig.close)
        relay.set(loss=SET_UP_LOSS)
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(LOSSY_SECS + 2),
                         timings={"ping": 2000, "ice_gathering": 1000})
        run.wait_line('"phase":"Streaming"', 90)
        set_up = relay.counters()
        relay.set(loss=0.0)
        relay.set(TO_HOST, loss=SET_UP_LOSS)
        relay.schedule([(LOSSY_SECS, {"loss": 0.0})])
        report = run.report(120)
        print("worst round trip of our viewer's pings: %s ms" % report.get("rttMaxMs"), file=sys.stderr)
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.", report["output"])
        for d in (TO_HOST, TO_VIEWER):
            self.assertIn(FIRST_INIT, set_up[d]["control_dropped"], "the set-up did not lose the first INIT %s: %s"
                          % (d, set_up[d]["control_dropped"]))
        self.assertGreater(relay.counters()[TO_HOST]["dropped"], set_up[TO_HOST]["dropped"])
        self.assertIsNotNone(report.get("rttMaxMs"), report["output"])
        # A sanitizer build is several times slower: there the bound is what
        # SCTP promises whatever the speed, a resend within twice RTO.Max.
        limit = 2 * RTO_MAX_MS if os.environ.get("MIROVEX_BUILD_SANITIZERS") else 3200
        self.assertLess(report["rttMaxMs"], limit, report["output"])


if __name__ == "__main__":
    unittest.main()
