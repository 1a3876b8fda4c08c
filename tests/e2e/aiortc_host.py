"""A host played by aiortc, for end-to-end tests of our viewer against a
WebRTC stack that is not ours. It is a host device of the rig's account: it
logs in to the fake gateway with its own Ed25519 key, answers each
"rtc_offer" with aiortc's answer signed over the canonical DTLS fingerprint
lists, sends a PIN challenge on the viewer's "control" channel, checks the
version-2 proof, answers "pin_ok" or "pin_failed" with a new nonce, and sends
H.264 from aiortc's encoder: a picture of two colour halves.

It runs on its own asyncio loop in a thread, so tests drive the viewer driver
from their own thread meanwhile."""
import asyncio
import base64
import fractions
import hashlib
import json
import os
import secrets
import sys
import threading
import time

import nacl.signing
import numpy

sys.path.insert(0, os.path.dirname(__file__))
import aiortc_viewer  # noqa: E402,F401  (ICE on loopback only)
from aiortc_viewer import canonical_fingerprints, flood_channel, pin_proof  # noqa: E402
import aiohttp  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402
from av import VideoFrame  # noqa: E402
from fake_service.gateway import compact, login_text  # noqa: E402

WIDTH, HEIGHT = 640, 480
LEFT, RIGHT = (230, 40, 40), (40, 40, 230)  # RGB of the two halves
SALT = base64.b64encode(b"aiortc-host-salt").decode()
ITERATIONS = 100000


