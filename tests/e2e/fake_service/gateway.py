"""The signaling gateway of the fake service: a WebSocket at /ws/remote.

On every connection it sends a "hello_challenge", checks the "auth" answer
against the key of the registered device, answers "auth_ok", answers every
"ping" with a "pong" and every WebSocket ping with a pong, and relays the
session messages between the devices of an account. Tests script it through
`service.gateway` (a Gateway): pushes of any frame, close frames, killed
connections, a stalled upgrade, first words late, a gateway that closes
every connection at once, a connection frozen as by a stopped process.
Every frame received is recorded per connection, as sent; WebSocket pings
by their arrival time.

Methods without a leading underscore are called from the test's thread.
"""
import asyncio
import base64
import json
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import nacl.exceptions
import nacl.signing
from aiohttp import WSMsgType, web


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Frame:
    def __init__(self, kind, data):
        self.kind = kind          # "text" or "binary"
        self.data = data          # str or bytes, exactly as received
        self.time = time.monotonic()

    def json(self):
        return json.loads(self.data)

    def __repr__(self):
        return "Frame(%s, %r)" % (self.kind, self.data[:200])


class GatewayConnection:
    def __init__(self, number, request):
        self.number = number
        self.request = request
        self.opened_at = time.monotonic()  # when the upgrade request arrived
        self.upgraded = False
        self.closed_at = None
        self.ws = None
        self.frames = []                   # every frame received, in order
        self.ws_pings = []                 # arrival times of WebSocket pings
        self.frozen = False                # nothing is answered, relayed or sent; TCP stays up
        self.sent = []                     # every text frame the gateway sent
        self.nonces = []                   # challenges sent on this connection
        self.device_id = None              # set by a verified "auth"
        self.auth_failures = 0

    @property
    def open(self):
        return self.upgraded and self.closed_at is None

    def texts(self):
        return [f.data for f in self.frames if f.kind == "text"]

    def messages(self, type_=None):
        out = []
        for f in self.frames:
            if f.kind != "text":
                continue
            try:
                m = json.loads(f.data)
            except ValueError:
                continue
            if type_ is None or (isinstance(m, dict) and m.get("type") == type_):
                out.append(m)
        return out

    def __repr__(self):
        return "GatewayConnection(#%d, device=%s, frames=%d)" % (self.number, self.device_id, len(self.frames))


def login_text(nonce, device_id, timestamp):
    return "Mirovex-WS-v1:%s:%s:%s" % (nonce, device_id, timestamp)


def verify_login(public_key_b64, nonce, device_id, timestamp, signature_b64):
    try:
        key = nacl.signing.VerifyKey(base64.b64decode(public_key_b64, validate=True))
        key.verify(login_text(nonce, device_id, timestamp).encode(), base64.b64decode(signature_b64, validate=True))
        return True
    except (nacl.exceptions.BadSignatureError, ValueError, TypeError):
        return False


