"""A viewer on aiortc for end-to-end tests of the console host's sessions.

A HostRig is one scenario's machine: its own fake service, sandbox and
console host (PIN, stand-in screen size, clipboard cell and input journal
chosen by the test). A Viewer is a viewer device of the same account: it
logs in to the fake gateway with its own Ed25519 key, sends signed
"rtc_offer" messages and checks the signed "rtc_answer". Each offer gives a
Session: an aiortc peer connection with a receive-only video transceiver and
the "control" data channel, which computes PIN proofs and collects what the
host sends (control messages, decoded video frames).

Everything here runs on the test's asyncio loop; blocking waits on the host's
output and on the fake service go through asyncio.to_thread. The relayed
offers carry one loopback STUN URL, so the host sends nothing off loopback.

    with HostRig(pin="123456") as rig:
        async def scenario():
            viewer = await rig.viewer("Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin("123456")
        rig.run(scenario())
"""
import asyncio
import base64
import hashlib
import hmac
import json
import random
import os
import socket
import struct
import sys
import threading
import time

import aioice.ice

# ICE on loopback only, inside this test process.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: ["127.0.0.1"]

import aiohttp  # noqa: E402
import nacl.signing  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402
from aiortc.rtp import RtcpPsfbPacket  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import LineReader, Sandbox  # noqa: E402
from fake_service import FakeService  # noqa: E402
from fake_service.gateway import compact, login_text  # noqa: E402

HOST_ID = "host-1"
PIN_OK_LOG = "mirovex_host_win::webrtc_session: 6-digit SCRAM-v2 PIN verified -> starting DXGI H.264 stream!"


def canonical_fingerprints(sdp):
    """The DTLS fingerprint list of an SDP, as both ends sign and prove it."""
    entries = set()
    for line in sdp.splitlines():
        line = line.strip()
        if line.lower().startswith("a=fingerprint:"):
            parts = line[len("a=fingerprint:"):].split()
            if len(parts) == 2:
                entries.add(parts[0].lower() + " " + parts[1].upper())
    return ",".join(sorted(entries))


def pin_proof(pin, salt_b64, iterations, session_id, viewer_fp, host_fp, nonce):
    """The version-2 PIN proof of a viewer."""
    salted = hashlib.pbkdf2_hmac("sha256", pin.encode(), base64.b64decode(salt_b64), iterations, 32)
    stored = hashlib.sha256(salted).digest()
    text = "Mirovex-PIN-v2|%s|%s|%s|%s" % (session_id, viewer_fp, host_fp, nonce)
    signature = hmac.new(stored, text.encode(), hashlib.sha256).digest()
    return base64.b64encode(bytes(a ^ b for a, b in zip(salted, signature))).decode()


