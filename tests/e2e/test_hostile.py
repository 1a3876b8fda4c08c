"""End-to-end tests of the console host against hostile peers: a control
message nested far deeper than any real one, an offer whose SDP would
multiply into millions of codec entries, and the vault's save (flushed
before and after the rename).

Run with a class name to run one class (ctest runs the classes as parallel
entries)."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_host import AiortcHost  # noqa: E402
from aiortc_viewer import HostRig, RssWatch, flood_channel, wait_sent  # noqa: E402
from mirovex_testlib import Sandbox  # noqa: E402
from viewer_rig import ViewerRig, wait_until  # noqa: E402

PIN = "123456"
FAILED_OFFER = "Failed to accept WebRTC offer: "


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


class RigTest(unittest.TestCase):
    def setUp(self):
        self.rig = HostRig(pin=PIN)
        self.addCleanup(self.rig.close)


class ExtraChannels(unittest.TestCase):
    """A peer opens data channels of its own and floods them with 3 MiB
    messages, ignoring the close: the other side never takes such a channel,
    drops what arrives on it and keeps its memory; the session goes on."""
    FLOOD_SECONDS = 8
    GROWTH_LIMIT = 40 * 1024 * 1024  # loose: decoder and encoder buffers settle meanwhile
    DRAIN_LIMIT = 60  # the host keeps reading; even at 1 MB/s the 18 MiB take 18 s

    def test_channels_a_viewer_floods_into_the_host(self):
        rig = HostRig(pin=PIN)
        self.addCleanup(rig.close)

        async def scenario():
            s = await rig.verified_session("Flood Phone")
            await asyncio.sleep(1)
            watch = RssWatch(rig.proc.pid)
            sent = await asyncio.gather(flood_channel(s.pc, "extra", seconds=self.FLOOD_SECONDS),
                                        flood_channel(s.pc, "control", seconds=self.FLOOD_SECONDS))
            # What is still queued (up to 18 MiB) must reach the host before a ping can.
            drained = await wait_sent(s.pc, self.DRAIN_LIMIT)
            growth = watch.stop()
            print("host: %d MB flooded, the rest taken in %.1f s, resident size %+.1f MB"
                  % (sum(sent) >> 20, drained, growth / 2**20), file=sys.stderr)
            self.assertLess(growth, self.GROWTH_LIMIT)
            self.assertEqual(await s.ping(7, timeout=10), {"type": "pong", "ts": 7})
        rig.run(scenario())

    def test_a_channel_a_host_floods_into_the_viewer(self):
        rig = ViewerRig(host=False)
        self.addCleanup(rig.close)
        host = AiortcHost(rig, flood=("extra", self.FLOOD_SECONDS))
        self.addCleanup(host.close)
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(self.FLOOD_SECONDS + 3),
                         "--min-frames", "10", host=host.name)
        wait_until(lambda: any(text == "pin_ok" for _, text in host.events), 30, "pin_ok")
        watch = RssWatch(run.proc.pid)
        self.assertTrue(host.flood_done.wait(self.FLOOD_SECONDS + 15))
        growth = watch.stop()
        report = run.report(60)
        print("viewer: %d MB flooded, resident size %+.1f MB" % ((host.flooded or 0) >> 20, growth / 2**20),
              file=sys.stderr)
        self.assertLess(growth, self.GROWTH_LIMIT)
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.", report["output"])
        self.assertGreater(report["framesDecoded"], 10)


class DeepJson(RigTest):
    def test_deeply_nested_ping_is_dropped_and_the_host_stays_up(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Deep Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin(PIN)
            # 60,000 levels in 120 KB: dropped like any malformed message.
            s.send('{"type":"ping","ts":' + "[" * 60000 + "]" * 60000 + "}")
            await s.messages.none(1.0)
            self.assertIsNone(rig.proc.poll())
            self.assertEqual(await s.ping(7), {"type": "pong", "ts": 7})

            # The next viewer is served.
            await s.hangup()
            await s.ended(10)
            s2 = await (await rig.viewer("Next Phone")).offer()
            await s2.answered()
            await s2.pass_pin(PIN)
            self.assertEqual(await s2.ping(8), {"type": "pong", "ts": 8})
        self.rig.run(scenario(), 120)


class HugeOffer(RigTest):
    def test_multiplying_offer_is_refused_at_once_and_the_next_viewer_served(self):
        async def scenario():
            rig = self.rig
            viewer = await rig.viewer("Hostile Phone")
            # 23,000 formats and 2,750 wildcard feedback lines: one gateway frame.
            sdp = ("v=0\r\na=fingerprint:sha-256 AB:CD\r\nm=video 9 UDP/TLS/RTP/SAVPF" + " 1" * 23000 + "\r\n" +
                   "a=rtcp-fb:* x\n" * 2750)
            rss_before = peak_rss_kib(rig.proc.pid)
            mark = rig.log_count()
            s = await viewer.offer(sdp=sdp)
            i = await rig.wait_log(FAILED_OFFER, 10, mark)
            refused_in = time.monotonic() - s.offered_at
            self.assertIn("Invalid SDP: line 3: too many formats", rig.out.lines[i])
            self.assertLess(refused_in, 2.0)  # milliseconds here; the margin is for a loaded machine
            self.assertLess(peak_rss_kib(rig.proc.pid) - rss_before, 32 * 1024)

            s2 = await (await rig.viewer("Next Phone")).offer()
            await s2.answered()
            await s2.pass_pin(PIN)
            self.assertEqual(await s2.ping(1), {"type": "pong", "ts": 1})
        self.rig.run(scenario(), 120)


class VaultSave(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def env_without_leak_check(self):
        """The sandbox's environment without LeakSanitizer (of the sanitizer
        build), which cannot stop the threads of a process strace traces."""
        return self.box._env({"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"})

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_save_flushes_the_file_and_its_folder_around_the_rename(self):
        self.box.seed()
        trace = self.box.path("trace.txt")
        exe = os.environ["MIROVEX_EXE"]
        proc = subprocess.run(["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                               exe, "--set-pin", PIN], env=self.env_without_leak_check(), capture_output=True, timeout=60)
        if proc.returncode != 0 and b"ptrace" in proc.stderr:
            self.skipTest("ptrace is not permitted here")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f if "vault.dpapi" in line or "Mirovex>" in line]
        rename = next(i for i, c in enumerate(calls) if c.startswith("rename") and "vault.dpapi.tmp-" in c)
        self.assertTrue(any(c.startswith("fsync(") and "vault.dpapi.tmp-" in c for c in calls[:rename]), calls)
        folder = os.path.dirname(self.box.vault())
        self.assertTrue(any(c.startswith("fsync(") and folder + ">" in c for c in calls[rename + 1:]), calls)


if __name__ == "__main__":
    unittest.main()