class Gateway:
    def __init__(self, state, service):
        self.state = state
        self.service = service
        self.connections = []
        # Behaviour, set by tests before the program connects.
        self.auto_challenge = True     # send "hello_challenge" on every connection
        self.auto_auth_ok = True       # answer a verified "auth" with "auth_ok"
        self.stall_handshake = False   # take the upgrade request and never answer it
        self.close_on_connect = False  # close every connection right after the upgrade
        self.offer_lifetime = 3600     # "remainingSec" of relayed offers
        self.greeting = None           # frames sent on connect instead of the challenge
        self.first_words_delay = 0     # seconds after the upgrade before anything is sent or answered
        self.offline_reply = True      # answer an offer for an absent host with "host_offline"
        self.answer_pings = True       # answer every "ping" with a "pong", as the service does
        self.offer_ice_servers = None  # callable: "iceServers" for "rtc_offer" frames sent without them
        # callable(message, sender_device_id, target_device_id) -> message or None (not relayed),
        # applied to relayed "rtc_offer", "rtc_answer" and "rtc_ice" (tests/e2e/loss_relay.py);
        # it runs in a worker thread.
        self.relay_rewrite = None

    # ---- the route -------------------------------------------------------

    async def _handle(self, request):
        with self.state.lock:
            conn = GatewayConnection(len(self.connections) + 1, request)
            self.connections.append(conn)
        self.state.notify()
        try:
            if self.stall_handshake:
                await asyncio.Event().wait()  # until the client gives up
            # Pings are answered here, so that they can be recorded and a
            # frozen connection leaves them unanswered.
            ws = web.WebSocketResponse(max_msg_size=0, autoping=False)
            await ws.prepare(request)
            conn.ws = ws
            conn.upgraded = True
            self.state.notify()
            if self.close_on_connect:
                await ws.close()
                return ws
            # As a gateway busy elsewhere: pings wait in the socket meanwhile.
            await asyncio.sleep(self.first_words_delay)
            if request.transport is None or request.transport.is_closing():
                return ws
            if self.greeting is not None:
                for frame in self.greeting:
                    await self._send(conn, frame)
            elif self.auto_challenge:
                await self._challenge(conn)
            async for msg in ws:
                if conn.frozen:
                    continue
                if msg.type == WSMsgType.PING:
                    conn.ws_pings.append(time.monotonic())
                    self.state.notify()
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    conn.frames.append(Frame("text", msg.data))
                    self.state.notify()
                    await self._on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    conn.frames.append(Frame("binary", msg.data))
                    self.state.notify()
            return ws
        finally:
            conn.closed_at = time.monotonic()
            self.state.notify()

    async def _send(self, conn, data):
        if conn.ws is None or conn.ws.closed or conn.frozen:
            return False
        if self.offer_ice_servers is not None and isinstance(data, dict) and data.get("type") == "rtc_offer" \
                and "iceServers" not in data:
            data = dict(data, iceServers=self.offer_ice_servers())
        if isinstance(data, bytes):
            await conn.ws.send_bytes(data)
        else:
            text = data if isinstance(data, str) else compact(data)
            conn.sent.append(text)
            await conn.ws.send_str(text)
        return True

    async def _challenge(self, conn, nonce=None):
        nonce = nonce if nonce is not None else secrets.token_urlsafe(24)
        conn.nonces.append(nonce)
        await self._send(conn, {"type": "hello_challenge", "nonce": nonce})
        return nonce

    async def _on_text(self, conn, text):
        try:
            m = json.loads(text)
        except ValueError:
            return
        if not isinstance(m, dict):
            return
        t = m.get("type")
        if t == "ping":
            if self.answer_pings:
                await self._send(conn, {"type": "pong"})
        elif t == "auth":
            await self._on_auth(conn, m)
        elif conn.device_id is not None and t in ("rtc_offer", "rtc_answer", "rtc_ice", "rtc_hangup"):
            await self._relay(conn, m)

    async def _on_auth(self, conn, m):
        with self.state.lock:
            account = self.state.account_by_token(m.get("accessToken"))
            device = self.state.devices.get(m.get("deviceId")) if isinstance(m.get("deviceId"), str) else None
        ok = (account is not None and device is not None and device.account_id == account.id
              and isinstance(m.get("timestamp"), int) and isinstance(m.get("signature"), str)
              and any(verify_login(device.public_key, n, device.id, m["timestamp"], m["signature"])
                      for n in reversed(conn.nonces) if isinstance(n, str)))
        if not ok:
            conn.auth_failures += 1
            self.state.notify()
            await self._send(conn, {"type": "error", "error": "인증에 실패했습니다."})
            return
        with self.state.lock:
            conn.device_id = device.id
            device.online = True
        self.state.notify()
        if self.auto_auth_ok:
            await self._send(conn, {"type": "auth_ok"})

    def _device_connection(self, device_id):
        for c in reversed(self.connections):
            if c.open and c.device_id == device_id:
                return c
        return None

    async def _relay(self, conn, m):
        t = m["type"]
        with self.state.lock:
            sender = self.state.devices.get(conn.device_id)
        if t == "rtc_offer":
            target = self._device_connection(m.get("targetHostId"))
            if target is None:
                if self.offline_reply:
                    await self._send(conn, {"type": "host_offline"})
                return
            out = {"type": "rtc_offer", "sessionId": m.get("sessionId"),
                   "grantId": m.get("grantId", m.get("sessionId")), "dtlsSignature": m.get("dtlsSignature"),
                   "sdp": m.get("sdp"), "remainingSec": self.offer_lifetime,
                   "fromViewer": {"deviceId": sender.id, "publicKey": sender.public_key,
                                  "keyFingerprint": sender.key_fingerprint, "deviceName": sender.name}}
        elif t == "rtc_answer":
            target = self._device_connection(m.get("targetViewerId"))
            out = dict(m, fromHostId=conn.device_id)
        else:
            target = self._device_connection(m.get("targetDeviceId"))
            out = dict(m, fromDeviceId=conn.device_id)
        if target is not None and self.relay_rewrite is not None and t != "rtc_hangup":
            out = await asyncio.to_thread(self.relay_rewrite, out, conn.device_id, target.device_id)
        if target is not None and out is not None:
            try:
                await self._send(target, out)
            except ConnectionError:
                # The target's socket went away before its handler saw it: the
                # message is lost with it, the sender's connection goes on.
                pass

    # ---- for tests (any thread) ------------------------------------------

    def _call(self, coro_fn, *args):
        return self.service.call(coro_fn, *args)

    def send(self, conn, data):
        """Sends a frame: a dict as compact sorted JSON, a str as it is, bytes as a binary frame."""
        return self._call(self._send, conn, data)

    def challenge(self, conn, nonce=None):
        """Sends a "hello_challenge" (a random nonce unless given); returns the nonce."""
        return self._call(self._challenge, conn, nonce)

    def push(self, device_id, data):
        """Sends a frame to the device's open, logged-in connection."""
        conn = self._device_connection(device_id)
        if conn is None:
            raise LookupError("device %s is not connected" % device_id)
        return self.send(conn, data)

    def close(self, conn, code=1000):
        """Sends a close frame and ends the connection."""
        async def go():
            if conn.ws is not None and not conn.ws.closed:
                await conn.ws.close(code=code)
        return self._call(go)

    def close_all(self):
        """Closes every open connection at once."""
        async def go():
            await asyncio.gather(*(c.ws.close() for c in self.connections if c.ws is not None and not c.ws.closed))
        return self._call(go)

    def freeze(self, conn):
        """From now on the connection gets nothing, not even a pong, and its
        frames are dropped unrecorded; TCP stays up, as with a stopped gateway."""
        conn.frozen = True

    def kill(self, conn):
        """Ends the connection with a TCP reset, as a crashed gateway would."""
        async def go():
            transport = conn.request.transport
            if transport is None:
                return
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            transport.abort()
        return self._call(go)

    def wait_connections(self, count, timeout):
        """Waits until at least `count` connections have arrived; returns them all."""
        self.state.wait_for(lambda: len(self.connections) >= count, timeout)
        with self.state.lock:
            return list(self.connections)

    def wait_online(self, device_id, timeout, after=0):
        """Waits for a verified login of the device on a connection numbered above `after`."""
        found = []

        def ready():
            for c in self.connections:
                if c.number > after and c.device_id == device_id and c.open:
                    found.append(c)
                    return True
            return False
        self.state.wait_for(ready, timeout)
        return found[0]

    def wait_frames(self, conn, count, timeout, type_=None):
        """Waits until the connection has received `count` messages (of `type_`, if given)."""
        if type_ is None:
            self.state.wait_for(lambda: len(conn.frames) >= count, timeout)
            return list(conn.frames)
        self.state.wait_for(lambda: len(conn.messages(type_)) >= count, timeout)
        return conn.messages(type_)

    def wait_closed(self, conn, timeout):
        self.state.wait_for(lambda: conn.closed_at is not None, timeout)


