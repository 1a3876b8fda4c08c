"""Setting up a session over a lossy link, through the seeded relay of
loss_relay.py. At 10 % loss each way the control channel opens within 4 s
(the median of three sessions, each of which lost our host's first DTLS
flight once) for our viewer against our host, and within 5 s for our host
against aiortc, whose SCTP waits 3 s before it resends, and a clean link stays as fast as it was. While
every STUN datagram is lost, our host's connectivity checks keep coming at
doubling intervals, so the pair comes up soon after the loss ends."""
import asyncio
import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from loss_relay import TO_VIEWER, LossRelay  # noqa: E402

LOSS = 0.10
# A seed whose 10 % takes, in each of three lossy set-ups after a clean one,
# the first DTLS handshake record our host sends (toward the viewer), beside
# what else it takes.
SEED = 1621
FIRST_FLIGHT = "dtls:22:0:0:"
SESSIONS = 3
MEDIAN_LIMIT = 4.0
# aiortc resends an SCTP packet after its initial RTO of 3 s, not our 1 s:
# a set-up in which one of our host's first SCTP answers was lost (beside
# the first DTLS flight, which our host resends after 500 ms) waits that
# out on the viewer's side.
AIORTC_MEDIAN_LIMIT = 5.0
# A clean set-up takes 0.1 to 0.4 s.
CLEAN_LIMIT = 1.0
# Every STUN datagram is lost this long after the offer.
BLACKOUT = 5.0


def check_set_up(test, what, clean, lossy, median_limit=MEDIAN_LIMIT):
    """Prints the set-up times and checks their bounds, which are the
    product build's: a sanitizer build is several times slower."""
    print("%s: clean %.2f s; at %d %% loss %s s (median %.2f s)"
          % (what, clean, LOSS * 100, ", ".join("%.2f" % t for t in lossy), statistics.median(lossy)),
          file=sys.stderr)
    if os.environ.get("MIROVEX_BUILD_SANITIZERS"):
        print("set-up bounds not checked: a %s build" % os.environ["MIROVEX_BUILD_SANITIZERS"], file=sys.stderr)
        return
    test.assertLess(clean, CLEAN_LIMIT)
    test.assertLess(statistics.median(lossy), median_limit, lossy)


def set_up_losses(counters):
    """The DTLS datagrams of our host (toward the viewer) the relay dropped."""
    return [k for k in counters[TO_VIEWER]["control_dropped"] if k.startswith(("dtls:", "app:"))]


def check_losses(test, losses):
    print("our host's DTLS datagrams lost in each set-up: %s" % losses, file=sys.stderr)
    for lost in losses:
        test.assertTrue(any(k.startswith(FIRST_FLIGHT) for k in lost),
                        "a set-up did not lose our host's first DTLS flight: %s" % losses)


def attempts(times, apart=0.25):
    """Send times with those closer than `apart` to the previous kept one
    left out: one entry per round of retransmissions, whatever the pairs."""
    kept = []
    for t in times:
        if not kept or t - kept[-1] > apart:
            kept.append(t)
    return kept


