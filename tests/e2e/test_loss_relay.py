"""The loss relay of tests/e2e/loss_relay.py: its rules on plain sockets,
and a session of each viewer through it."""
import asyncio
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from loss_relay import TO_HOST, TO_VIEWER, LossRelay  # noqa: E402

STUN = b"\x00\x01" + bytes(18)
DTLS = b"\x17\xfe\xfd" + bytes(20)
RTP = b"\x80\x60" + bytes(30)
OTHER = b"\xff" + bytes(30)


def rtp(first, offset):
    return b"\x80\x60" + ((first + offset) % 65536).to_bytes(2, "big") + bytes(4) + b"SSRC" + bytes(20)


def stun_message(txn, kind=b"\x00\x01"):
    return kind + b"\x00\x00\x21\x12\xa4\x42" + txn.to_bytes(12, "big")


def dtls_record(content_type, epoch, seq, body=b""):
    return (bytes([content_type]) + b"\xfe\xfd" + epoch.to_bytes(2, "big") + seq.to_bytes(6, "big")
            + len(body).to_bytes(2, "big") + body)


class Pair:
    """A "host" and a "viewer" socket on loopback, each reaching the other
    through its proxy on the relay."""

    def __init__(self, relay):
        self.host, self.viewer = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        for s in (self.host, self.viewer):
            s.bind(("127.0.0.1", 0))
            s.settimeout(2)
        self.to_host = ("127.0.0.1", relay.proxy(self.host.getsockname()[1], TO_HOST))
        self.to_viewer = ("127.0.0.1", relay.proxy(self.viewer.getsockname()[1], TO_VIEWER))

    def close(self):
        self.host.close()
        self.viewer.close()


def drain(sock, quiet=0.3):
    got = []
    sock.settimeout(quiet)
    try:
        while True:
            got.append(sock.recv(2048))
    except socket.timeout:
        return got


