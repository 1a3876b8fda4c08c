"""Our viewer against our host through a delayed, lossy link (the relay of
tests/e2e/loss_relay.py): the video repair follows the round trip, so the
picture keeps its rate, no freeze outlasts a second try, and no lost packet
is asked for more than twice.

The relay decides media losses by the packets themselves, so the seed fixes
which are lost however the machine's load moves the set-up. A packet lost
together with both its resends (or their NACKs) can come back only as a key
frame: given up when the second NACK's answer was due, then a request's
round trip and the sender's next picture, about 900 ms in all. Where the
relay saw that, the bound is that path's; seed 7 has none."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from loss_relay import TO_HOST, TO_VIEWER, LossRelay  # noqa: E402
from viewer_rig import PIN, ViewerRig  # noqa: E402


class LongPath(unittest.TestCase):
    # Each way: a 300 ms round trip, 3 % of the datagrams lost.
    DELAY_MS = 150
    LOSS = 0.03
    STREAM_SECS = 20

    def session(self, seed):
        relay = LossRelay(seed=seed)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay)
        self.addCleanup(rig.close)
        relay.set(loss=self.LOSS, delay_ms=self.DELAY_MS)
        report = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(self.STREAM_SECS)).report(
            self.STREAM_SECS + 120)
        return report, relay.counters()

    def test_a_lossy_long_path_keeps_the_rate_and_asks_for_each_packet_at_most_twice(self):
        report, c = self.session(seed=int(os.environ.get("MIROVEX_LOSSY_SEED", "7")))
        self.assertEqual(report.get("end"), "원격 연결을 종료했습니다.", report["output"])
        span = report["lastPictureSecs"] - report["firstPictureSecs"]
        fps = (report["framesDecoded"] - 1) / span
        rtp = c[TO_VIEWER]["classes"]["rtp"]
        figures = ("%.1f fps over %.1f s, longest gap between pictures %.0f ms; RTP %d seen, %d dropped; "
                   "NACKs %d, resent %d, at most %d times one packet, %d never repaired" % (
                       fps, span, report["longestFrameGapMs"], rtp["seen"], rtp["dropped"], c[TO_HOST]["nacks"],
                       c[TO_VIEWER]["resent"], c[TO_VIEWER]["resent_most"], c[TO_VIEWER]["unrepaired"]))
        print(figures, file=sys.stderr)
        self.assertGreater(rtp["dropped"], 0, figures)
        self.assertGreater(c[TO_VIEWER]["resent"], 0, figures)
        self.assertGreaterEqual(fps, 28, figures)
        self.assertLessEqual(report["longestFrameGapMs"], 700 if c[TO_VIEWER]["unrepaired"] == 0 else 1000, figures)
        self.assertLessEqual(c[TO_VIEWER]["resent_most"], 2, figures)


if __name__ == "__main__":
    unittest.main()
