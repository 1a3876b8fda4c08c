"""Black-box tests of the console host at the fake signaling gateway: login,
framing limits, reconnection, liveness without answered "ping" texts, a
gateway name that never resolves, the unpaired wait, offer acceptance and
account deletion.

Run without arguments, the test classes run in parallel processes (most of
their time is spent waiting on the program's timers)."""
import asyncio
import base64
import datetime
import ipaddress
import socket
import ssl
import threading
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import LineReader, Sandbox  # noqa: E402
from fake_service import FakeService  # noqa: E402
from aiortc_viewer import HOST_ID, HostRig  # noqa: E402
from fake_service.gateway import compact, in_dns_hole, unresolved_ws_url, verify_login  # noqa: E402

FRAME_LIMIT = 98304
DEBUG_LOG = "info,mirovex_host_win::signaling=debug"
ONLINE = "🟢 Windows Host authenticated & online (PIN configured: %s)"
UNPAIRED = "Windows Host is not paired yet. Waiting for account setup..."
PING = '{"type":"ping"}'
DISCONNECTED = re.compile(r"Signaling WebSocket disconnected \((.+)\); reconnecting in 3s\.\.\.$")
TOO_SOON = "Signaling gateway closed the connection"
REJECTED = "Rejected WebRTC offer with invalid Ed25519 DTLS signature"
ACCEPTED = "Accepted WebRTC offer: "
# The host session handler refuses these offers: their SDP is not a real one.
NO_HANDLER = "Failed to accept WebRTC offer: "
DELETED = "Account permanently deleted by user -> wiping local host registration"
SIGNALING = "mirovex_host_win::signaling: "


def log_time(line):
    """The time stamp of a log record, in seconds."""
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def message_of(line):
    return line.split(": ", 1)[1] if ": " in line else line


class HostFixture(unittest.TestCase):
    """Each test gets its own fake service, sandbox and console host."""

    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.gw = self.svc.gateway
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.account = self.svc.state.add_account()

    def seed_host(self, paired=True, device_id="host-1", **fields):
        """Seeds a record pointing at the fake; a paired one gets a device
        registered with the record's host key. Returns the record."""
        values = dict(accountId=self.account.id, accessToken=self.account.token,
                      deviceId=device_id if paired else "null")
        values.update(fields)
        rec = self.box.seed(*["%s=%s" % kv for kv in values.items()], http=self.svc.url, ws=self.svc.ws_url)
        seed = base64.b64decode(rec["privateKeyRawBase64"])
        public = bytes(nacl.signing.SigningKey(seed).verify_key)
        self.host_public_key = base64.b64encode(public).decode()
        if paired:
            self.svc.state.add_device(id=device_id, account_id=self.account.id, role="host", name=rec["deviceName"],
                                      public_key=self.host_public_key,
                                      key_fingerprint=hashlib.sha256(public).hexdigest())
        return rec

    def start_host(self, log=None, env=None):
        env = dict(env or {})
        if log:
            env["MIROVEX_LOG"] = log
        self.proc = self.box.start("--console", env=env)
        self.out = LineReader(self.proc)
        return self.out

    def go_online(self, log=None):
        self.seed_host()
        self.start_host(log)
        conn = self.gw.wait_online("host-1", 15)
        self.out.wait_for(ONLINE % "false", 10)
        return conn

    def signaling_lines(self, start=0):
        return [message_of(l) for l in self.out.lines[start:] if SIGNALING in l]


