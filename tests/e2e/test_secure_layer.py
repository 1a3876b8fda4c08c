"""End-to-end tests of the secure layer against the independent aiortc peer,
on the host (our console host, an aiortc viewer) and on the viewer (our
viewer driver, an aiortc host): invalid DTLS datagrams sent from the peer's
own address and port are dropped and the session goes on; an SCTP association
that the peer aborts while ICE and DTLS stay up (a failure ICE does not see)
fails the connection, and both ends leave the session.

Run with a class name to run one class (ctest runs the classes as parallel
entries)."""
import asyncio
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_host import AiortcHost  # noqa: E402
from aiortc_viewer import HostRig  # noqa: E402
from viewer_rig import ViewerRig  # noqa: E402

PIN = "123456"
# The viewer's end text for a failed connection, whatever layer failed.
FAILED_END = "네트워크 방화벽 설정으로 직접 연결이 제한되었습니다."


def short_record():
    """Application data at epoch 1 with a 15-byte body: shorter than an
    AES-GCM record's explicit nonce and tag."""
    body = bytes(range(15))
    return struct.pack("!BHH", 23, 0xFEFD, 1) + (1 << 20).to_bytes(6, "big") + struct.pack("!H", len(body)) + body


def record_in_a_foreign_version():
    """Application data with version fe ff, not the negotiated fe fd, whose
    14-byte body is itself a record: a 1-byte alert at epoch 1. A record layer
    that drops only the outer header reads the inner one."""
    return bytes.fromhex("17feff0000000000000007000e" "15fefd0001010000000000000102")


async def send_from_peer(pc, datagram):
    """Sends a raw datagram on the aiortc peer's selected ICE pair, so it
    arrives from the peer's own address and port."""
    await pc.sctp.transport.transport._connection.send(datagram)


async def send_invalid_from_peer(pc):
    for datagram in (short_record(), record_in_a_foreign_version()):
        await send_from_peer(pc, datagram)


async def abort_sctp(pc):
    """Aborts the peer's SCTP association; its ICE and DTLS go on."""
    await pc.sctp.stop()


async def wait_frames(s, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(s.frames) < count:
        if time.monotonic() > deadline:
            raise AssertionError("only %d pictures" % len(s.frames))
        await asyncio.sleep(0.05)


class HostSide(unittest.TestCase):
    def setUp(self):
        self.rig = HostRig(pin=PIN)
        self.addCleanup(self.rig.close)

    def test_invalid_records_from_the_viewers_address_leave_the_session_streaming(self):
        rig = self.rig

        async def scenario():
            s = await rig.verified_session("Record Phone")
            await wait_frames(s, 5)
            mark = rig.log_count()
            await send_invalid_from_peer(s.pc)
            frames = len(s.frames)
            self.assertEqual(await s.ping(1), {"type": "pong", "ts": 1})
            await asyncio.sleep(2)
            self.assertEqual(await s.ping(2), {"type": "pong", "ts": 2})
            self.assertGreater(len(s.frames), frames + 20, "the stream did not keep going")
            self.assertFalse(s.channel_closed.is_set() or s.connection_ended.is_set())
            self.assertFalse([line for line in rig.out.lines[mark:] if "P2P state" in line or "DTLS" in line])
        rig.run(scenario())

    def test_an_sctp_abort_fails_the_connection_and_the_host_closes_the_session(self):
        rig = self.rig

        async def scenario():
            s = await rig.verified_session("Abort Phone")
            await wait_frames(s, 5)
            mark = rig.log_count()
            aborted = time.monotonic()
            await abort_sctp(s.pc)
            await rig.wait_log("WebRTC P2P state (Abort Phone): failed", 5, mark)
            # The host's close reaches aiortc as close_notify.
            await asyncio.wait_for(s.connection_ended.wait(), 5)
            print("host: failed and closed %.2f s after the abort" % (time.monotonic() - aborted), file=sys.stderr)
            # The host goes on taking offers.
            again = await (await rig.viewer("Next Phone")).offer()
            await again.answered()
        rig.run(scenario())


class ViewerSide(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)

    def host(self, after_pin_ok):
        h = AiortcHost(self.rig)
        self.addCleanup(h.close)
        h.sent_at = None

        async def act(pc):
            await asyncio.sleep(1)
            h.sent_at = time.monotonic()
            await after_pin_ok(pc)
        h.on_pin_ok = act
        return h

    def test_invalid_records_from_the_hosts_address_leave_the_session_streaming(self):
        host = self.host(send_invalid_from_peer)
        # About 30 pictures a second for 8 s; the records go 1 s after "pin_ok".
        report = self.rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "8", "--min-frames", "120",
                                 host=host.name).report(120)
        out = report["output"]
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.", out)
        self.assertIsNotNone(host.sent_at, out)
        self.assertGreaterEqual(report["framesDecoded"], 120, out)
        # The viewer pings every 2 s; the pings after the records are answered.
        self.assertGreaterEqual(len([t for t in host.pings if t > host.sent_at + 1]), 2, out)
        self.assertIn("rttMs", report)

    def test_an_sctp_abort_by_the_host_ends_the_session_with_the_failure_text(self):
        host = self.host(abort_sctp)
        report = self.rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "30", host=host.name).report(90)
        out = report["output"]
        self.assertEqual(report["end"], FAILED_END, out)
        t = {p["state"]["phase"]: p["t"] for p in report["phases"]}
        # The abort goes 1 s after "pin_ok"; the window leaves "Streaming" soon after.
        self.assertLess(t["Ended"] - t["Streaming"], 1 + 4, out)
        print("viewer: ended %.2f s after pin_ok" % (t["Ended"] - t["Streaming"]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
