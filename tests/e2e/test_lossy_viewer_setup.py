"""Our viewer, the offerer and so the controlling side of ICE, setting up a
session with our host through the seeded relay of loss_relay.py. While every
STUN datagram is lost, the viewer's checks keep coming until the
connection's 30 s limit, so the PIN pad shows within 3 s of the loss's end;
at 20 % loss each way and a 300 ms round trip, a seed whose checks lost
their first answers on both sides still connects within that limit."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from loss_relay import TO_HOST, LossRelay  # noqa: E402
from viewer_rig import ViewerRig  # noqa: E402

# Every STUN datagram is lost this long after the offer: past the 2 s that
# one check of the viewer's lasts and past the 5 s libnice waits after the
# last pair failed.
BLACKOUT = 10.0
# From the end of the loss to the PIN pad: the viewer's next request leaves
# within a second, and the rest of the set-up is a few loopback round trips.
AFTER_BLACKOUT = 3.0
# A seed of the relay (its STUN losses keyed by transaction) whose set-up
# failed while the viewer's checks ended after 2 s: the host's own check
# succeeded early, so it sent no more, and the viewer's requests or their
# answers were all lost.
LOSSY_SEED = 24
LOSS = 0.20
ONE_WAY_MS = 150


class OurViewerSetUp(unittest.TestCase):

    def rig(self, seed):
        relay = LossRelay(seed=seed, trace=5000)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay)
        self.addCleanup(rig.close)
        return relay, rig

    def set_up(self, relay, rig, at_offer=lambda: None):
        """(seconds from the offer to the PIN pad or None, the driver's
        report, when the offer passed the gateway). `at_offer` runs as the
        offer is relayed to the host."""
        inner = rig.gw.relay_rewrite
        offered = []

        def rewrite(message, sender_id, target_id):
            if message.get("type") == "rtc_offer" and not offered:
                offered.append(time.monotonic())
                at_offer()
            return inner(message, sender_id, target_id)
        rig.gw.relay_rewrite = rewrite
        run = rig.driver("--approve", "poll", "--close-in", "PinEntry")
        report = run.report(90)
        self.assertTrue(offered, report["output"])
        pad = [i for i, line in enumerate(run.out.lines) if '"PinEntry"' in line]
        took = run.out.times[pad[0]] - offered[0] if pad else None
        return took, report, offered[0]

    def test_checks_outlast_a_stun_blackout(self):
        relay, rig = self.rig(seed=1)
        relay.set(loss=1.0, only=["stun"])

        def blackout():
            relay.reset_counters()
            relay.schedule([(BLACKOUT, {"loss": 0.0})])
        took, report, offered = self.set_up(relay, rig, blackout)
        # The viewer's binding requests (first byte 0) that the blackout took.
        lost = [t for t, direction, _, first, dropped in relay.trace()
                if direction == TO_HOST and first == 0 and dropped]
        span = lost[-1] - lost[0] if lost else 0.0
        gaps = [b - a for a, b in zip(lost, lost[1:])]
        print("viewer's requests lost in the blackout: %d over %.2f s, at most %.2f s apart; PIN pad %s" % (
            len(lost), span, max(gaps, default=0.0), "none" if took is None else "at %.2f s" % took),
            file=sys.stderr)
        # They begin once the answer is in, within about a second of the
        # offer, and go on to the blackout's end.
        self.assertGreater(span, BLACKOUT - AFTER_BLACKOUT,
                           "the viewer's checks stopped %.2f s into a blackout of %g s" % (span, BLACKOUT))
        self.assertIsNotNone(took, "no PIN pad after a STUN blackout of %g s: %s" % (BLACKOUT, report.get("end")))
        self.assertLess(took, BLACKOUT + AFTER_BLACKOUT)

    def test_a_seed_that_lost_the_first_answers_connects(self):
        relay, rig = self.rig(seed=LOSSY_SEED)
        relay.set(loss=LOSS, delay_ms=ONE_WAY_MS)
        took, report, _ = self.set_up(relay, rig)
        print("seed %d at %d %% loss, %d ms each way: PIN pad %s" % (
            LOSSY_SEED, LOSS * 100, ONE_WAY_MS, "none" if took is None else "at %.2f s" % took), file=sys.stderr)
        # Failing sooner, the viewer would not have used the 30 s a connection may take.
        self.assertIsNotNone(took, "no PIN pad at %d %% loss: %s" % (LOSS * 100, report.get("end")))


if __name__ == "__main__":
    unittest.main()
