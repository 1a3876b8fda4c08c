"""End-to-end tests of how the console host answers a BUNDLE group: an offer
whose data section is bundle-only (port 0, no transport of its own, as a
max-bundle offerer sends it), and an offer whose first section the host
rejects, where the group moves to the next section and the candidates the
host trickles must name that one.

The second offerer is our own peer in a process of its own (rtc_test_peer):
aiortc cannot take an answer with a rejected section (it wants ICE
credentials in every section). Candidates are taken out of both
descriptions and the viewer's are not relayed, so the connection can only
come up on the candidates the host trickles."""
import asyncio
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtc"))
from aiortc_viewer import HostRig, canonical_fingerprints  # noqa: E402
from fake_service.stun import binding_response  # noqa: E402
from rtc_driver import Driver  # noqa: E402

# Lines a section keeps for its own transport; a bundle-only section has none.
TRANSPORT = ("a=ice-ufrag:", "a=ice-pwd:", "a=ice-options:", "a=fingerprint:", "a=setup:", "a=candidate:",
             "a=end-of-candidates", "a=rtcp-mux")


def split(sdp):
    """The session part and the media sections of an SDP, as lists of lines."""
    parts = [[]]
    for line in sdp.split("\r\n"):
        if line.startswith("m="):
            parts.append([])
        if line:
            parts[-1].append(line)
    return parts[0], parts[1:]


def join(session, media):
    return "\r\n".join(session + [line for m in media for line in m]) + "\r\n"


def bundle_only(sdp, index):
    """The SDP with section `index` in the bundle-only form."""
    session, media = split(sdp)
    m = media[index]
    fields = m[0].split(" ")
    fields[1] = "0"
    media[index] = [" ".join(fields)] + [line for line in m[1:] if not line.startswith(TRANSPORT)] + ["a=bundle-only"]
    return join(session, media)


def without_h264(sdp):
    return sdp.replace(" H264/90000", " VP8/90000")


def without_candidates(sdp):
    return "".join(line + "\r\n" for line in sdp.split("\r\n")
                   if line and not line.startswith(("a=candidate:", "a=end-of-candidates")))


def shape(sdp):
    """The lines that say how the sections are bundled."""
    return [line for line in sdp.split("\r\n")
            if line.startswith(("m=", "a=group:", "a=mid:", "a=bundle-only"))]


def ports(sdp):
    return [(line.split(" ")[0][2:], int(line.split(" ")[1])) for line in shape(sdp) if line.startswith("m=")]


def named(records):
    return [(r.get("sdpMid"), r.get("sdpMLineIndex")) for r in records]


def show(what, answer, candidates):
    print("%s: answer %s; trickled %s" % (what, shape(answer or ""), named(candidates)), file=sys.stderr)


class HeldStun(asyncio.DatagramProtocol):
    """A STUN server on loopback that answers only once released, then at
    once to the last request it held (a retransmission has its ID), with a
    mapped address of its own (so the candidate is not the host one)."""

    def __init__(self):
        self.held = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if self.held is not False:
            self.held = (data, addr)
            return
        self._answer(data, addr)

    def _answer(self, data, addr):
        answer = binding_response(data, addr, mapped=("127.0.0.2", 40000))
        if answer is not None:
            self.transport.sendto(answer, addr)

    def release(self):
        held, self.held = self.held, False
        if held:
            self._answer(*held)


