"""aiortc offers, our peer answers (the host's side of a session): aiortc
asks for receive-only H.264 and opens a "control" channel; our peer sends
H.264 that aiortc decodes, and messages go both ways."""

import asyncio

from aiortc_peer import RTCPeerConnection, RTCSessionDescription, Watch, h264_only, trickle_into
from rtc_driver import Driver, run


async def main():
    pc = RTCPeerConnection()
    host = None
    try:
        host = await Driver.start("host", "host")
        h264_only(pc.addTransceiver("video", direction="recvonly"))
        channel = pc.createDataChannel("control")
        messages, frames, states = Watch(), Watch(), Watch()
        channel.on("open", lambda: messages.add("<open>"))
        channel.on("message", messages.add)
        pc.on("connectionstatechange", lambda: states.add(pc.connectionState))

        @pc.on("track")
        def on_track(track):
            async def decode():
                try:
                    while True:
                        frame = await track.recv()
                        frames.add((frame.width, frame.height))
                except Exception:  # the track ended
                    pass
            asyncio.ensure_future(decode())

        await pc.setLocalDescription(await pc.createOffer())
        remote_ready = asyncio.Event()
        trickle_into(host, pc, remote_ready)
        await host.send({"cmd": "remote", "type": "offer", "sdp": pc.localDescription.sdp})
        answer = await host.wait("description")
        assert "a=sendonly" in answer["sdp"] and "H264/90000" in answer["sdp"], answer["sdp"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        remote_ready.set()

        await host.wait_state("connected")
        await states.until(lambda s: "connected" in s, 15, "aiortc connected")
        await messages.until(lambda m: "<open>" in m, 15, "channel open at aiortc")
        await host.wait("channel_open")

        # Video: our H.264, decoded by aiortc.
        await host.send({"cmd": "stream", "frames": 90})
        await frames.until(lambda f: len(f) >= 20, 20, "20 pictures decoded by aiortc")
        assert all(f == (320, 240) for f in frames.items), frames.items[:5]

        # Messages both ways, text and binary, up to aiortc's advertised limit.
        channel.send("ping 1")
        await messages.until(lambda m: "pong 1" in m, 10, "our reply")
        await host.wait("message", where=lambda e: e.get("text") == "ping 1")
        await host.send({"cmd": "send", "text": "hello from mirovex"})
        await messages.until(lambda m: "hello from mirovex" in m, 10, "our text")
        await host.send({"cmd": "send", "size": 65536})
        await messages.until(lambda m: any(isinstance(x, bytes) and len(x) == 65536 for x in m), 10, "64 KiB")
        blob = bytes(i % 251 for i in range(60000))
        channel.send(blob)
        await host.wait("message", where=lambda e: e.get("binary") == 60000)
        # aiortc advertises 65,536 bytes: a larger message is refused here.
        await host.send({"cmd": "send", "size": 65537})
        await host.wait("error", where=lambda e: "exceeds" in e["message"])

        # aiortc closes; our peer sees the connection closed.
        await pc.close()
        await host.wait_state("closed", timeout=15)
    finally:
        await pc.close()
        if host:
            await host.close()


if __name__ == "__main__":
    run(main, 90)
