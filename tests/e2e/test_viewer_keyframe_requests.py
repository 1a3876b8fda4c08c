"""Our viewer against an aiortc host that loses a picture for good (its
packets and every resend of them) and then sends no more pictures, as a
paused host would: the viewer wants a key frame and asks for one, the first
repeats as fast as before, then less and less often, and its repair sleeps
between the requests instead of waking every few milliseconds."""
import asyncio
import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc.rtp import RTCP_PSFB_PLI, RtcpPsfbPacket  # noqa: E402
from aiortc_host import AiortcHost  # noqa: E402
from viewer_rig import ViewerRig, wait_until  # noqa: E402

STREAM_SECS = 2     # pictures before the loss and the pause
PAUSE_SECS = 10
MOST_REQUESTS = 10  # in the pause


def voluntary_switches(pid):
    """Voluntary context switches of all of a process's threads: each is a
    sleep that ended, so a timer every 5 ms adds 200 a second."""
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


class PausedHost(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)
        self.host = AiortcHost(self.rig)
        self.addCleanup(self.host.close)
        self.requests = []   # arrival times of picture-loss requests at the host
        self.paused = []     # when the host stopped sending pictures
        self.host.on_pin_ok = self.lose_a_picture_then_pause

    async def lose_a_picture_then_pause(self, pc):
        sender = next(s for s in pc.getSenders() if s.track and s.track.kind == "video")
        handle = sender._handle_rtcp_packet

        async def counting(packet):
            if isinstance(packet, RtcpPsfbPacket) and packet.fmt == RTCP_PSFB_PLI:
                self.requests.append(time.monotonic())
            await handle(packet)
        sender._handle_rtcp_packet = counting

        # The RTP packets of one picture never leave, resends included (RTCP,
        # whose second byte is 192 to 223, always does).
        transport = sender.transport
        send = transport._send_rtp
        lost = {"armed": False, "timestamp": None}

        async def losing(data):
            if lost["armed"] and len(data) >= 12 and not 192 <= data[1] <= 223:
                ts = int.from_bytes(data[4:8], "big")
                if lost["timestamp"] is None:
                    lost["timestamp"] = ts
                if ts == lost["timestamp"]:
                    return
            await send(data)
        transport._send_rtp = losing

        # The lost picture, one more that shows the gap, then none.
        track = sender.track
        recv = track.recv
        left = {"pictures": None}

        async def pausing():
            if left["pictures"] == 0:
                if not self.paused:
                    self.paused.append(time.monotonic())
                await asyncio.Event().wait()  # until the connection closes
            frame = await recv()
            if left["pictures"] is not None:
                left["pictures"] -= 1
            return frame
        track.recv = pausing

        await asyncio.sleep(STREAM_SECS)
        lost["armed"] = True
        left["pictures"] = 2

    def test_a_paused_host_draws_few_key_frame_requests_and_the_repair_sleeps(self):
        run = self.rig.driver("--approve", "poll", "--pin", "123456",
                              "--stream-secs", str(STREAM_SECS + PAUSE_SECS + 2), host=self.host.name)
        wait_until(lambda: self.paused or run.proc.poll() is not None, 60, "the host's pause")
        self.assertTrue(self.paused, run.out.text())
        paused = self.paused[0]
        # From 3 s into the pause on, only the backed-off requests are due.
        time.sleep(max(0.0, paused + 3 - time.monotonic()))
        before, since = voluntary_switches(run.proc.pid), time.monotonic()
        time.sleep(max(0.0, paused + PAUSE_SECS - time.monotonic()))
        switches_per_sec = (voluntary_switches(run.proc.pid) - before) / (time.monotonic() - since)
        report = run.report(60)
        self.assertEqual(report.get("end"), "원격 연결을 종료했습니다.", report["output"])

        during = [t - paused for t in self.requests if paused <= t <= paused + PAUSE_SECS]
        figures = "requests at %s s into the pause; viewer woke %.0f times a second late in it" % (
            ", ".join("%.2f" % t for t in during), switches_per_sec)
        print(figures, file=sys.stderr)
        # The gap is given up and a key frame asked for; the first repeats
        # follow at the retry interval (130 ms, then 260 ms).
        self.assertGreaterEqual(len(during), 3, figures)
        self.assertLess(during[2] - during[0], 2.0, figures)
        self.assertLessEqual(len(during), MOST_REQUESTS, figures)
        # The rest of the viewer (ICE, reports, the driver) wakes about 130
        # times a second; a repair timer every 5 ms adds over 200 (about 460
        # in all was seen with one).
        self.assertLess(switches_per_sec, 300, figures)


if __name__ == "__main__":
    unittest.main()
