"""End-to-end tests of what a verified session carries besides control: the
H.264 video of the stand-in's synthetic desktop as aiortc decodes it, and
files sent on the control channel into the host's download folder."""
import asyncio
import base64
import hashlib
import logging
import os
import re
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_viewer import HostRig  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# The synthetic desktop's eight bars, left to right (RGB).
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
        (0, 0, 0)]
COLOUR_TOLERANCE = 24

BAD_SIZE = "허용되지 않는 파일 크기입니다 (최대 4GB)"
TOO_MANY = "동시 파일 전송 한도(4개)를 초과했습니다."
MISMATCH = "전송된 파일 크기가 선언된 크기와 일치하지 않습니다."
CHUNK = 49152


class Video(unittest.TestCase):
    def setUp(self):
        self.rig = HostRig(screen=(WIDTH, HEIGHT))
        self.addCleanup(self.rig.close)

    def test_synthetic_desktop_arrives_as_h264_at_about_30_fps(self):
        async def scenario():
            viewer = await self.rig.viewer("Video Phone")
            s = await viewer.offer()
            await s.answered()
            pictures = []
            s.frame_hook = lambda frame: pictures.append(frame.to_ndarray(format="rgb24")) if len(
                s.frames) in (20, 200) else None
            await s.pass_pin()
            for _ in range(100):
                if s.frames:
                    break
                await asyncio.sleep(0.02)
            self.assertTrue(s.frames, "no decoded frame within 2 s")
            first = s.frames[0][0]
            # Generous: the benchmark measures it; this only catches a stall.
            self.assertLess(first - s.pin_ok_at, 3, "first decodable frame")

            await asyncio.sleep(10.5)
            window = [f for f in s.frames if first <= f[0] < first + 10]
            fps = len(window) / 10
            # Turns start 33 ms apart, never sooner: at most about 30 a
            # second. The floor only catches a stalled stream, so it holds
            # on a loaded machine; the benchmark gives the real rate.
            self.assertGreaterEqual(fps, 12, "frames in 10 s: %d" % len(window))
            self.assertLessEqual(fps, 31.5, "frames in 10 s: %d" % len(window))
            self.assertEqual({(w, h) for _, _, w, h in s.frames}, {(WIDTH, HEIGHT)})
            steps = [b[1] - a[1] for a, b in zip(s.frames, s.frames[1:])]
            self.assertGreaterEqual(min(steps), 1440, "RTP timestamp steps")
            self.assertLess(statistics.median(steps), 3600)

            self.assertEqual(len(pictures), 2)
            for picture in pictures:
                y = HEIGHT * 3 // 8
                for i, colour in enumerate(BARS):
                    x = (2 * i + 1) * WIDTH // 16
                    got = tuple(int(c) for c in picture[y][x])
                    self.assertTrue(all(abs(a - b) <= COLOUR_TOLERANCE for a, b in zip(got, colour)),
                                    "bar %d at (%d, %d): %s, not %s" % (i, x, y, got, colour))
                # Below the bars: grey, but for the moving white block.
                row = picture[HEIGHT * 7 // 8]
                grey = sum(all(abs(int(c) - 128) <= COLOUR_TOLERANCE for c in px) for px in row)
                white = sum(all(int(c) >= 255 - COLOUR_TOLERANCE for c in px) for px in row)
                self.assertGreaterEqual(grey, WIDTH - 64 - 8)
                self.assertGreaterEqual(white, 64 - 8)
        self.rig.run(scenario())


# A host output line is a log record: time stamp, level, target, message.
LOG_RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) \S+: ")


