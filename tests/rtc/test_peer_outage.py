"""Two peers of our own in two processes: the host is frozen for 20 s while
it streams. The viewer hears nothing for 20 s, the host finds on waking that
20 s passed without an answer; neither connection fails, both are connected
again at once, and pictures and channel messages flow as before."""

import asyncio
import time

from rtc_driver import connected_pair, run

OUTAGE = 20


async def main():
    viewer = host = None
    try:
        viewer, host = await connected_pair()
        await host.send({"cmd": "stream", "frames": 1500})
        await viewer.wait("frame", timeout=10)

        host.stop()
        stopped = time.monotonic()
        await viewer.wait_state("disconnected", timeout=10)
        await viewer.send({"cmd": "send", "text": "ping-during"})
        await asyncio.sleep(OUTAGE - (time.monotonic() - stopped))
        viewer.events = [e for e in viewer.events if e.get("event") != "frame"]
        host.cont()
        returned = time.monotonic()
        await viewer.wait_state("connected", timeout=5)
        await viewer.wait("frame", timeout=5)
        # Loose: the host's next picture, and the viewer's decoder.
        took = time.monotonic() - returned
        assert took < 1.5, f"first picture {took:.2f} s after the return"

        await viewer.wait("message", timeout=15, where=lambda e: e.get("text") == "pong-during")
        print(f"message sent during the outage answered {time.monotonic() - returned:.2f} s after the return")
        await viewer.send({"cmd": "send", "text": "ping-after"})
        await viewer.wait("message", timeout=5, where=lambda e: e.get("text") == "pong-after")
        for d in (viewer, host):
            failed = d.seen("state", lambda e: e["state"] == "failed") + d.seen("channel_closed")
            assert not failed, f"{d.name}: {failed}"
    finally:
        for d in (viewer, host):
            if d:
                await d.close()


if __name__ == "__main__":
    run(main, 90)