class Login(HostFixture):
    def assert_auth(self, auth_text, nonce):
        auth = json.loads(auth_text)
        self.assertEqual(auth_text, compact(auth))  # compact, keys sorted
        self.assertEqual(set(auth), {"type", "accessToken", "deviceId", "timestamp", "signature"})
        self.assertEqual((auth["type"], auth["accessToken"], auth["deviceId"]),
                         ("auth", self.account.token, "host-1"))
        self.assertIsInstance(auth["timestamp"], int)
        self.assertLess(abs(auth["timestamp"] - time.time()), 10)
        self.assertTrue(verify_login(self.host_public_key, nonce, "host-1", auth["timestamp"], auth["signature"]),
                        "auth does not verify over nonce %r" % nonce)
        return auth

    def test_ping_first_then_one_signed_auth_per_challenge(self):
        self.seed_host()
        out = self.start_host()
        conn = self.gw.wait_connections(1, 15)[0]
        frames = self.gw.wait_frames(conn, 2, 10)
        self.assertEqual(frames[0].data, '{"type":"ping"}')
        self.assert_auth(frames[1].data, conn.nonces[0])
        out.wait_for(ONLINE % "false", 10)
        self.assertTrue(conn.device_id == "host-1" and conn.auth_failures == 0)

        # A numeric nonce gets nothing; the next challenge gets a fresh auth
        # over its own nonce.
        self.gw.send(conn, {"type": "hello_challenge", "nonce": 12345})
        self.gw.challenge(conn, "second-challenge")
        auths = self.gw.wait_frames(conn, 2, 10, "auth")
        self.assert_auth(compact(auths[1]), "second-challenge")
        self.assertNotEqual(auths[0]["signature"], auths[1]["signature"])

        # Ignored without a reply: frames over the limit, not JSON, not an
        # object, without a string type, of a type outside the catalogue or
        # one the host does not read, and binary frames.
        def challenge_of_size(nonce, size):
            head = '{"type":"hello_challenge","nonce":"%s","pad":"' % nonce
            text = head + "x" * (size - len(head) - 2) + '"}'
            self.assertEqual(len(text.encode()), size)
            return text
        self.gw.send(conn, challenge_of_size("exact", FRAME_LIMIT))
        self.gw.send(conn, challenge_of_size("over", FRAME_LIMIT + 1))
        for junk in ("not json", "[1,2]", '{"type":7,"nonce":"n"}', '{"nonce":"n"}', '{"type":"pong"}',
                     '{"type":"error","error":"x"}', '{"type":"2fa_approved","requestId":"r","grantToken":"g"}',
                     '{"type":"host_offline"}', '{"type":"auth_ok_x"}', '{"type":"ping"}'):
            self.gw.send(conn, junk)
        self.gw.send(conn, b'{"type":"hello_challenge","nonce":"binary"}')
        self.gw.challenge(conn, "marker")
        auths = self.gw.wait_frames(conn, 4, 10, "auth")
        time.sleep(0.3)
        self.assertEqual(len(conn.messages("auth")), 4)
        self.assert_auth(compact(auths[2]), "exact")
        self.assert_auth(compact(auths[3]), "marker")
        self.assertEqual({m["type"] for m in conn.messages()}, {"ping", "auth"})
        self.assertEqual(len(self.gw.connections), 1)

    def test_online_line_reports_the_pin(self):
        code, _, err = self.box.run("--set-pin", "123456")
        self.assertEqual(code, 0, err)
        self.seed_host()
        self.start_host().wait_for(ONLINE % "true", 15)


