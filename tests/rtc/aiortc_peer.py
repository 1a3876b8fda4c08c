"""aiortc (Debian's python3-aiortc) as the independent peer of the interop
tests, on loopback only."""

import asyncio
import fractions

import aioice.ice

# aioice leaves loopback out of its host candidates; the tests talk over
# 127.0.0.1 only.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]

import av  # noqa: E402
from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCSessionDescription  # noqa: E402,F401
from aiortc.mediastreams import VideoStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402


def h264_only(transceiver):
    codecs = [c for c in RTCRtpReceiver.getCapabilities("video").codecs if c.mimeType == "video/H264"]
    transceiver.setCodecPreferences(codecs)


def trickle_into(driver, pc, remote_ready):
    """Our peer's trickled candidates go to aiortc once it has our description."""
    async def add(init):
        await remote_ready.wait()
        c = candidate_from_sdp(init["candidate"].split(":", 1)[1])
        c.sdpMid = init.get("sdpMid")
        c.sdpMLineIndex = init.get("sdpMLineIndex")
        await pc.addIceCandidate(c)

    async def hook(event):
        # The driver's reader must not wait here: the description it waits
        # for comes after the first candidates.
        if event.get("event") == "candidate":
            asyncio.ensure_future(add(event["candidate"]))
    driver.hooks.append(hook)


class MovingPicture(VideoStreamTrack):
    """320x240 pictures that change from frame to frame, at 30 fps."""

    def __init__(self):
        super().__init__()
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame(width=320, height=240, format="yuv420p")
        for i, plane in enumerate(frame.planes):
            plane.update(bytes([(self.count * 7 + i * 50) % 256]) * plane.buffer_size)
        self.count += 1
        frame.pts = pts
        frame.time_base = time_base or fractions.Fraction(1, 90000)
        return frame


class Watch:
    """What aiortc's callbacks report, for a test to wait on."""

    def __init__(self):
        self.items = []
        self._changed = asyncio.Event()

    def add(self, item):
        self.items.append(item)
        self._changed.set()

    async def until(self, predicate, timeout, what):
        async def wait():
            while not predicate(self.items):
                self._changed.clear()
                await self._changed.wait()
        try:
            await asyncio.wait_for(wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"timed out waiting for {what}; saw {self.items[-5:]!r}") from None
