"""Our peer offers (the viewer's side of a session): receive-only H.264 with
the viewer's codec list and a "control" channel; aiortc answers, sends H.264
that our peer depacketises and decodes, and messages go both ways."""

import asyncio

from aiortc_peer import MovingPicture, RTCPeerConnection, RTCSessionDescription, Watch, trickle_into
from rtc_driver import Driver, run


async def main():
    pc = RTCPeerConnection()
    viewer = None
    try:
        viewer = await Driver.start("viewer", "viewer")
        messages, states = Watch(), Watch()
        channels = []
        pc.on("connectionstatechange", lambda: states.add(pc.connectionState))

        @pc.on("datachannel")
        def on_channel(channel):
            channels.append(channel)

            @channel.on("message")
            def on_message(m):
                messages.add(m)
                if isinstance(m, str) and m.startswith("ping"):
                    channel.send("pong" + m[4:])
            messages.add("<channel " + channel.label + ">")

        remote_ready = asyncio.Event()
        trickle_into(viewer, pc, remote_ready)
        await viewer.send({"cmd": "offer"})
        offer = await viewer.wait("description")
        for codec in ("a=rtpmap:102 H264/90000", "a=rtpmap:104 H264/90000", "a=rtpmap:106 H264/90000",
                      "a=recvonly", "a=max-message-size:4194304", "a=group:BUNDLE 0 1"):
            assert codec in offer["sdp"], codec
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        remote_ready.set()
        pc.addTrack(MovingPicture())
        await pc.setLocalDescription(await pc.createAnswer())
        await viewer.send({"cmd": "remote", "type": "answer", "sdp": pc.localDescription.sdp})
        dtls = pc.getTransceivers()[0].receiver.transport
        dtls_states = Watch()
        dtls.on("statechange", lambda: dtls_states.add(dtls.state))

        await viewer.wait_state("connected")
        await states.until(lambda s: "connected" in s, 15, "aiortc connected")
        await viewer.wait("channel_open")
        await messages.until(lambda m: "<channel control>" in m, 15, "the control channel at aiortc")

        # Video: aiortc's H.264, decoded by our peer with OpenH264.
        track = await viewer.wait("track")
        assert track["payload_type"] in (102, 106), track
        frame = await viewer.wait("frame", timeout=20, where=lambda e: e["count"] >= 15)
        assert (frame["width"], frame["height"]) == (320, 240), frame

        # Messages both ways.
        await viewer.send({"cmd": "send", "text": "ping from mirovex"})
        await messages.until(lambda m: "ping from mirovex" in m, 10, "our text at aiortc")
        await viewer.wait("message", where=lambda e: e.get("text") == "pong from mirovex")
        await viewer.send({"cmd": "send", "size": 50000})
        await messages.until(lambda m: any(isinstance(x, bytes) and len(x) == 50000 for x in m), 10, "binary")
        channels[0].send(bytes(range(256)) * 100)
        await viewer.wait("message", where=lambda e: e.get("binary") == 25600)

        # Our peer closes; aiortc's DTLS transport sees close_notify and
        # closes (aiortc keeps its connection state at "connected" then).
        await viewer.send({"cmd": "close"})
        await viewer.wait("closed")
        await dtls_states.until(lambda s: "closed" in s, 20, "aiortc's DTLS transport closed")
    finally:
        await pc.close()
        if viewer:
            await viewer.close()


if __name__ == "__main__":
    run(main, 90)