class Reconnect(HostFixture):
    def test_close_frame_after_a_lasting_session_reconnects_at_once(self):
        conn = self.go_online()
        time.sleep(max(0.0, conn.opened_at + 5.5 - time.monotonic()))
        closed_at = time.monotonic()
        self.gw.close(conn)
        second = self.gw.wait_connections(2, 10)[1]
        self.assertLess(second.opened_at - closed_at, 1.5)
        self.gw.wait_online("host-1", 10, after=1)
        self.assertFalse(any(DISCONNECTED.search(l) or TOO_SOON in l for l in self.out.lines))

    def test_killed_gateway_warns_and_waits_3s(self):
        conn = self.go_online()
        start = len(self.out.lines)
        killed_at = time.monotonic()
        self.gw.kill(conn)
        i = self.out.wait_for(lambda l: DISCONNECTED.search(l) and " WARN " in l, 10, start)
        self.assertIn("Connection reset by peer", self.out.lines[i])
        second = self.gw.wait_connections(2, 10)[1]
        self.assertGreaterEqual(second.opened_at - killed_at, 3.0)
        self.assertLess(second.opened_at - killed_at, 6.0)
        self.gw.wait_online("host-1", 10, after=1)

    def test_gateway_closing_every_connection_gets_no_hot_loop(self):
        self.gw.close_on_connect = True
        self.seed_host()
        out = self.start_host()
        conns = self.gw.wait_connections(3, 20)
        gaps = [b.opened_at - a.opened_at for a, b in zip(conns, conns[1:])]
        self.assertTrue(all(3.0 <= g < 6.0 for g in gaps), gaps)
        out.wait_for("Signaling gateway closed the connection before login; reconnecting in 3s...", 5)

        # A login that the gateway ends within seconds waits too.
        self.gw.wait_closed(conns[2], 5)
        self.gw.close_on_connect = False
        conn = self.gw.wait_online("host-1", 10, after=3)
        self.gw.close(conn)
        out.wait_for("Signaling gateway closed the connection within seconds; reconnecting in 3s...", 5)
        nxt = self.gw.wait_connections(conn.number + 1, 10)[conn.number]
        self.assertGreaterEqual(nxt.opened_at - conn.closed_at, 2.9)

    def test_stalled_upgrade_times_out_and_counts_as_an_error(self):
        self.gw.stall_handshake = True
        self.seed_host()
        out = self.start_host()
        first = self.gw.wait_connections(1, 15)[0]
        i = out.wait_for(DISCONNECTED.search, 20)
        self.assertIn("timed out after 10s", out.lines[i])
        self.gw.stall_handshake = False
        second = self.gw.wait_connections(2, 10)[1]
        self.assertGreaterEqual(second.opened_at - first.opened_at, 12.9)
        self.assertLess(second.opened_at - first.opened_at, 18)
        self.gw.wait_online("host-1", 10, after=1)


class LoginDeadline(HostFixture):
    def test_login_without_auth_ok_within_10s_warns_waits_3s_and_reconnects(self):
        """A gateway that sends no challenge, never answers the "auth", or
        answers it with "error": each connection is given up 10 s after the
        upgrade, then the usual 3 s wait."""
        self.gw.auto_challenge = False
        self.gw.auto_auth_ok = False
        self.seed_host()
        out = self.start_host()
        start = 0
        for number, behaviour in enumerate(("no challenge", "no answer", "error"), 1):
            conn = self.gw.wait_connections(number, 20)[number - 1]
            if behaviour != "no challenge":
                self.gw.challenge(conn)
                auth = self.gw.wait_frames(conn, 1, 10, "auth")
                self.assertTrue(auth)
                if behaviour == "error":
                    self.gw.send(conn, {"type": "error", "error": "인증에 실패했습니다."})
            i = out.wait_for(lambda l: DISCONNECTED.search(l) and " WARN " in l, 20, start)
            warned_at = time.monotonic()
            self.assertIn('no "auth_ok" within 10s of the upgrade', out.lines[i], behaviour)
            self.assertGreaterEqual(warned_at - conn.opened_at, 10.0, behaviour)
            self.assertLess(warned_at - conn.opened_at, 15.0, behaviour)
            nxt = self.gw.wait_connections(number + 1, 20)[number]
            self.assertGreaterEqual(nxt.opened_at - conn.opened_at, 13.0, behaviour)
            self.assertLess(nxt.opened_at - conn.opened_at, 19.0, behaviour)
            start = i + 1

        # A gateway that answers is kept past the deadline.
        self.gw.auto_challenge = True
        self.gw.auto_auth_ok = True
        conn = self.gw.connections[3]
        self.gw.challenge(conn)
        self.gw.wait_online("host-1", 10, after=3)
        time.sleep(max(0.0, conn.opened_at + 11.5 - time.monotonic()))
        self.assertTrue(conn.open)
        self.assertEqual(len(self.gw.connections), 4)