# ---- a gateway whose name never resolves ---------------------------------
#
# A test that needs it runs again in a user, mount and network namespace of
# its own, whose /etc/resolv.conf names a DNS server on the namespace's
# loopback that takes every question and never answers. Everything else of
# the test (the fake service, the program) runs inside as usual.

UNRESOLVED_HOST = "gateway.mirovex.test"
_IN_DNS_HOLE = "MIROVEX_TEST_IN_DNS_HOLE"
# The system resolver gives up after this; the connection's bound is shorter.
_RESOLVER_TIMEOUT_SECS = 15


def unresolved_ws_url(port):
    return "ws://%s:%d/ws/remote" % (UNRESOLVED_HOST, port)


def in_dns_hole(test, test_file, timeout):
    """Call first in a test method. Outside the namespace it runs that test
    again inside it (skipped where namespaces are not available), checks that
    it passed and returns False: the caller returns. Inside, it opens the DNS
    server that never answers for the rest of the test and returns True."""
    if os.environ.get(_IN_DNS_HOLE) == "1":
        # A bound UDP port that nobody reads: questions are taken, never answered.
        hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        hole.bind(("127.0.0.1", 53))
        test.addCleanup(hole.close)
        return True
    ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
    unshare = shutil.which("unshare")
    unshare = [unshare, "--user", "--map-root-user", "--net", "--mount"] if unshare else None
    if not ip or not unshare or subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
        test.skipTest("no user, mount and network namespaces here")
    work = tempfile.mkdtemp(prefix="mirovex-dns-")
    try:
        resolv = os.path.join(work, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % _RESOLVER_TIMEOUT_SECS)
        script = '"$0" link set lo up && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
        test_id = "%s.%s" % (type(test).__name__, test._testMethodName)
        argv = unshare + ["sh", "-c", script, ip, resolv, sys.executable, test_file, test_id]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, **{_IN_DNS_HOLE: "1"}), timeout=timeout)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    test.assertEqual(p.returncode, 0, p.stdout.decode("utf-8", "replace"))
    return False


def register(app, state, service):
    gateway = Gateway(state, service)
    service.gateway = gateway
    app.router.add_get("/ws/remote", gateway._handle)
