"""End-to-end test of a stream of signed offers that never reach the PIN: the
real console host at 1920 x 1080 with the stand-in's synthetic desktop, the
fake service and an aiortc viewer on loopback. Every offer passes the host's
checks and replaces the session before it, so each one starts the early
encoder of its session; the host must keep one preparation in flight and
let go of the encoders of the sessions it replaced at once.

Run with --report to print the figures (idle and peak memory, CPU seconds,
"pin_ok" to the first picture) without the assertions."""
import asyncio
import base64
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc import RTCPeerConnection  # noqa: E402
from aiortc_viewer import HOST_ID, HostRig, RssWatch, canonical_fingerprints, rss_bytes  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
TICKS = os.sysconf("SC_CLK_TCK")
REPORT_ONLY = "--report" in sys.argv


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


async def template_offer():
    """One aiortc offer (video to receive, the "control" channel) whose SDP
    every offer of the stream carries; nothing ever answers on it."""
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    pc.createDataChannel("control")
    await pc.setLocalDescription(await pc.createOffer())
    return pc, pc.localDescription.sdp


async def send_signed_offer(viewer, session_id, sdp):
    """A relayed "rtc_offer" that passes the host's checks: the viewer's
    signature over the session, both devices and the SDP's fingerprints."""
    fp = canonical_fingerprints(sdp)
    text = "Mirovex-DTLS-Offer-v1|%s|%s|%s|%s|%s" % (session_id, session_id, HOST_ID, viewer.id, fp)
    await viewer.send_signal({"type": "rtc_offer", "targetHostId": HOST_ID, "sessionId": session_id,
                              "dtlsSignature": base64.b64encode(viewer.key.sign(text.encode()).signature).decode(),
                              "sdp": {"type": "offer", "sdp": sdp}})


async def first_picture_delay(viewer):
    """A normal session: seconds from "pin_ok" to the first decoded picture,
    and from the proof to "pin_ok" (the host's PIN check)."""
    s = await viewer.offer()
    await s.answered(timeout=30)
    await s.challenge(timeout=30)
    sent = time.monotonic()
    s.send({"type": "pin_response", "proof": s.proof("123456"), "scheme": "scram_v2", "desktopViewer": True})
    ok = await s.next(timeout=30)
    assert ok.get("type") == "pin_ok", ok
    s.pin_ok_at = time.monotonic()
    deadline = time.monotonic() + 10
    while not s.frames and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    assert s.frames, "no picture within 10 s of pin_ok"
    delays = s.frames[0][0] - s.pin_ok_at, s.pin_ok_at - sent
    await s.hangup()
    await s.ended(timeout=15)
    return delays


class OfferStream(unittest.TestCase):
    RATE = 10      # offers a second
    SECONDS = 20
    SETTLE = 5
    GROWTH_LIMIT = 150 * 2**20
    # One preparation at a time keeps the host near one core (the offers'
    # other work is about a third of one); a pile of them took two. The
    # sanitizer build's instrumentation multiplies the figure: printed there.
    # Keyed on the build ctest runs, not on what a developer exported.
    CORE_LIMIT = 1.5
    CHECK_CPU = not os.environ.get("MIROVEX_BUILD_SANITIZERS")
    # The next session against the first one: a stall behind the stream's
    # leftovers (the PIN check runs on the blocking pool too) shows; the
    # figures are printed.
    SLOWER_LIMIT = 1.5

    def test_offers_at_ten_a_second_keep_memory_and_cpu_near_one_preparation(self):
        rig = HostRig(screen=(WIDTH, HEIGHT), log="warn")
        self.addCleanup(rig.close)
        pid = rig.proc.pid

        async def scenario():
            viewer = await rig.viewer("Stream Phone")
            before, pin_check_before = await first_picture_delay(viewer)
            pc, sdp = await template_offer()
            await asyncio.sleep(3)  # the first session's encoder is released meanwhile
            idle = rss_bytes(pid)
            watch = RssWatch(pid)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            count = self.RATE * self.SECONDS
            for n in range(count):
                await asyncio.sleep(max(0.0, t0 + n / self.RATE - time.monotonic()))
                await send_signed_offer(viewer, "stream-%d" % n, sdp)
            last = "stream-%d" % (count - 1)
            await viewer.signals.next(30, lambda m: m.get("type") == "rtc_answer" and m.get("sessionId") == last)
            await asyncio.sleep(self.SETTLE)  # work the stream left behind counts too
            cpu, wall = cpu_seconds(pid) - cpu0, time.monotonic() - t0
            growth = watch.stop()
            await pc.close()
            await viewer.send_signal({"type": "rtc_hangup", "targetDeviceId": HOST_ID, "sessionId": last,
                                      "reason": "viewer_exit"})
            print("%dx%d, %d signed offers in %.1f s: host idle %.1f MB, peak %+.1f MB, %.1f CPU s" % (
                WIDTH, HEIGHT, count, wall, idle / 2**20, growth / 2**20, cpu), file=sys.stderr, flush=True)
            if not REPORT_ONLY:
                self.assertLess(growth, self.GROWTH_LIMIT)
                if self.CHECK_CPU:
                    self.assertLess(cpu, self.CORE_LIMIT * wall)
                else:
                    print("CPU bound not checked: a %s build" % os.environ["MIROVEX_BUILD_SANITIZERS"],
                          file=sys.stderr, flush=True)
            await asyncio.sleep(3)
            after, pin_check = await first_picture_delay(viewer)
            print("PIN check %.0f ms, pin_ok to the first picture %.0f ms; before the stream %.0f ms and %.0f ms" % (
                1000 * pin_check, 1000 * after, 1000 * pin_check_before, 1000 * before), file=sys.stderr, flush=True)
            if not REPORT_ONLY:
                self.assertLess(after, before + self.SLOWER_LIMIT)
                self.assertLess(pin_check, pin_check_before + self.SLOWER_LIMIT)
                self.assertIsNone(rig.proc.poll())
        rig.run(scenario(), timeout=180)


if __name__ == "__main__":
    if REPORT_ONLY:
        sys.argv.remove("--report")
    unittest.main()