class Unpaired(HostFixture):
    def test_unpaired_host_warns_every_5s_and_opens_no_socket(self):
        # A token without a device id counts as unpaired.
        self.seed_host(paired=False)
        out = self.start_host()
        first = out.wait_for(UNPAIRED, 10)
        second = out.wait_for(UNPAIRED, 10, first + 1)
        gap = log_time(out.lines[second]) - log_time(out.lines[first])
        self.assertTrue(4.9 <= gap < 6.5, gap)
        self.assertIn(" WARN ", out.lines[first])
        self.assertEqual(self.gw.connections, [])
        self.assertEqual(self.svc.state.requests_to("/ws/remote"), [])

    def test_pairing_by_another_process_is_taken_up_within_5s(self):
        self.seed_host(paired=False, accessToken="null", accountId="null")
        out = self.start_host()
        out.wait_for(UNPAIRED, 10)
        if not hasattr(self.svc, "rest"):
            self.skipTest("the fake service has no REST routes yet")
        self.svc.rest.add_pairing_code("BM-ABCD-EFGH-JKLM", self.account)
        code, stdout, err = self.box.run("--pair", "BM-ABCD-EFGH-JKLM")
        if "not built yet" in err:
            self.skipTest("--pair is not built yet")
        self.assertEqual(code, 0, err)
        paired_at = time.monotonic()
        device_id = self.box.dump()["deviceId"]
        conn = self.gw.wait_online(device_id, 10)
        self.assertLess(conn.opened_at - paired_at, 6.5)


class Keepalive(HostFixture):
    def test_ping_every_22s_from_the_start(self):
        self.seed_host()
        self.start_host()
        conn = self.gw.wait_connections(1, 15)[0]

        def pings():
            return [f for f in conn.frames if f.data == PING]
        # A login without "auth_ok" ends after 10 s, so this one completes.
        self.gw.state.wait_for(lambda: len(pings()) >= 2, 30)
        pings = pings()
        self.assertEqual(len(pings), 2, conn.frames)
        self.assertLess(pings[0].time - conn.opened_at, 1.0)
        self.assertTrue(21.5 <= pings[1].time - pings[0].time <= 23.5, pings[1].time - pings[0].time)


class Liveness(HostFixture):
    """A host streaming to an aiortc viewer, in a rig of its own."""

    def setUp(self):
        self.rig = HostRig()
        self.addCleanup(self.rig.close)

    def test_pongs_keep_a_gateway_that_answers_no_ping_text_and_a_frozen_one_is_left_within_44s(self):
        rig = self.rig
        rig.gw.answer_pings = False
        conn = rig.host_conn

        def pings():
            return [f.time for f in conn.frames if f.data == PING]

        async def scenario():
            s = await rig.verified_session("Liveness Phone")
            start = rig.log_count()
            # Three keepalive periods after the first: each "ping" text with
            # its WebSocket ping; the connection and the session kept.
            first = len(pings())
            await asyncio.to_thread(rig.gw.state.wait_for, lambda: len(pings()) >= first + 3, 80)
            await asyncio.sleep(1)
            for text, control in zip(pings(), conn.ws_pings):
                self.assertLess(abs(control - text), 0.5, (pings(), conn.ws_pings))
            self.assertGreaterEqual(len(conn.ws_pings), first + 3)
            self.assertTrue(conn.open)
            self.assertEqual([c.number for c in rig.gw.connections if c.device_id == HOST_ID], [conn.number])
            self.assertEqual([l for l in rig.out.lines[start:] if " WARN " in l or " ERROR " in l], [])
            self.assertFalse(s.channel_closed.is_set())
            self.assertTrue([f for f in s.frames if f[0] > time.monotonic() - 3], "the stream stopped")

            # A gateway that answers nothing at all, with TCP up, as a stopped
            # process: left within two keepalive periods, the session closed
            # with it, then the usual 3 s.
            frozen_at = time.monotonic()
            rig.gw.freeze(conn)
            i = await rig.wait_log(DISCONNECTED.search, 50, start)
            left_after = time.monotonic() - frozen_at
            print("a frozen gateway was left %.1f s after it froze" % left_after, file=sys.stderr)
            self.assertIn("the signaling gateway sent nothing for 44s", rig.out.lines[i])
            self.assertGreater(left_after, 21.0)
            self.assertLess(left_after, 45.0)
            await asyncio.wait_for(s.channel_closed.wait(), 5)
            await asyncio.to_thread(rig.gw.wait_online, HOST_ID, 10, conn.number)
        rig.run(scenario(), 180)