def verify(public_key_b64, text, signature_b64):
    try:
        nacl.signing.VerifyKey(base64.b64decode(public_key_b64)).verify(text.encode(),
                                                                         base64.b64decode(signature_b64))
        return True
    except Exception:  # noqa: BLE001 - any failure means "does not verify"
        return False


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Events:
    """Items arriving on the loop, kept until a test takes them."""

    def __init__(self):
        self.items = []
        self._cond = asyncio.Condition()
        self.taken = 0

    def put(self, item):
        self.items.append(item)

        async def wake():
            async with self._cond:
                self._cond.notify_all()
        asyncio.get_running_loop().create_task(wake())

    async def next(self, timeout=5, where=lambda item: True):
        """The next item after the ones taken that satisfies `where`; raises TimeoutError."""
        deadline = time.monotonic() + timeout
        async with self._cond:
            while True:
                for i in range(self.taken, len(self.items)):
                    if where(self.items[i]):
                        self.taken = i + 1
                        return self.items[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("nothing arrived; seen: %r" % [str(x)[:200] for x in self.items[self.taken:]])
                try:
                    await asyncio.wait_for(self._cond.wait(), left)
                except asyncio.TimeoutError:
                    pass

    async def none(self, duration):
        """Asserts that nothing arrives for `duration` seconds."""
        await asyncio.sleep(duration)
        if len(self.items) > self.taken:
            raise AssertionError("unexpected: %r" % [str(x)[:200] for x in self.items[self.taken:]])


class HostRig:
    """The relayed offers name the fake service's STUN server; with
    stun_answers=False it never answers. With a `relay` (a
    loss_relay.LossRelay, owned by the test) all ICE traffic goes through it."""

    def __init__(self, pin="123456", screen=(1366, 767), log="info", env=None, stun_answers=True, relay=None):
        self.svc = FakeService().start()
        self.gw = self.svc.gateway
        self.box = Sandbox()
        self.account = self.svc.state.add_account()
        self.svc.stun.answer = stun_answers
        self.stun_url = self.svc.stun_url
        self.clipboard_path = self.box.path("clipboard.bin")
        self.journal_path = self.box.path("input.jsonl")
        self.downloads = self.box.path("profile", "Downloads", "Mirovex")
        self._relay_ice_servers()
        if relay is not None:
            self.gw.relay_rewrite = relay.rewriter(HOST_ID)
        rec = self.box.seed("accountId=" + self.account.id, "accessToken=" + self.account.token,
                            "deviceId=" + HOST_ID, http=self.svc.url, ws=self.svc.ws_url)
        public = bytes(nacl.signing.SigningKey(base64.b64decode(rec["privateKeyRawBase64"])).verify_key)
        self.host_public_key = base64.b64encode(public).decode()
        self.svc.state.add_device(id=HOST_ID, account_id=self.account.id, role="host", name=rec["deviceName"],
                                  public_key=self.host_public_key, key_fingerprint=hashlib.sha256(public).hexdigest())
        if pin:
            code, out, err = self.box.run("--set-pin", pin)
            assert code == 0, out + err
        host_env = {"MIROVEX_STANDIN_SCREEN_WIDTH": str(screen[0]), "MIROVEX_STANDIN_SCREEN_HEIGHT": str(screen[1]),
                    "MIROVEX_STANDIN_CLIPBOARD": self.clipboard_path,
                    "MIROVEX_STANDIN_INPUT_JOURNAL": self.journal_path, "MIROVEX_LOG": log}
        host_env.update(env or {})
        self.proc = self.box.start("--console", env=host_env)
        self.out = LineReader(self.proc)
        self.host_conn = self.gw.wait_online(HOST_ID, 15)
        self._viewers = []

    def _relay_ice_servers(self):
        """The fake relays offers without "iceServers"; give them the loopback STUN URL."""
        self.gw.offer_ice_servers = lambda: [{"urls": [self.stun_url]}]

    # ---- the host -----------------------------------------------------------

    async def wait_log(self, predicate, timeout=10, start=0):
        """Index of the host's first output line at or after `start` matching."""
        return await asyncio.to_thread(self.out.wait_for, predicate, timeout, start)

    def log_count(self):
        return len(self.out.lines)

    def set_clipboard(self, text):
        """Puts text on the host's clipboard (None: no text, as with an image)."""
        if text is None:
            if os.path.exists(self.clipboard_path):
                os.remove(self.clipboard_path)
            return
        tmp = self.clipboard_path + ".test"
        with open(tmp, "wb") as f:
            f.write(text.encode("utf-16-le", "surrogatepass") + b"\0\0")
        os.replace(tmp, self.clipboard_path)

    def clipboard(self):
        try:
            with open(self.clipboard_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        return data.decode("utf-16-le", "surrogatepass").split("\0", 1)[0]

    def input_calls(self):
        """Every SendInput call so far, as lists of record tuples."""
        try:
            with open(self.journal_path) as f:
                return [[tuple(r) for r in json.loads(line)["records"]] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # ---- viewers ------------------------------------------------------------

    async def viewer(self, name="Test Phone"):
        v = Viewer(self, name)
        await v.login()
        self._viewers.append(v)
        return v

    async def verified_session(self, name):
        """A new viewer's session, answered and past the PIN gate."""
        viewer = await self.viewer(name)
        s = await viewer.offer()
        await s.answered()
        await s.pass_pin()
        return s

    def run(self, coro, timeout=120):
        async def bounded():
            try:
                return await asyncio.wait_for(coro, timeout)
            finally:
                for v in self._viewers:
                    await v.close()
        return asyncio.run(bounded())

    def close(self):
        self.box.close()
        self.svc.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Viewer:
    def __init__(self, rig, name):
        self.rig = rig
        self.name = name
        self.key = nacl.signing.SigningKey.generate()
        public = bytes(self.key.verify_key)
        self.device = rig.svc.state.add_device(account_id=rig.account.id, role="viewer", name=name,
                                               public_key=base64.b64encode(public).decode(),
                                               key_fingerprint=hashlib.sha256(public).hexdigest())
        self.id = self.device.id
        self.signals = Events()  # gateway messages other than ICE
        self.sessions = {}
        self._counter = 0

    async def login(self):
        self._http = aiohttp.ClientSession()
        self.ws = await self._http.ws_connect(self.rig.svc.ws_url)
        hello = json.loads((await self.ws.receive()).data)
        ts = int(time.time())
        signature = base64.b64encode(self.key.sign(login_text(hello["nonce"], self.id, ts).encode()).signature)
        await self.ws.send_str(compact({"type": "auth", "accessToken": self.rig.account.token, "deviceId": self.id,
                                        "timestamp": ts, "signature": signature.decode()}))
        ok = json.loads((await self.ws.receive()).data)
        assert ok["type"] == "auth_ok", ok
        self._reader = asyncio.get_running_loop().create_task(self._read())

    async def _read(self):
        async for msg in self.ws:
            if msg.type != aiohttp.WSMsgType.TEXT:
                continue
            m = json.loads(msg.data)
            session = self.sessions.get(m.get("sessionId"))
            if m.get("type") == "rtc_ice" and session is not None:
                session.ice_messages.append(m)
                await session.add_remote_candidate(m.get("candidate") or {})
            else:
                self.signals.put(m)

    async def send_signal(self, message):
        await self.ws.send_str(compact(message))

    async def offer(self, lifetime=3600, session_id=None, sdp=None):
        """Sends a signed offer (of `sdp` instead of aiortc's when given, or
        of what `sdp` makes of aiortc's when it is a function); returns the
        Session (answer not awaited)."""
        self._counter += 1
        session_id = session_id or "%s-s%d" % (self.id, self._counter)
        s = Session(self, session_id)
        self.sessions[session_id] = s
        await s.start(lifetime, sdp)
        return s

    async def close(self):
        for s in list(self.sessions.values()):
            await s.close()
        if getattr(self, "_http", None):
            await self.ws.close()
            await self._http.close()
            self._http = None


async def flood_channel(pc, label, size=3 * 1024 * 1024, seconds=5):
    """Opens a data channel `label` on `pc` and sends binary messages of
    `size` bytes on it for `seconds`, as fast as the peer's window lets them
    go. The peer's close of the channel is ignored (a hostile peer keeps
    sending on it). Returns the bytes handed to the channel."""
    sctp = pc.sctp
    sctp._data_channel_close = lambda channel, transmit=True: None
    channel = pc.createDataChannel(label)
    deadline = time.monotonic() + 5
    while channel.readyState != "open" and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert channel.readyState == "open", "channel %r did not open" % label
    payload, sent = bytes(size), 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if channel.bufferedAmount < 2 * size:
            channel.send(payload)
            sent += size
        else:
            await asyncio.sleep(0.005)
    return sent


async def wait_sent(pc, timeout):
    """Waits until everything handed to `pc`'s data channels has gone out and
    been acknowledged, and returns how long that took. aiortc sends its queue
    in order, so a message sent after a flood waits behind all of it: at the
    throughput of a loaded machine that is many seconds."""
    sctp, start = pc.sctp, time.monotonic()
    while sctp._data_channel_queue or sctp._outbound_queue:
        if time.monotonic() - start > timeout:
            raise AssertionError("the peer did not take in what was sent within %d s: %d messages and %d chunks left"
                                 % (timeout, len(sctp._data_channel_queue), len(sctp._outbound_queue)))
        await asyncio.sleep(0.05)
    return time.monotonic() - start


def rss_bytes(pid):
    """Resident set size of a process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class RssWatch:
    """Samples a process's resident size every 0.1 s in a thread; `peak`
    is the largest seen since the start."""
    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, rss_bytes(pid), threading.Event()
        self.start_size = self.peak
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            try:
                self.peak = max(self.peak, rss_bytes(self.pid))
            except (OSError, AssertionError):
                return

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak - self.start_size


def _starts_idr(payload):
    """Whether an H.264 RTP payload holds an IDR slice or the start of one."""
    if not payload:
        return False
    kind = payload[0] & 0x1F
    if kind == 5:
        return True
    if kind == 24:  # STAP-A
        at = 1
        while at + 3 <= len(payload):
            size = payload[at] << 8 | payload[at + 1]
            if payload[at + 2] & 0x1F == 5:
                return True
            at += 2 + size
        return False
    return kind == 28 and len(payload) > 1 and payload[1] & 0x80 and payload[1] & 0x1F == 5


class _Mute:
    """A datagram transport that sends nothing."""
    def __init__(self, transport):
        self._transport = transport

    def sendto(self, data, addr=None):
        pass

    def __getattr__(self, name):
        return getattr(self._transport, name)


class Session:
    def __init__(self, viewer, session_id):
        self.viewer = viewer
        self.id = session_id
        self.pc = RTCPeerConnection()
        self.messages = Events()  # control messages from the host, parsed
        self.ice_messages = []    # "rtc_ice" frames the host sent, as relayed
        self.frames = []          # (arrival time, RTP timestamp, width, height) of each decoded frame
        self.frame_hook = None    # called with each decoded av.VideoFrame
        self.channel_open = asyncio.Event()
        self.channel_closed = asyncio.Event()
        self.connection_ended = asyncio.Event()
        self.remote_set = False
        self._pending_candidates = []
        self.pc.addTransceiver("video", direction="recvonly")
        self.channel = self.pc.createDataChannel("control")
        self._watch_channel(self.channel, self.messages, self.channel_open, self.channel_closed)

        @self.pc.on("track")
        def on_track(track):
            asyncio.get_running_loop().create_task(self._consume(track))

        @self.pc.on("connectionstatechange")
        def on_state():
            if self.pc.connectionState in ("failed", "closed"):
                self.connection_ended.set()

    @staticmethod
    def _watch_channel(channel, messages, opened, closed):
        channel.on("open", opened.set)
        channel.on("close", closed.set)

        @channel.on("message")
        def on_message(data):
            messages.put(json.loads(data) if isinstance(data, str) else data)

    async def _consume(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frames.append((time.monotonic(), frame.pts, frame.width, frame.height))
            if self.frame_hook:
                self.frame_hook(frame)

    async def start(self, lifetime, sdp=None):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        # A host's close reaches aiortc as close_notify: its DTLS transport
        # closes while its connection state stays "connected".
        dtls = self.pc.getTransceivers()[0].receiver.transport

        @dtls.on("statechange")
        def on_dtls_state():
            if dtls.state in ("closed", "failed"):
                self.connection_ended.set()
        own = self.pc.localDescription.sdp
        self.offer_sdp = sdp(own) if callable(sdp) else sdp or own
        self.viewer_fp = canonical_fingerprints(self.offer_sdp)
        v = self.viewer
        text = "Mirovex-DTLS-Offer-v1|%s|%s|%s|%s|%s" % (self.id, self.id, HOST_ID, v.id, self.viewer_fp)
        v.rig.gw.offer_lifetime = lifetime
        self.offered_at = time.monotonic()
        await v.send_signal({"type": "rtc_offer", "targetHostId": HOST_ID, "grantToken": "grant-" + self.id,
                             "sessionId": self.id,
                             "dtlsSignature": base64.b64encode(v.key.sign(text.encode()).signature).decode(),
                             "sdp": {"type": "offer", "sdp": self.offer_sdp}})

    async def answered(self, timeout=5):
        """Waits for this session's "rtc_answer", checks its signature and applies it."""
        m = await self.viewer.signals.next(timeout, lambda m: m.get("type") == "rtc_answer"
                                           and m.get("sessionId") == self.id)
        self.answer = m
        self.answered_at = time.monotonic()
        self.host_fp = canonical_fingerprints(m["sdp"]["sdp"])
        text = "Mirovex-DTLS-Answer-v1|%s|%s|%s|%s|%s" % (self.id, HOST_ID, self.viewer.id, self.viewer_fp,
                                                           self.host_fp)
        assert verify(self.viewer.rig.host_public_key, text, m["dtlsSignature"]), "answer signature"
        await self.pc.setRemoteDescription(RTCSessionDescription(m["sdp"]["sdp"], "answer"))
        self.remote_set = True
        for c in self._pending_candidates:
            await self.add_remote_candidate(c)
        return m

    async def add_remote_candidate(self, record):
        if not self.remote_set:
            self._pending_candidates.append(record)
            return
        text = record.get("candidate") or ""
        if not text:
            return
        c = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
        c.sdpMid = record.get("sdpMid")
        c.sdpMLineIndex = record.get("sdpMLineIndex")
        try:
            await self.pc.addIceCandidate(c)
        except Exception:  # noqa: BLE001 - a candidate aiortc refuses is dropped, as the host would
            pass

    async def opened(self, timeout=10):
        await asyncio.wait_for(self.channel_open.wait(), timeout)

    def send(self, message):
        """A dict as compact JSON text, a str as it is, bytes as a binary message."""
        self.channel.send(compact(message) if isinstance(message, dict) else message)

    async def next(self, type_=None, timeout=5):
        return await self.messages.next(timeout, (lambda m: True) if type_ is None else
                                        (lambda m: isinstance(m, dict) and m.get("type") == type_))

    async def challenge(self, timeout=10):
        await self.opened(timeout)
        self.pin_challenge = await self.next("pin_challenge", timeout)
        self.nonce = self.pin_challenge["nonce"]
        return self.pin_challenge

    def proof(self, pin, nonce=None):
        c = self.pin_challenge
        return pin_proof(pin, c["salt"], c["iterations"], self.id, self.viewer_fp, self.host_fp, nonce or self.nonce)

    async def pass_pin(self, pin="123456"):
        """Challenge, proof, "pin_ok"; returns the "pin_ok" message."""
        if not hasattr(self, "pin_challenge"):
            await self.challenge()
        self.send({"type": "pin_response", "proof": self.proof(pin), "scheme": "scram_v2", "desktopViewer": True})
        ok = await self.next(timeout=5)
        assert ok.get("type") == "pin_ok", ok
        self.pin_ok_at = time.monotonic()
        return ok

    async def ping(self, ts, timeout=5):
        self.send({"type": "ping", "ts": ts})
        return await self.next("pong", timeout)

    async def ended(self, timeout=10):
        """Waits until the host has closed the session (channel closed or connection ended)."""
        ch = asyncio.get_running_loop().create_task(self.channel_closed.wait())
        pc = asyncio.get_running_loop().create_task(self.connection_ended.wait())
        done, pending = await asyncio.wait({ch, pc}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        for t in pending:
            t.cancel()
        if not done:
            raise TimeoutError("the host did not close session %s" % self.id)

    async def hangup(self):
        await self.viewer.send_signal({"type": "rtc_hangup", "targetDeviceId": HOST_ID, "sessionId": self.id,
                                       "reason": "viewer_exit"})

    def drop(self):
        """Vanishes without a word: the ICE sockets stop, no DTLS or SCTP goodbye."""
        self.pause()

    def _ice_protocols(self):
        for transceiver in self.pc.getTransceivers():
            yield from list(transceiver.receiver.transport.transport._connection._protocols)

    def drop_rtp(self, fraction, seed=7):
        """Drops that fraction of the host's RTP packets on arrival, each sequence
        number at most once (a resent packet gets through). Records what was
        dropped in `dropped` (sequence number, time) and every sequence number
        that arrived in `rtp_seen`."""
        chance = random.Random(seed)
        self.dropped, self.rtp_seen = [], set()
        dropped_once = set()
        for protocol in self._ice_protocols():
            def receive(data, addr, deliver=protocol.datagram_received):
                if len(data) >= 12 and 128 <= data[0] <= 191 and not 192 <= data[1] <= 223:
                    seq = int.from_bytes(data[2:4], "big")
                    if seq not in dropped_once and seq not in self.rtp_seen and chance.random() < fraction:
                        dropped_once.add(seq)
                        self.dropped.append((seq, time.monotonic()))
                        return
                    self.rtp_seen.add(seq)
                deliver(data, addr)
            protocol.datagram_received = receive

    def watch_intra(self):
        """From now on, the arrival time of each intra (IDR) picture of the
        host's video, in a list that this returns and keeps filling."""
        receiver = self.pc.getTransceivers()[0].receiver
        handle = receiver._handle_rtp_packet
        times, seen = [], set()

        async def watched(packet, arrival_time_ms):
            self.video_ssrc = packet.ssrc
            if packet.timestamp not in seen and _starts_idr(packet.payload):
                seen.add(packet.timestamp)
                times.append(time.monotonic())
            await handle(packet, arrival_time_ms)
        receiver._handle_rtp_packet = watched
        return times

    async def request_keyframe(self, kind):
        """One picture loss indication ("pli") or full intra request ("fir")
        for the host's video (watch_intra must have seen a packet)."""
        receiver = self.pc.getTransceivers()[0].receiver
        if kind == "pli":
            await receiver._send_rtcp_pli(self.video_ssrc)
            return
        self._fir_sequence = (getattr(self, "_fir_sequence", 0) + 1) % 256
        fci = struct.pack("!IB3x", self.video_ssrc, self._fir_sequence)
        await receiver._send_rtcp(RtcpPsfbPacket(fmt=4, ssrc=receiver._RTCRtpReceiver__rtcp_ssrc, media_ssrc=0,
                                                 fci=fci))

    def pause(self):
        """Cuts the traffic both ways, as an outage does; resume() restores it."""
        self.paused_at = time.monotonic()
        self._paused = []
        for protocol in self._ice_protocols():
            self._paused.append((protocol, protocol.datagram_received, protocol.transport))
            protocol.datagram_received = lambda data, addr: None
            if protocol.transport is not None:
                protocol.transport = _Mute(protocol.transport)

    def resume(self):
        for protocol, received, transport in self._paused:
            protocol.datagram_received = received
            protocol.transport = transport
        self._paused = []

    async def channel_ended(self, timeout):
        """Waits until the control channel has closed (an SCTP ABORT or shutdown)."""
        await asyncio.wait_for(self.channel_closed.wait(), timeout)

    async def close(self):
        await self.pc.close()