class Repair(unittest.TestCase):
    """The stream against a bad network: an outage, and lost packets."""

    def setUp(self):
        self.rig = HostRig(screen=(640, 480))
        self.addCleanup(self.rig.close)

    # Well past the 5 s after which the host counts the viewer as
    # disconnected and the 10 s after which ICE's own consent checks would
    # give up; the connection fails only after 30 s of silence.
    OUTAGE = 12

    def test_pictures_return_within_a_second_of_the_connection_after_an_outage(self):
        async def scenario():
            rig = self.rig
            s = await rig.verified_session("Outage Phone")
            await asyncio.sleep(1.5)
            self.assertTrue(s.frames)
            mark = rig.log_count()
            s.pause()
            await rig.wait_log("WebRTC P2P state (Outage Phone): disconnected", 10, mark)
            await asyncio.sleep(self.OUTAGE - (time.monotonic() - s.paused_at))
            frames_before = len(s.frames)
            s.resume()
            returned_at = time.monotonic()
            await rig.wait_log("WebRTC P2P state (Outage Phone): connected", 10, mark)
            connected_at = time.monotonic()
            while len(s.frames) == frames_before and time.monotonic() - connected_at < 5:
                await asyncio.sleep(0.02)
            self.assertGreater(len(s.frames), frames_before, "no picture after the outage")
            self.assertFalse(any("P2P state (Outage Phone): failed" in line for line in rig.out.lines[mark:]))
            # The host asks for an SCTP heartbeat every half second while
            # the viewer is silent, so it hears the viewer's answer soon
            # after the network returns. Loose bounds for a loaded machine.
            self.assertLess(s.frames[frames_before][0] - connected_at, 1.0)
            self.assertLess(s.frames[frames_before][0] - returned_at, 1.5)
            print("after a %d s outage: connected %.3f s and a picture %.3f s after the return" % (
                self.OUTAGE, connected_at - returned_at, s.frames[frames_before][0] - returned_at), file=sys.stderr)
            await asyncio.sleep(1)
            self.assertGreater(len(s.frames), frames_before + 10, "the stream did not keep going")
            self.assertEqual(await s.ping(5), {"type": "pong", "ts": 5})
            for line in rig.out.lines:
                self.assertRegex(line, LOG_RECORD)
        self.rig.run(scenario())

    def test_the_same_viewer_offering_again_during_an_outage_replaces_its_session_at_once(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Return Phone")
            old = await viewer.offer()
            await old.answered()
            await old.pass_pin()
            mark = rig.log_count()
            old.pause()
            await rig.wait_log("WebRTC P2P state (Return Phone): disconnected", 10, mark)
            offered = time.monotonic()
            new = await viewer.offer()
            await new.answered(timeout=3)
            self.assertLess(time.monotonic() - offered, 2.5, "the new offer waited for the old session")
            await new.pass_pin()
            while not new.frames and time.monotonic() - offered < 10:
                await asyncio.sleep(0.02)
            self.assertTrue(new.frames, "no picture on the new session")
        self.rig.run(scenario())

    def test_lost_packets_are_resent_on_nack_and_pictures_stay_intact(self):
        async def scenario():
            viewer = await self.rig.viewer("Lossy Phone")
            s = await viewer.offer()
            await s.answered()
            s.drop_rtp(0.05)
            errors = []
            decode_log = logging.getLogger("aiortc.codecs.h264")
            handler = _Collect(errors)
            decode_log.addHandler(handler)
            self.addCleanup(decode_log.removeHandler, handler)
            pictures = []
            s.frame_hook = lambda frame: pictures.append(frame.to_ndarray(format="rgb24")) if len(
                s.frames) % 25 == 0 else None
            await s.pass_pin()
            await asyncio.sleep(8)
            dropped = list(s.dropped)
            settled = [seq for seq, at in dropped if at < time.monotonic() - 1]
            self.assertGreaterEqual(len(settled), 5, "too few packets dropped to tell")
            missing = [seq for seq in settled if seq not in s.rtp_seen]
            self.assertEqual(missing, [], "dropped packets never resent")
            self.assertEqual(errors, [])
            self.assertGreater(len(s.frames), 100)
            for picture in pictures:
                y = 480 * 3 // 8
                for i, colour in enumerate(BARS):
                    x = (2 * i + 1) * 640 // 16
                    got = tuple(int(c) for c in picture[y][x])
                    self.assertTrue(all(abs(a - b) <= COLOUR_TOLERANCE for a, b in zip(got, colour)),
                                    "bar %d: %s, not %s" % (i, got, colour))
        self.rig.run(scenario())


class KeyFrames(unittest.TestCase):
    """Picture loss indications and full intra requests from the viewer."""

    # Loose for a loaded machine: the next capture turn starts within 33 ms.
    ANSWER_LIMIT = 0.2

    def setUp(self):
        self.rig = HostRig(screen=(640, 480))
        self.addCleanup(self.rig.close)

    def test_pli_and_fir_each_get_an_intra_picture_and_a_burst_one_or_two(self):
        async def scenario():
            s = await self.rig.verified_session("Key Phone")
            intra = s.watch_intra()
            await asyncio.sleep(1.5)  # past the intra pictures of the stream's start
            self.assertTrue(intra)

            async def answered(kind):
                await asyncio.sleep(0.5)  # clear of the previous answer's spacing
                before, asked = len(intra), time.monotonic()
                await s.request_keyframe(kind)
                while len(intra) == before and time.monotonic() - asked < 3:
                    await asyncio.sleep(0.005)
                self.assertGreater(len(intra), before, "no intra picture after a " + kind)
                return intra[before] - asked
            took = {kind: await answered(kind) for kind in ("pli", "fir")}
            for kind, seconds in took.items():
                self.assertLess(seconds, self.ANSWER_LIMIT, "%s answered after %.3f s" % (kind, seconds))

            await asyncio.sleep(0.5)
            before, asked = len(intra), time.monotonic()
            for i in range(20):
                await s.request_keyframe("pli" if i % 2 else "fir")
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.8)
            burst = [t - asked for t in intra[before:] if t - asked < 0.8]
            self.assertIn(len(burst), (1, 2), "intra pictures after 20 requests: %s" % burst)
            print("key frame answers: pli %.3f s, fir %.3f s, burst %s" % (
                took["pli"], took["fir"], ["%.3f" % t for t in burst]), file=sys.stderr)
        self.rig.run(scenario())


