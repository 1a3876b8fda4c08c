"""Our viewer against our host through a delayed, lossy link (the relay of
tests/e2e/loss_relay.py): the video repair follows the round trip, so the
picture keeps its rate to the end of the stream, no freeze outlasts a second
try, and a lost packet is asked for again while its answer is overdue, up to
the repair's limit of NACKs per packet; a packet that comes only late,
overtaken by those behind it, is not asked for at all.

The relay decides media losses by the packets themselves, so the seed fixes
which are lost however the machine's load moves the set-up. A packet lost
together with both its resends can come back only as a key frame: given up
when the second NACK's answer was due, then a request's round trip and the
sender's next picture, about 900 ms in all. Only the gap in which the relay
saw such a packet lost has that path's bound (seed 7 has none), and a packet
never repaired that the relay did not lose three times was given up too
soon."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from loss_relay import TO_HOST, TO_VIEWER, LossRelay  # noqa: E402
from viewer_rig import PIN, ViewerRig  # noqa: E402

# Each way: a 300 ms round trip.
DELAY_MS = 150
STREAM_SECS = 20
GAP_LIMIT_MS = 700
# A gap in which a packet and both its resends were lost: the key-frame path.
KEY_FRAME_PATH_MS = 1000
# Copies of a packet the relay lost before the viewer has to give it up: the
# original and the two resends its NACKs ask for.
COPIES_BEFORE_GIVING_UP = 3
# NACKs the repair sends for one packet at most, and so resends of it.
MOST_NACKS = 8
# Resends per lost packet at most: two NACKs go within the first round trip
# while few are lost, more only for a packet whose asks went unanswered.
RESENDS_PER_LOSS = 3
STEP = re.compile(r"^\[\s*(\d+\.\d+) s\] ")


def to_the_end(pictures, end):
    """Of pictures decoded at `pictures` (seconds) in a stream that ended at
    `end`: the rate from the first picture to the end, and the gaps between
    pictures with the one from the last picture to the end among them, so a
    freeze that lasts to the end counts as well."""
    shown = [t for t in pictures if t <= end]
    gaps = list(zip(shown, shown[1:])) + ([(shown[-1], end)] if shown else [])
    span = end - shown[0] if shown else 0.0
    return ((len(shown) - 1) / span if span > 0 else 0.0), span, gaps


class Stream:
    """The pictures of a driver's session on its own clock, to the end of the
    stream: the moment the driver closed the window."""

    def __init__(self, run, report):
        steps = [(float(STEP.match(line).group(1)), line, t) for line, t in zip(run.out.lines, run.out.times)
                 if STEP.match(line)]
        ends = [at for at, line, _ in steps if line.endswith("] closing the window")]
        self.end = ends[0] if ends else None
        # The driver's time zero on this process's monotonic clock (the
        # relay's): each line arrives a little after the time it shows.
        self.zero = min(t - at for at, _, t in steps)
        self.fps, self.span, self.gaps = to_the_end(report.get("pictureSecs", []),
                                                     self.end if self.end is not None else float("-inf"))

    def longest(self):
        return max((b - a for a, b in self.gaps), default=0.0) * 1000

    def over(self, limit_ms, excused_at=()):
        """Gaps (start, length ms) longer than `limit_ms`, but those that hold
        one of the moments `excused_at` (relay times) to KEY_FRAME_PATH_MS."""
        late = []
        for a, b in self.gaps:
            length = (b - a) * 1000
            # The picture a lost packet belonged to was due a one-way delay after the relay lost it.
            excused = any(a - 0.1 <= t - self.zero + DELAY_MS / 1000.0 <= b for t in excused_at)
            if length > (KEY_FRAME_PATH_MS if excused else limit_ms):
                late.append((round(a, 2), round(length)))
        return late


def figures(stream, c):
    rtp = c[TO_VIEWER]["classes"]["rtp"]
    return ("%.1f fps over %.1f s to the end, longest gap between pictures %.0f ms; RTP %d seen, %d dropped, "
            "%d held; NACKs %d, key-frame requests %d, resent %d, at most %d times one packet, %d resent although "
            "only late, %d never repaired %s" % (
                stream.fps, stream.span, stream.longest(), rtp["seen"], rtp["dropped"], c[TO_VIEWER]["reordered"],
                c[TO_HOST]["nacks"], c[TO_HOST]["keyframe_requests"], c[TO_VIEWER]["resent"],
                c[TO_VIEWER]["resent_most"], c[TO_VIEWER]["late_resent"], c[TO_VIEWER]["unrepaired"],
                c[TO_VIEWER]["unrepaired_losses"]))


class Session(unittest.TestCase):
    """A stream through the relay at LOSS each way and DELAY_MS's delay."""
    LOSS = 0.03

    def session(self, seed, **rule):
        relay = LossRelay(seed=seed)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay)
        self.addCleanup(rig.close)
        relay.set(loss=self.LOSS, delay_ms=DELAY_MS)
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(STREAM_SECS))
        if rule:
            # From the first picture on: counts and rules of the stream alone.
            run.wait_line("first picture decoded", 120)
            relay.reset_counters()
            relay.set(**rule)
        report = run.report(STREAM_SECS + 120)
        self.assertEqual(report.get("end"), "원격 연결을 종료했습니다.", report["output"])
        stream = Stream(run, report)
        self.assertIsNotNone(stream.end, report["output"])
        c = relay.counters()
        print(figures(stream, c), file=sys.stderr)
        return stream, c