class Bundle(unittest.TestCase):
    PIN = "123456"

    def setUp(self):
        self.rig = HostRig(pin=self.PIN)
        self.addCleanup(self.rig.close)

    def test_bundle_only_data_section_is_taken_inside_the_group(self):
        async def scenario():
            viewer = await self.rig.viewer("Bundle Phone")
            s = await viewer.offer(sdp=lambda own: bundle_only(own, 1))
            self.assertEqual(ports(s.offer_sdp)[1], ("application", 0))
            try:
                answer = (await s.answered())["sdp"]["sdp"]
                self.assertEqual(ports(answer), [("video", 9), ("application", 9)])
                self.assertIn("a=group:BUNDLE 0 1", shape(answer))
                self.assertNotIn("a=bundle-only", answer)
                await s.pass_pin(self.PIN)
                self.assertEqual(await s.ping(7), {"type": "pong", "ts": 7})
                self.assertTrue(s.ice_messages)
                self.assertEqual(set(named(m["candidate"] for m in s.ice_messages)), {("0", 0)})
            finally:
                show("bundle-only", getattr(s, "answer", {}).get("sdp", {}).get("sdp"),
                     [m["candidate"] for m in s.ice_messages])
        self.rig.run(scenario())

    def test_first_section_rejected_moves_the_group_and_its_candidates(self):
        async def scenario():
            loop = asyncio.get_running_loop()
            transport, stun = await loop.create_datagram_endpoint(HeldStun, local_addr=("127.0.0.1", 0))
            url = "stun:127.0.0.1:%d" % transport.get_extra_info("sockname")[1]
            peer = await Driver.start("viewer", "viewer", ice_servers=[url])
            ours = []  # the viewer's candidates, each with whether the answer was in
            answered = False

            async def record(e):
                if e.get("event") == "candidate":
                    ours.append((e["candidate"], answered))
            peer.hooks.append(record)
            relay, answer, s = None, None, None
            viewer = await self.rig.viewer("Trickle Phone")
            try:
                # At once: the STUN server's answer must come before the
                # viewer's agent gives up on it (about 3 s).
                await peer.send({"cmd": "offer", "gathering_ms": 0})
                offer = (await peer.wait("description"))["sdp"]
                offered = loop.time()
                self.assertIn("a=group:BUNDLE 0 1", offer)
                s = await viewer.offer(sdp=without_candidates(without_h264(offer)))
                m = await viewer.signals.next(10, lambda m: m.get("type") == "rtc_answer"
                                              and m.get("sessionId") == s.id)
                answer = m["sdp"]["sdp"]
                await peer.send({"cmd": "remote", "type": "answer", "sdp": without_candidates(answer)})
                await peer.wait_state("connecting")
                answered = True
                stun.release()  # what the viewer gathers from now on comes after the answer
                print("answer in %.2f s after the offer" % (loop.time() - offered), file=sys.stderr)

                async def forward():
                    sent = 0
                    while True:
                        for m in s.ice_messages[sent:]:
                            await peer.send({"cmd": "candidate", "candidate": m["candidate"]})
                            sent += 1
                        await asyncio.sleep(0.02)
                relay = loop.create_task(forward())

                await peer.wait("channel_open", 20)
                host_fp = canonical_fingerprints(answer)
                await peer.wait("message", 10, where=lambda e: ('"hostDtlsFp":"%s"' % host_fp) in e.get("text", ""))
                await peer.wait("candidate", 20, where=lambda e: "typ srflx" in e["candidate"]["candidate"])

                self.assertEqual(ports(answer), [("video", 0), ("application", 9)])
                self.assertIn("a=group:BUNDLE 1", shape(answer))
                self.assertTrue(s.ice_messages)
                self.assertEqual(set(named(m["candidate"] for m in s.ice_messages)), {("1", 1)})
                self.assertEqual(peer.seen("error"), [])
                # The viewer's: before the answer they name its offer's tagged
                # section, after it the one the answer chose.
                self.assertEqual(set(named(c for c, late in ours if not late)), {("0", 0)})
                self.assertEqual(set(named(c for c, late in ours if late)), {("1", 1)})
            finally:
                if relay:
                    relay.cancel()
                show("first section rejected, host", answer, [m["candidate"] for m in s.ice_messages] if s else [])
                print("viewer's candidates (name, after the answer): %s; its errors: %s"
                      % ([(c.get("sdpMid"), c.get("sdpMLineIndex"), late) for c, late in ours],
                         json.dumps(peer.seen("error"))), file=sys.stderr)
                await peer.close()
                transport.close()
        self.rig.run(scenario())


if __name__ == "__main__":
    unittest.main()