class AiortcViewer(unittest.TestCase):
    """Our host against aiortc."""

    def rig(self, seed):
        from aiortc_viewer import HostRig
        # SCTP's packets keyed by their length: our host resends its INIT every
        # second while aiortc waits 3 s to resend its COOKIE ECHO, so by order
        # a few milliseconds decided whether the COOKIE ACK took a lost place.
        relay = LossRelay(seed=seed, trace=5000, app_keys="length")
        self.addCleanup(relay.close)
        rig = HostRig(relay=relay)
        self.addCleanup(rig.close)
        return relay, rig

    async def set_up(self, rig, name, timeout=30, before_offer=lambda: None, relay=None):
        """Seconds from the offer to the control channel's opening (None: not
        open within `timeout`); with a relay, also our host's DTLS datagrams
        it dropped up to the opening."""
        viewer = await rig.viewer(name)
        if relay is not None:
            relay.reset_counters()
        before_offer()
        s = await viewer.offer()
        opened = []
        s.channel.on("open", lambda: opened.append(time.monotonic()))
        await s.answered(timeout=10)
        try:
            await s.opened(timeout)
            lost = set_up_losses(relay.counters()) if relay is not None else None
        except asyncio.TimeoutError:
            return None
        finally:
            await viewer.close()
        took = opened[0] - s.offered_at
        return took if relay is None else (took, lost)

    def test_set_up_at_ten_percent_loss_each_way(self):
        relay, rig = self.rig(seed=SEED)

        async def scenario():
            clean = await self.set_up(rig, "Clean Phone")
            relay.set(loss=LOSS)
            lossy = [await self.set_up(rig, "Lossy Phone %d" % i, relay=relay) for i in range(SESSIONS)]
            return clean, lossy
        clean, lossy = rig.run(scenario(), timeout=120)
        self.assertIsNotNone(clean)
        self.assertNotIn(None, lossy, lossy)
        check_losses(self, [lost for _, lost in lossy])
        check_set_up(self, "our host, aiortc viewer", clean, [took for took, _ in lossy], AIORTC_MEDIAN_LIMIT)

    def test_checks_keep_coming_while_every_stun_datagram_is_lost(self):
        relay, rig = self.rig(seed=1)

        def blackout():
            relay.set(loss=1.0, only=["stun"])
            relay.reset_counters()
            relay.schedule([(BLACKOUT, {"loss": 0.0})])
        took = rig.run(self.set_up(rig, "Blackout Phone", timeout=20, before_offer=blackout), timeout=60)
        # The host's binding requests (first byte 0; a response starts with 1)
        # that the blackout took.
        lost = [t for t, direction, _, first, dropped in relay.trace()
                if direction == TO_VIEWER and first == 0 and dropped]
        rounds = attempts(lost)
        gaps = [round(b - a, 2) for a, b in zip(rounds, rounds[1:])]
        print("host's checks in the blackout: %d, %s s apart; set-up %s" % (
            len(rounds), gaps, "none" if took is None else "%.2f s" % took), file=sys.stderr)
        # 0, 0.5, 1.5 and 3.5 s after the first, as STUN retransmits.
        self.assertGreaterEqual(len(rounds), 4, gaps)
        for a, b in zip(gaps, gaps[1:]):
            self.assertTrue(1.6 <= b / a <= 2.5, gaps)
        self.assertIsNotNone(took, "no connection after the blackout")
        # The next check, 7.5 s after the first, gets through.
        self.assertLess(took, BLACKOUT + 6)


class OurViewer(unittest.TestCase):
    """Our viewer against our host. The driver's phases give the set-up: from
    the verified answer (the offer went out a loopback round trip before) to
    the PIN pad, which shows on the host's challenge, the control channel's
    first message."""

    def set_up(self, rig, relay=None):
        """Seconds from the answer to the PIN pad; with a relay, also our
        host's DTLS datagrams it dropped up to the pad."""
        if relay is not None:
            relay.reset_counters()
        run = rig.driver("--approve", "poll", "--close-in", "PinEntry")
        lost = None
        if relay is not None:
            run.wait_line('"PinEntry"', 60)
            lost = set_up_losses(relay.counters())
        report = run.report(60)
        phases = [(p["t"], p["state"]["phase"]) for p in report["phases"]]
        names = [name for _, name in phases]
        self.assertIn("PinEntry", names, report["output"])
        pin = names.index("PinEntry")
        answered = max(i for i in range(pin) if names[i] == "Connecting")
        took = phases[pin][0] - phases[answered][0]
        return took if relay is None else (took, lost)

    def test_set_up_at_ten_percent_loss_each_way(self):
        from viewer_rig import ViewerRig
        relay = LossRelay(seed=SEED)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay)
        self.addCleanup(rig.close)
        clean = self.set_up(rig)
        relay.set(loss=LOSS)
        lossy = [self.set_up(rig, relay) for _ in range(SESSIONS)]
        check_losses(self, [lost for _, lost in lossy])
        check_set_up(self, "our viewer, our host", clean, [took for took, _ in lossy])


if __name__ == "__main__":
    unittest.main()