class Halves(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        img = numpy.zeros((HEIGHT, WIDTH, 3), numpy.uint8)
        img[:, :WIDTH // 2] = LEFT
        img[:, WIDTH // 2:] = RIGHT
        self.img = img

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = VideoFrame.from_ndarray(self.img, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class AiortcHost:
    def __init__(self, rig, device_id="aiortc-host", name="AIORTC-HOST", pin="123456", signing_key=None, flood=None):
        self.rig = rig
        self.id = device_id
        self.name = name
        self.pin = pin
        self.key = nacl.signing.SigningKey.generate()
        self.signing_key = signing_key or self.key   # the key the answer is signed with
        rig.add_host_device(device_id, name, bytes(self.key.verify_key))
        self.answer_edit = None      # optional function(answer dict) -> answer dict
        self.after_pin_ok = []       # control messages sent right after "pin_ok"
        self.received = []           # control messages from the viewer
        self.pings = []              # arrival times of the viewer's pings
        self.on_pin_ok = None        # optional coroutine function(peer connection), started after "pin_ok"
        self.offers = []
        self.events = []             # (time, text) of what happened
        self.flood = flood           # (label, seconds): after "pin_ok", a channel of ours flooded for that long
        self.flooded = None          # bytes sent on it, once the flood is over
        self.flood_done = threading.Event()
        self._pcs = []
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(20):
            raise RuntimeError("aiortc host did not log in")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._main())

    async def _main(self):
        self._stop = asyncio.Event()
        async with aiohttp.ClientSession() as http:
            ws = await http.ws_connect(self.rig.svc.ws_url)
            self.ws = ws
            hello = json.loads((await ws.receive()).data)
            ts = int(time.time())
            sig = base64.b64encode(self.key.sign(login_text(hello["nonce"], self.id, ts).encode()).signature).decode()
            await ws.send_str(compact({"type": "auth", "accessToken": self.rig.account.token, "deviceId": self.id,
                                       "timestamp": ts, "signature": sig}))
            assert json.loads((await ws.receive()).data)["type"] == "auth_ok"
            self._ready.set()
            reader = asyncio.get_running_loop().create_task(self._read(ws))
            await self._stop.wait()
            reader.cancel()
            for pc in self._pcs:
                await pc.close()
            await ws.close()

    async def _read(self, ws):
        async for msg in ws:
            if msg.type != aiohttp.WSMsgType.TEXT:
                continue
            m = json.loads(msg.data)
            if m.get("type") == "rtc_offer":
                self.offers.append(m)
                asyncio.get_running_loop().create_task(self._answer(ws, m))
            elif m.get("type") == "rtc_hangup":
                self.events.append((time.monotonic(), "hangup " + str(m.get("reason"))))

    async def _answer(self, ws, offer):
        viewer = offer["fromViewer"]
        sid = offer["sessionId"]
        viewer_fp = canonical_fingerprints(offer["sdp"]["sdp"])
        text = "Mirovex-DTLS-Offer-v1|%s|%s|%s|%s|%s" % (sid, offer["grantId"], self.id, viewer["deviceId"], viewer_fp)
        nacl.signing.VerifyKey(base64.b64decode(viewer["publicKey"])).verify(
            text.encode(), base64.b64decode(offer["dtlsSignature"]))
        pc = RTCPeerConnection()
        self._pcs.append(pc)
        pc.addTrack(Halves())

        @pc.on("datachannel")
        def on_channel(channel):
            self._gate(pc, channel, sid, viewer_fp, canonical_fingerprints(pc.localDescription.sdp))

        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"]["sdp"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        host_fp = canonical_fingerprints(pc.localDescription.sdp)
        answer_text = "Mirovex-DTLS-Answer-v1|%s|%s|%s|%s|%s" % (sid, self.id, viewer["deviceId"], viewer_fp, host_fp)
        signature = base64.b64encode(self.signing_key.sign(answer_text.encode()).signature).decode()
        answer = {"type": "rtc_answer", "targetViewerId": viewer["deviceId"], "sessionId": sid,
                  "dtlsSignature": signature, "hostDtlsFp": host_fp,
                  "sdp": {"type": "answer", "sdp": pc.localDescription.sdp}}
        if self.answer_edit:
            answer = self.answer_edit(answer)
        await ws.send_str(compact(answer))
        self.events.append((time.monotonic(), "answered"))

    async def _flood(self, pc):
        label, seconds = self.flood
        try:
            self.flooded = await flood_channel(pc, label, seconds=seconds)
        finally:
            self.flood_done.set()

    def _gate(self, pc, channel, sid, viewer_fp, host_fp):
        state = {"nonce": None}

        def challenge():
            state["nonce"] = base64.b64encode(secrets.token_bytes(24)).decode()
            return {"type": "pin_challenge", "scheme": "scram_v2", "salt": SALT, "nonce": state["nonce"],
                    "iterations": ITERATIONS, "sessionId": sid, "viewerDtlsFp": viewer_fp, "hostDtlsFp": host_fp,
                    "logicalWidth": WIDTH, "logicalHeight": HEIGHT}

        def send(m):
            channel.send(json.dumps(m))

        @channel.on("message")
        def on_message(data):
            m = json.loads(data)
            self.received.append(m)
            if m.get("type") == "ping":
                self.pings.append(time.monotonic())
                send({"type": "pong", "ts": m.get("ts")})
            if m.get("type") != "pin_response":
                return
            expected = pin_proof(self.pin, SALT, ITERATIONS, sid, viewer_fp, host_fp, state["nonce"])
            if m.get("proof") == expected:
                self.events.append((time.monotonic(), "pin_ok"))
                send({"type": "pin_ok", "logicalWidth": WIDTH, "logicalHeight": HEIGHT, "platform": "windows"})
                for extra in self.after_pin_ok:
                    send(extra)
                if self.flood:
                    asyncio.get_running_loop().create_task(self._flood(pc))
                if self.on_pin_ok:
                    asyncio.get_running_loop().create_task(self.on_pin_ok(pc))
            else:
                old = challenge()
                send({"type": "pin_failed", "attemptsRemaining": 4, "nonce": old["nonce"]})

        if channel.readyState == "open":
            send(challenge())
        else:
            channel.on("open", lambda: send(challenge()))

    def close(self):
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self._stop.set)
            self._thread.join(15)