class Rules(unittest.TestCase):
    def relay(self, **kw):
        relay = LossRelay(**kw)
        self.addCleanup(relay.close)
        pair = Pair(relay)
        self.addCleanup(pair.close)
        return relay, pair

    def send_numbered(self, pair, count):
        """Sends numbered datagrams toward the host in batches that fit the
        socket buffers; returns what arrived."""
        got = []
        for i in range(count):
            pair.viewer.sendto(RTP + i.to_bytes(4, "big"), pair.to_host)
            if i % 100 == 99:
                got += drain(pair.host, 0.05)
        return got + drain(pair.host)

    def test_same_seed_drops_the_same_datagrams_close_to_the_share(self):
        traces = []
        for _ in range(2):
            relay, pair = self.relay(seed=11, trace=2000)
            relay.set(TO_HOST, loss=0.2)
            got = self.send_numbered(pair, 2000)
            c = relay.counters()[TO_HOST]
            self.assertEqual((c["seen"], c["delivered"]), (2000, 2000 - c["dropped"]))
            self.assertEqual(len(got), c["delivered"])
            self.assertAlmostEqual(c["dropped"] / c["seen"], 0.2, delta=0.03)
            self.assertEqual(relay.counters()[TO_VIEWER]["seen"], 0)
            # What arrives is in the order sent.
            numbers = [int.from_bytes(d[-4:], "big") for d in got]
            self.assertEqual(numbers, sorted(numbers))
            traces.append([t[1:] for t in relay.trace()])
        self.assertEqual(traces[0], traces[1])
        relay, pair = self.relay(seed=12, trace=2000)
        relay.set(TO_HOST, loss=0.2)
        self.send_numbered(pair, 2000)
        self.assertNotEqual([t[1:] for t in relay.trace()], traces[0])

    def test_media_losses_follow_the_packets_not_what_came_between(self):
        def session(first, stun_between):
            relay, pair = self.relay(seed=5)
            relay.set(TO_VIEWER, loss=0.2)
            got = []
            for i in range(600):
                for _ in range(stun_between):
                    pair.host.sendto(STUN, pair.to_viewer)
                pair.host.sendto(rtp(first, i), pair.to_viewer)
                if i % 100 == 99:
                    got += drain(pair.viewer, 0.05)
            got += drain(pair.viewer)
            arrived = {(int.from_bytes(d[2:4], "big") - first) % 65536 for d in got if d[0] == 0x80}
            lost = sorted(set(range(600)) - arrived)
            # Each lost packet resent once: those lost again are never repaired.
            for i in lost:
                pair.host.sendto(rtp(first, i), pair.to_viewer)
            again = {(int.from_bytes(d[2:4], "big") - first) % 65536 for d in drain(pair.viewer)}
            ended = time.monotonic()
            time.sleep(2.1)
            c = relay.counters()[TO_VIEWER]
            # Each never repaired: first lost within the session, both copies lost.
            for at, copies in c["unrepaired_losses"]:
                self.assertTrue(started <= at <= ended and copies == 2, c["unrepaired_losses"])
            return lost, again, c["unrepaired"]

        started = time.monotonic()
        lost, again, unrepaired = session(first=1000, stun_between=0)
        self.assertAlmostEqual(len(lost) / 600, 0.2, delta=0.05)
        self.assertTrue(0 < unrepaired < len(lost))
        self.assertEqual(unrepaired, len(lost) - len(again))
        # Another first sequence number and other datagrams between: the
        # same packets of the stream are lost, and the same resends.
        started = time.monotonic()
        self.assertEqual(session(first=65300, stun_between=2), (lost, again, unrepaired))

    def test_control_losses_follow_the_datagrams_not_what_came_between(self):
        """STUN transactions (each sent twice), DTLS handshake records and
        application-data records toward the host, at 30 % loss."""
        def records():
            for i in range(30):
                for attempt in (1, 2):
                    yield stun_message(1000 + i), "stun:0001:%d:%d" % (i, attempt)
                yield dtls_record(22, 0, i, b"h%d" % i), "dtls:22:0:%d:1" % i
                yield dtls_record(23, 1, 100 + 2 * i, b"a%d" % i), "app:1:%d:1" % i

        def session(relay, pair, between):
            sent, got = [], []
            for data, key in records():
                for _ in range(between):
                    pair.viewer.sendto(RTP, pair.to_host)
                    pair.viewer.sendto(OTHER, pair.to_host)
                pair.viewer.sendto(data, pair.to_host)
                sent.append(key)
                if len(sent) % 20 == 0:     # within the socket buffers
                    got += drain(pair.host, 0.05)
            got = [d for d in got + drain(pair.host) if d not in (RTP, OTHER)]
            return sent, got, relay.counters()[TO_HOST]["control_dropped"]

        relay, pair = self.relay(seed=3)
        relay.set(TO_HOST, loss=0.3)
        sent, got, dropped = session(relay, pair, between=0)
        self.assertAlmostEqual(len(dropped) / len(sent), 0.3, delta=0.12)
        self.assertEqual(len(got), len(sent) - len(dropped))
        # The dropped keys name what was lost.
        self.assertTrue(set(dropped) < set(sent), dropped)
        # Other traffic between, on another relay of the same seed: the same losses.
        relay2, pair2 = self.relay(seed=3)
        relay2.set(TO_HOST, loss=0.3)
        self.assertEqual(session(relay2, pair2, between=3)[1:], (got, dropped))
        # The same records again, as a second session of the first relay
        # would send them: their keys' second sightings, decided afresh.
        relay.reset_counters()
        again = Pair(relay)
        self.addCleanup(again.close)
        _, _, dropped_again = session(relay, again, between=0)
        self.assertTrue(dropped_again and all(k.endswith((":2", ":3", ":4")) for k in dropped_again), dropped_again)
        self.assertNotEqual([k.rsplit(":", 1)[0] for k in dropped_again], [k.rsplit(":", 1)[0] for k in dropped])

    def test_application_data_keyed_by_length_keeps_its_fates_whatever_else_came_between(self):
        """With app_keys="length", application-data records of one length
        (distinct bodies, as encrypted SCTP packets are) lose the same ones
        when records of other lengths come between them."""
        def session(between):
            relay, pair = self.relay(seed=5, app_keys="length")
            relay.set(TO_HOST, loss=0.3)
            got = []
            for i in range(60):
                for j in range(between):
                    pair.viewer.sendto(dtls_record(23, 1, 1000 + i * 4 + j, b"resend%d" % j), pair.to_host)
                pair.viewer.sendto(dtls_record(23, 1, i, b"%04d" % i), pair.to_host)
                if i % 20 == 19:
                    got += drain(pair.host, 0.05)
            got = [d for d in got + drain(pair.host) if len(d) == 17]
            return got, [k for k in relay.counters()[TO_HOST]["control_dropped"] if ":len17:" in k]

        got, dropped = session(between=0)
        self.assertAlmostEqual(len(dropped) / 60, 0.3, delta=0.15)
        self.assertEqual(len(got), 60 - len(dropped))
        self.assertEqual(session(between=2), (got, dropped))
        with self.assertRaises(ValueError):
            LossRelay(app_keys="size")

    def test_reorder_holds_a_keyed_share_past_those_behind(self):
        def session(other_between):
            relay, pair = self.relay(seed=9)
            relay.set(TO_HOST, reorder=0.25, hold_ms=80)
            start = time.monotonic()
            for i in range(200):
                for _ in range(other_between):
                    pair.viewer.sendto(OTHER, pair.to_host)
                pair.viewer.sendto(rtp(7, i), pair.to_host)
            arrivals = []
            pair.host.settimeout(0.5)
            try:
                while True:
                    data = pair.host.recv(2048)
                    if data[0] == 0x80:
                        arrivals.append((time.monotonic() - start, int.from_bytes(data[2:4], "big") - 7))
            except socket.timeout:
                pass
            return relay, pair, arrivals

        relay, pair, arrivals = session(0)
        self.assertEqual(sorted(n for _, n in arrivals), list(range(200)))
        sent_in = 0.07   # sending took far less than the hold
        held = [n for t, n in arrivals if t >= 0.08]
        prompt = [n for t, n in arrivals if t < sent_in]
        self.assertEqual(len(held) + len(prompt), 200, arrivals)
        c = relay.counters()[TO_HOST]
        self.assertEqual((c["reordered"], c["dropped"]), (len(held), 0))
        self.assertAlmostEqual(len(held) / 200, 0.25, delta=0.08)
        # Those not held keep their order and come before the held ones.
        self.assertEqual(prompt, sorted(prompt))
        self.assertEqual([n for _, n in arrivals[:len(prompt)]], prompt)
        # Packets sent again: only those that were held count as asked for
        # although late.
        relay.set(TO_HOST, reorder=0.0)
        for n in held[:3] + prompt[:2]:
            pair.viewer.sendto(rtp(7, n), pair.to_host)
        drain(pair.host)
        c = relay.counters()[TO_HOST]
        self.assertEqual((c["resent"], c["late_resent"]), (5, 3))
        # The same packets are held whatever came between.
        self.assertEqual(sorted(n for t, n in session(2)[2] if t >= 0.08), sorted(held))

    def test_class_filter_drop_next_and_replies_from_the_peers_proxy(self):
        relay, pair = self.relay(seed=1)
        relay.set(loss=1.0, only=["stun"])
        for kind in (STUN, DTLS, RTP, STUN):
            pair.viewer.sendto(kind, pair.to_host)
        self.assertEqual(drain(pair.host), [DTLS, RTP])
        relay.set(loss=0.0, only="all")
        # Picture-loss indication, NACK and FIR: the clear first header counts them.
        for first, kind in ((0x81, 206), (0x81, 205), (0x84, 206)):
            pair.viewer.sendto(bytes([first, kind]) + bytes(10), pair.to_host)
        drain(pair.host)
        relay.drop_next(TO_VIEWER, "dtls")
        pair.viewer.sendto(STUN, pair.to_host)
        data, source = pair.host.recvfrom(2048)
        # The host answers the address it saw: the viewer's proxy.
        self.assertEqual(source, pair.to_viewer)
        for kind in (DTLS, DTLS):
            pair.host.sendto(kind, source)
        self.assertEqual(drain(pair.viewer), [DTLS])
        c = relay.counters()
        self.assertEqual(c[TO_HOST]["classes"]["stun"], {"seen": 3, "dropped": 2})
        self.assertEqual((c[TO_HOST]["keyframe_requests"], c[TO_HOST]["nacks"]), (2, 1))
        self.assertEqual(c[TO_VIEWER]["classes"]["dtls"], {"seen": 2, "dropped": 1})
        with self.assertRaises(ValueError):
            relay.set(loss=1.5)
        with self.assertRaises(ValueError):
            relay.set("sideways", loss=0.1)
        with self.assertRaises(ValueError):
            relay.set(reorder=2)

    def test_delay_keeps_order_and_a_schedule_changes_the_rule(self):
        relay, pair = self.relay(seed=1)
        relay.set(TO_HOST, delay_ms=150)
        start = time.monotonic()
        for i in range(50):
            pair.viewer.sendto(RTP + bytes([i]), pair.to_host)
        first = pair.host.recv(2048)
        self.assertGreaterEqual(time.monotonic() - start, 0.145)
        self.assertEqual([first] + drain(pair.host), [RTP + bytes([i]) for i in range(50)])
        relay.set(TO_HOST, delay_ms=0)
        relay.schedule([(0.3, {"direction": TO_HOST, "loss": 1.0})])
        pair.viewer.sendto(RTP, pair.to_host)
        self.assertEqual(pair.host.recv(2048), RTP)
        time.sleep(0.5)
        pair.viewer.sendto(RTP, pair.to_host)
        self.assertEqual(drain(pair.host), [])
        with self.assertRaises(ValueError):
            relay.schedule([(1, {"loss": -1})])

    def test_candidates_are_rewritten_and_foreign_ones_dropped(self):
        relay, pair = self.relay(seed=1)
        rewrite = relay.rewriter("host-1")
        port = pair.host.getsockname()[1]
        sdp = ("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
               "a=candidate:1 1 udp 2130706431 127.0.0.1 %d typ host\r\n"
               "a=candidate:2 1 udp 1694498815 127.0.0.1 %d typ srflx raddr 127.0.0.1 rport %d\r\n"
               "a=candidate:3 1 udp 2130706431 192.0.2.7 %d typ host\r\n"
               "a=candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active\r\n"
               "a=end-of-candidates\r\n") % (port, port, port, port)
        out = rewrite({"type": "rtc_answer", "sdp": {"type": "answer", "sdp": sdp}}, "host-1", "viewer-1")
        proxy = pair.to_host[1]
        self.assertEqual(out["sdp"]["sdp"], (
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=candidate:1 1 udp 2130706431 127.0.0.1 %d typ host\r\n"
            "a=candidate:2 1 udp 1694498815 127.0.0.1 %d typ srflx raddr 127.0.0.1 rport %d\r\n"
            "a=end-of-candidates\r\n") % (proxy, proxy, port))
        ice = {"type": "rtc_ice", "candidate": {"candidate": "candidate:1 1 UDP 2130706431 127.0.0.1 %d typ host"
                                                % pair.viewer.getsockname()[1], "sdpMid": "0"}}
        self.assertEqual(rewrite(ice, "viewer-1", "host-1")["candidate"],
                         {"candidate": "candidate:1 1 UDP 2130706431 127.0.0.1 %d typ host" % pair.to_viewer[1],
                          "sdpMid": "0"})
        ice["candidate"]["candidate"] = "candidate:1 1 UDP 2130706431 10.1.2.3 5000 typ host"
        self.assertIsNone(rewrite(ice, "viewer-1", "host-1"))