class LongPath(Session):
    def test_a_lossy_long_path_keeps_the_rate_and_bounds_the_asks_for_each_packet(self):
        stream, c = self.session(seed=int(os.environ.get("MIROVEX_LOSSY_SEED", "7")))
        said = figures(stream, c)
        self.assertGreater(c[TO_VIEWER]["classes"]["rtp"]["dropped"], 0, said)
        self.assertGreater(c[TO_VIEWER]["resent"], 0, said)
        self.assertGreaterEqual(stream.fps, 28, said)
        # A packet never repaired was lost with both its resends; one lost
        # fewer times was given up before the viewer asked for it twice.
        losses = c[TO_VIEWER]["unrepaired_losses"]
        self.assertEqual([at for at, copies in losses if copies < COPIES_BEFORE_GIVING_UP], [],
                         "given up before a second NACK: " + said)
        self.assertEqual(stream.over(GAP_LIMIT_MS, [at for at, _ in losses]), [], said)
        self.assertLessEqual(c[TO_VIEWER]["resent_most"], MOST_NACKS, said)
        self.assertLessEqual(c[TO_VIEWER]["resent"], RESENDS_PER_LOSS * c[TO_VIEWER]["classes"]["rtp"]["dropped"], said)


class Reordering(Session):
    """Toward the viewer 10 % of the datagrams are overtaken by those behind
    them (held 2 ms): a reordered packet is not asked for, nor taken as a
    round trip, so the next real loss still waits for its resend."""
    LOSS = 0.01

    def test_a_reordered_packet_is_not_asked_for_and_no_loss_is_given_up(self):
        stream, c = self.session(seed=3, direction=TO_VIEWER, reorder=0.10, hold_ms=2)
        said = figures(stream, c)
        self.assertGreater(c[TO_VIEWER]["reordered"], 30, said)
        self.assertGreater(c[TO_VIEWER]["classes"]["rtp"]["dropped"], 0, said)
        self.assertEqual(c[TO_VIEWER]["late_resent"], 0, "packets asked for although only late: " + said)
        # Every lost packet had a copy through, so no gap needed a key frame.
        self.assertEqual(c[TO_VIEWER]["unrepaired"], 0, said)
        self.assertEqual(c[TO_HOST]["keyframe_requests"], 0, "a packet that came was given up: " + said)
        self.assertLessEqual(c[TO_VIEWER]["resent_most"], MOST_NACKS, said)
        self.assertLessEqual(c[TO_VIEWER]["resent"], RESENDS_PER_LOSS * c[TO_VIEWER]["classes"]["rtp"]["dropped"], said)
        self.assertEqual(stream.over(GAP_LIMIT_MS), [], said)


if __name__ == "__main__":
    unittest.main()
