"""A peer that dies without a word, while junk with its address and port (a
DTLS record, RTP and RTCP that no layer authenticates, every 100 ms) keeps
arriving: the connection's consent rests on authenticated traffic only, so
the session ends as it does without the junk, within 35 s.

On the viewer (our viewer driver, our console host killed with SIGKILL; the
junk comes from the host's freed ICE port) and on the host (an aiortc viewer
that vanishes, its silent socket sending the junk; the same without junk
first, as the control).

Run with a class name to run one class (ctest runs the classes as parallel
entries)."""
import asyncio
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_viewer import HostRig  # noqa: E402
from junk_traffic import PERIOD, SocketJunk, candidate_ports, junk_datagrams  # noqa: E402
from viewer_rig import PIN, ViewerRig  # noqa: E402

# Consent lets a silent peer go 30 s; the liveness watch ticks every 500 ms.
ENDS_WITHIN = 35
FAILED_END = "네트워크 방화벽 설정으로 직접 연결이 제한되었습니다."
ENDED_LINE = '"phase":"Ended"'


def description_and_candidates(conn, description_type):
    """The text of the SDP and trickled candidates a device sent through the gateway."""
    texts = [m["sdp"]["sdp"] for m in conn.messages(description_type)]
    texts += [m["candidate"]["candidate"] for m in conn.messages("rtc_ice")]
    return texts


class ViewerSide(unittest.TestCase):
    def test_junk_from_a_killed_hosts_address_leaves_the_viewer_to_fail(self):
        rig = ViewerRig(screen=(1280, 720))
        self.addCleanup(rig.close)
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "90")
        run.wait_line("first picture decoded", 90)
        viewer_conn = rig.viewer_connection(after=rig.connections_before)
        host_ports = candidate_ports(description_and_candidates(rig.host_conn, "rtc_answer"))
        viewer_ports = candidate_ports(description_and_candidates(viewer_conn, "rtc_offer"))
        self.assertTrue(host_ports and viewer_ports, (host_ports, viewer_ports))

        rig.host_proc.kill()
        rig.host_proc.wait()
        killed = time.monotonic()
        senders = [SocketJunk(port, viewer_ports) for port in host_ports]
        try:
            run.wait_line(ENDED_LINE, ENDS_WITHIN + 10)
        finally:
            for s in senders:
                s.stop()
        took = time.monotonic() - killed
        report = run.report(60)
        out = report["output"]
        print("viewer ended %.2f s after the host was killed, junk arriving all along (%d rounds)"
              % (took, senders[0].rounds), file=sys.stderr)
        self.assertEqual(report["end"], FAILED_END, out)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], out)
        self.assertLess(took, ENDS_WITHIN, out)


async def send_junk(transport, addr):
    n = 0
    while True:
        for datagram in junk_datagrams(n):
            transport.sendto(datagram, addr)
        n += 1
        await asyncio.sleep(PERIOD)


class HostSide(unittest.TestCase):
    def test_junk_from_a_vanished_viewers_address_leaves_the_host_to_fail_its_session(self):
        rig = HostRig(pin=PIN)
        self.addCleanup(rig.close)

        async def vanishes(name, junk):
            s = await rig.verified_session(name)
            while len(s.frames) < 5:
                await asyncio.sleep(0.05)
            pair = s.pc.sctp.transport.transport._connection._nominated[1]
            transport, host_addr = pair.protocol.transport, pair.remote_addr
            mark = rig.log_count()
            s.drop()
            dropped = time.monotonic()
            sender = asyncio.get_running_loop().create_task(send_junk(transport, host_addr)) if junk else None
            try:
                await rig.wait_log("WebRTC P2P state (%s): failed" % name, ENDS_WITHIN + 10, mark)
            finally:
                if sender:
                    sender.cancel()
            took = time.monotonic() - dropped
            print("host: %s failed %.2f s after the viewer vanished" % ("with junk," if junk else "without junk,", took),
                  file=sys.stderr)
            self.assertLess(took, ENDS_WITHIN)
            flaps = [line for line in rig.out.lines[mark:] if "WebRTC P2P state (%s): connected" % name in line]
            self.assertEqual(flaps, [])

        async def scenario():
            await vanishes("Silent Phone", junk=False)
            await vanishes("Junk Phone", junk=True)
        rig.run(scenario(), 2 * (ENDS_WITHIN + 25))


if __name__ == "__main__":
    unittest.main()