class AiortcViewer(unittest.TestCase):
    def test_session_goes_through_the_relay_and_feels_its_delay(self):
        from aiortc_viewer import HostRig
        relay = LossRelay(seed=1)
        self.addCleanup(relay.close)
        rig = HostRig(screen=(1280, 720), relay=relay)
        self.addCleanup(rig.close)

        async def scenario():
            viewer = await rig.viewer("Relay Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin()
            for _ in range(150):
                if len(s.frames) >= 10:
                    break
                await asyncio.sleep(0.02)
            self.assertGreaterEqual(len(s.frames), 10)
            self.assertEqual({(w, h) for _, _, w, h in s.frames}, {(1280, 720)})
            # aiortc's chosen pair is the host's proxy.
            ice = s.pc.getTransceivers()[0].receiver.transport.transport
            pair = ice._connection._nominated[1]
            self.assertEqual(pair.remote_addr[0], "127.0.0.1")
            self.assertIn(pair.remote_addr[1], relay.proxy_ports())
            # Every RTP packet aiortc took came through the relay.
            stats = await s.pc.getTransceivers()[0].receiver.getStats()
            received = sum(x.packetsReceived for x in stats.values() if x.type == "inbound-rtp")
            c = relay.counters()
            self.assertGreater(received, 10)
            self.assertLessEqual(received, c[TO_VIEWER]["classes"]["rtp"]["seen"])
            for d in (TO_HOST, TO_VIEWER):
                self.assertGreater(c[d]["classes"]["stun"]["seen"], 0)
                self.assertGreater(c[d]["classes"]["dtls"]["seen"], 0)
                self.assertEqual(c[d]["dropped"], 0)

            start = time.monotonic()
            await s.ping(1)
            fast = time.monotonic() - start
            relay.set(delay_ms=100)
            start = time.monotonic()
            await s.ping(2)
            slow = time.monotonic() - start
            self.assertLess(fast, 0.15)
            self.assertGreaterEqual(slow, 0.2)
            self.assertLess(slow, 0.2 + fast + 0.3)
        rig.run(scenario(), timeout=40)


class OurViewer(unittest.TestCase):
    def test_session_streams_through_the_relay(self):
        from viewer_rig import PIN, ViewerRig
        relay = LossRelay(seed=1)
        self.addCleanup(relay.close)
        rig = ViewerRig(relay=relay)
        self.addCleanup(rig.close)
        report = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "2").report(60)
        self.assertEqual(report["end"], "원격 연결을 종료했습니다.", report["output"])
        self.assertGreater(report["framesDecoded"], 10, report["output"])
        c = relay.counters()
        self.assertGreater(c[TO_VIEWER]["classes"]["rtp"]["seen"], 10)
        for d in (TO_HOST, TO_VIEWER):
            self.assertGreater(c[d]["classes"]["stun"]["seen"], 0)
            self.assertGreater(c[d]["classes"]["dtls"]["seen"], 0)


if __name__ == "__main__":
    unittest.main()