class _Collect(logging.Handler):
    def __init__(self, into):
        super().__init__(logging.WARNING)
        self.into = into

    def emit(self, record):
        self.into.append(record.getMessage())


class Files(unittest.TestCase):
    def setUp(self):
        self.rig = HostRig(screen=(640, 480))
        self.addCleanup(self.rig.close)

    def folder_entries(self):
        return sorted(os.listdir(self.rig.downloads)) if os.path.isdir(self.rig.downloads) else []

    async def send_file(self, s, transfer_id, name, data, declared=None):
        s.send({"type": "file_start", "transferId": transfer_id, "fileName": name,
                "totalBytes": len(data) if declared is None else declared})
        for i in range(0, len(data), CHUNK):
            s.send({"type": "file_chunk", "transferId": transfer_id,
                    "data": base64.b64encode(data[i:i + CHUNK]).decode()})
        s.send({"type": "file_end", "transferId": transfer_id})
        return await s.next("file_result", 60)

    def assert_saved(self, result, transfer_id, file_name, saved_as, data):
        path = os.path.join(self.rig.downloads, saved_as)
        self.assertEqual(result, {"type": "file_result", "transferId": transfer_id, "fileName": file_name,
                                  "savedPath": path, "error": None})
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

    def test_files_land_in_the_download_folder(self):
        async def scenario():
            viewer = await self.rig.viewer("File Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin()

            report = b"%PDF-1.4 report"
            for n, saved_as in ((1, "report.pdf"), (2, "report (1).pdf")):
                result = await self.send_file(s, "rep%d" % n, "C:\\fakepath\\report.pdf", report)
                self.assert_saved(result, "rep%d" % n, "report.pdf", saved_as, report)
            result = await self.send_file(s, "evil", "..\\..\\Windows\\evil.exe", b"MZ")
            self.assert_saved(result, "evil", "evil.exe", "evil.exe", b"MZ")
            result = await self.send_file(s, "odd", "a/b:c*?.txt", b"odd name")
            self.assert_saved(result, "odd", "b_c__.txt", "b_c__.txt", b"odd name")

            # Sizes: 4 GiB is accepted (no reply), 0 and 4 GiB + 1 are refused.
            for transfer_id, size in (("zero", 0), ("over", 4_294_967_297), ("big", 4_294_967_296)):
                s.send({"type": "file_start", "transferId": transfer_id, "fileName": "big.bin", "totalBytes": size})
            for transfer_id in ("zero", "over"):
                self.assertEqual(await s.next("file_result"), {"type": "file_result", "transferId": transfer_id,
                                                               "fileName": "big.bin", "error": BAD_SIZE})
            # Four transfers are open with these three; a fifth is refused.
            for transfer_id, name in (("short", "short.txt"), ("t3", "three.txt"), ("t4", "four.txt")):
                s.send({"type": "file_start", "transferId": transfer_id, "fileName": name, "totalBytes": 100})
            s.send({"type": "file_start", "transferId": "t5", "fileName": "five.txt", "totalBytes": 100})
            self.assertEqual(await s.next("file_result"), {"type": "file_result", "transferId": "t5",
                                                           "fileName": "five.txt", "error": TOO_MANY})
            # A short transfer reports the mismatch and leaves no file.
            s.send({"type": "file_chunk", "transferId": "short", "data": base64.b64encode(b"x" * 50).decode()})
            s.send({"type": "file_end", "transferId": "short"})
            self.assertEqual(await s.next("file_result"), {"type": "file_result", "transferId": "short",
                                                           "fileName": "short.txt", "savedPath": None,
                                                           "error": MISMATCH})
            self.assertNotIn("short.txt", self.folder_entries())
            self.assertFalse(any("short" in e for e in self.folder_entries()), self.folder_entries())

            five = os.urandom(5 * 1024 * 1024)
            started = time.monotonic()
            result = await self.send_file(s, "five-mb", "video.bin", five)
            self.assert_saved(result, "five-mb", "video.bin", "video.bin", five)
            self.assertLess(time.monotonic() - started, 30)
        self.rig.run(scenario())


if __name__ == "__main__":
    unittest.main()