class Resolver(HostFixture):
    def test_a_gateway_name_that_never_resolves_fails_each_attempt_within_10s(self):
        if not in_dns_hole(self, __file__, 120):
            return
        self.seed_host()
        self.box.seed(ws=unresolved_ws_url(self.svc.port))
        out = self.start_host()
        i = out.wait_for(DISCONNECTED.search, 15)
        j = out.wait_for(DISCONNECTED.search, 20, i + 1)
        for k in (i, j):
            self.assertIn("connecting to the signaling gateway timed out after 10s", out.lines[k])
        self.assertLess(log_time(out.lines[i]) - log_time(out.lines[0]), 11.0)
        gap = log_time(out.lines[j]) - log_time(out.lines[i])
        print("attempts failed %.2f s after the start and %.2f s apart" %
              (log_time(out.lines[i]) - log_time(out.lines[0]), gap), file=sys.stderr)
        self.assertGreaterEqual(gap, 12.9)
        self.assertLess(gap, 14.0)
        self.assertEqual(self.gw.connections, [])


class Offers(HostFixture):
    def setUp(self):
        super().setUp()
        self.viewer = nacl.signing.SigningKey.generate()
        self.viewer_pk = base64.b64encode(bytes(self.viewer.verify_key)).decode()
        self.sdp = ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                    "a=fingerprint:SHA-256 ab:cd:ef:01\r\na=fingerprint:sha-1 0f:0e\r\n"
                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")
        self.fp = "sha-1 0F:0E,sha-256 AB:CD:EF:01"

    def offer(self, session_id, **extra):
        text = "Mirovex-DTLS-Offer-v1|%s|grant-%s|host-1|viewer-1|%s" % (session_id, session_id, self.fp)
        sig = base64.b64encode(self.viewer.sign(text.encode()).signature).decode()
        o = {"type": "rtc_offer", "sessionId": session_id, "grantId": "grant-" + session_id, "dtlsSignature": sig,
             "fromViewer": {"deviceId": "viewer-1", "publicKey": self.viewer_pk, "deviceName": "Galaxy S24",
                            "keyFingerprint": hashlib.sha256(bytes(self.viewer.verify_key)).hexdigest()},
             "sdp": {"type": "offer", "sdp": self.sdp}, "viewerDtlsFp": self.fp}
        o.update(extra)
        return {k: v for k, v in o.items() if v is not None}

    def expect_accepted(self, start, session_id):
        """The handler's line for the offer, and nothing but the refusal around it."""
        i = self.out.wait_for(lambda l: ACCEPTED in l and '"sessionId":"%s"' % session_id in l, 10, start)
        j = self.out.wait_for(NO_HANDLER, 5, i)
        between = [message_of(l) for l in self.out.lines[start:j + 1] if SIGNALING in l]
        self.assertEqual(len(between), 2, between)
        self.assertIn(" DEBUG ", self.out.lines[i])
        return json.loads(self.out.lines[i].split(ACCEPTED, 1)[1]), j + 1

    def test_offer_checks_and_the_accepted_offer(self):
        conn = self.go_online(log=DEBUG_LOG)
        pos = len(self.out.lines)

        self.gw.send(conn, self.offer("s1", remainingSec=1,
                                      iceServers=[{"urls": ["turn:127.0.0.1:3478", 5, "stun:127.0.0.1:19302"]},
                                                  {"urls": ["stun:ignored"]}]))
        got, pos = self.expect_accepted(pos, "s1")
        self.assertEqual(got, {
            "hostDeviceId": "host-1", "sessionId": "s1", "viewerDeviceId": "viewer-1", "viewerName": "Galaxy S24",
            "viewerDtlsFingerprint": self.fp, "iceUrls": ["turn:127.0.0.1:3478", "stun:127.0.0.1:19302"],
            "offerSdpBytes": len(self.sdp.encode()), "offerSdpSha256": hashlib.sha256(self.sdp.encode()).hexdigest(),
            "lifetimeSecs": 5})

        self.gw.send(conn, self.offer("s2", remainingSec=100000))
        got, pos = self.expect_accepted(pos, "s2")
        self.assertEqual(got["lifetimeSecs"], 86400)
        self.assertEqual(len(got["iceUrls"]), 2)
        self.assertTrue(got["iceUrls"][0].endswith(":3478") and got["iceUrls"][1].endswith(":19302"))

        self.gw.send(conn, self.offer("s3", expiresAt=int((time.time() + 3600) * 1000)))
        got, pos = self.expect_accepted(pos, "s3")
        self.assertTrue(3590 <= got["lifetimeSecs"] <= 3600, got["lifetimeSecs"])

        # One changed signature byte, and the identity-point forgery.
        bad = self.offer("s4")
        raw = bytearray(base64.b64decode(bad["dtlsSignature"]))
        raw[10] ^= 0x01
        bad["dtlsSignature"] = base64.b64encode(bytes(raw)).decode()
        self.gw.send(conn, bad)
        identity = bytes([1]) + bytes(31)
        forged = self.offer("s5", dtlsSignature=base64.b64encode(identity + bytes(32)).decode())
        forged["fromViewer"] = {"deviceId": "viewer-1", "publicKey": "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                "keyFingerprint": hashlib.sha256(identity).hexdigest()}
        self.gw.send(conn, forged)
        # Dropped silently: a lower-case stated fingerprint, a missing grant.
        self.gw.send(conn, self.offer("s6", viewerDtlsFp=self.fp.lower()))
        self.gw.send(conn, self.offer("s7", grantId=None))
        self.gw.send(conn, self.offer("s8"))
        got, end = self.expect_accepted_after_rejections(pos, "s8")
        self.assertEqual(got["lifetimeSecs"], 3600)
        self.assertEqual(conn.messages("rtc_hangup"), [])

    def expect_accepted_after_rejections(self, start, session_id):
        i = self.out.wait_for(lambda l: ACCEPTED in l and '"sessionId":"%s"' % session_id in l, 10, start)
        lines = [message_of(l) for l in self.out.lines[start:i] if SIGNALING in l]
        self.assertEqual(lines, [REJECTED, REJECTED])
        self.assertTrue(all(" WARN " in l for l in self.out.lines[start:i] if REJECTED in l))
        return json.loads(self.out.lines[i].split(ACCEPTED, 1)[1]), i + 1


class AccountDeleted(HostFixture):
    def test_account_deleted_clears_the_link_without_waiting(self):
        conn = self.go_online()
        before = self.box.dump()
        start = len(self.out.lines)
        self.gw.push("host-1", {"type": "account_deleted"})
        i = self.out.wait_for(DELETED, 10, start)
        self.assertIn(" WARN ", self.out.lines[i])
        j = self.out.wait_for(UNPAIRED, 5, i)
        self.assertLess(log_time(self.out.lines[j]) - log_time(self.out.lines[i]), 1.0)
        self.assertEqual([message_of(l) for l in self.out.lines[i:j + 1] if SIGNALING in l], [DELETED, UNPAIRED])
        rec = self.box.dump()
        for field in ("accessToken", "accountId", "displayName", "deviceId", "viewerDeviceId"):
            self.assertIsNone(rec[field], field)
        self.assertEqual(rec["privateKeyRawBase64"], before["privateKeyRawBase64"])
        self.gw.wait_closed(conn, 5)
        time.sleep(1)
        self.assertEqual(len(self.gw.connections), 1)
        code, stdout, err = self.box.run("--status")
        if "not built yet" not in err:
            self.assertEqual(code, 0, err)
            self.assertIn("(Unpaired)", stdout)


def make_certificates(folder, names):
    """A test CA (ca.pem) and a server certificate for `names` signed by it
    (server.pem, server.key) in `folder`."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def builder(subject, issuer, public_key):
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False))

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Gateway Test CA")])
    ca = (builder(ca_name, ca_name, ca_key.public_key())
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    leaf = (builder(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]), ca_name, key.public_key())
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "server.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


class TlsProxy:
    """Terminates TLS on a free loopback port and forwards to the fake service."""

    def __init__(self, target_port, cert, key):
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(cert, key)
        self.target_port = target_port
        self.loop = asyncio.new_event_loop()
        self.loop.set_exception_handler(lambda loop, context: None)  # failed handshakes are expected
        self.handshakes = 0
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._handle, "127.0.0.1", self.port, ssl=self.ctx))
        ready.set()
        self.loop.run_forever()
        self.server.close()
        for task in asyncio.all_tasks(self.loop):
            task.cancel()
        self.loop.run_until_complete(asyncio.sleep(0))
        self.loop.close()

    async def _handle(self, reader, writer):
        self.handshakes += 1
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                try:
                    dst.close()
                except RuntimeError:
                    pass
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Tls(HostFixture):
    def start_behind_tls(self, names, host, trust):
        make_certificates(self.box.root, names)
        proxy = TlsProxy(self.svc.port, self.box.path("server.pem"), self.box.path("server.key"))
        self.addCleanup(proxy.stop)
        self.seed_host()
        self.box.seed(ws="wss://%s:%d/ws/remote" % (host, proxy.port))
        env = {"SSL_CERT_FILE": self.box.path("ca.pem")} if trust else {}
        return self.start_host(env=env)

    def test_wss_with_a_trusted_certificate(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                if host == "localhost":
                    self.proc.kill()
                    self.proc.wait()
                out = self.start_behind_tls(["localhost", "127.0.0.1"], host, trust=True)
                out.wait_for("Connected to signaling gateway: wss://%s:" % host, 15)
                out.wait_for(ONLINE % "false", 10)

    def test_wss_refuses_an_untrusted_or_mismatched_certificate(self):
        for names, trust in ((["127.0.0.1"], False), (["other.example"], True)):
            with self.subTest(names=names, trust=trust):
                out = self.start_behind_tls(names, "127.0.0.1", trust)
                i = out.wait_for(DISCONNECTED.search, 15)
                self.assertIn("certificate verify failed", out.lines[i])
                self.assertEqual(self.gw.connections, [])
                self.proc.kill()
                self.proc.wait()


def run_classes_in_parallel():
    names = [n for n, v in sorted(globals().items())
             if isinstance(v, type) and issubclass(v, HostFixture) and v is not HostFixture]
    procs = [(n, subprocess.Popen([sys.executable, "-u", __file__, n], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)) for n in names]
    failed = 0
    for name, p in procs:
        out, _ = p.communicate(timeout=500)
        sys.stdout.write("==== %s\n%s" % (name, out.decode("utf-8", "replace")))
        failed += p.returncode != 0
    print("classes: %d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 1:
        sys.exit(run_classes_in_parallel())
    unittest.main()
