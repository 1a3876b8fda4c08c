"""Two peers of our own in two processes: once connected, one is killed
(no close_notify, no goodbye); the other goes disconnected, then failed."""

import asyncio
import time

from rtc_driver import Driver, relay_candidates, run


async def main():
    viewer = host = None
    try:
        viewer = await Driver.start("viewer", "viewer", disconnected_ms=2500, failed_ms=6000)
        host = await Driver.start("host", "host")
        host_ready, viewer_ready = asyncio.Event(), asyncio.Event()
        relays = [relay_candidates(viewer, host, host_ready), relay_candidates(host, viewer, viewer_ready)]

        await viewer.send({"cmd": "offer"})
        offer = await viewer.wait("description")
        await host.send({"cmd": "remote", "type": "offer", "sdp": offer["sdp"]})
        answer = await host.wait("description")
        host_ready.set()
        await viewer.send({"cmd": "remote", "type": "answer", "sdp": answer["sdp"]})
        viewer_ready.set()
        await viewer.wait_state("connected")
        await host.wait_state("connected")
        await viewer.wait("channel_open")

        viewer.events = [e for e in viewer.events if e.get("event") != "state"]
        await host.kill()
        killed = time.monotonic()
        await viewer.wait_state("disconnected", timeout=6)
        await viewer.wait_state("failed", timeout=10)
        took = time.monotonic() - killed
        assert 4 <= took <= 10, f"failed after {took:.1f} s"
        await viewer.wait("channel_closed", timeout=5)
        await viewer.wait("ice_state", timeout=5, where=lambda e: e["state"] == "failed")
        for r in relays:
            r.cancel()
    finally:
        for d in (viewer, host):
            if d:
                await d.close()


if __name__ == "__main__":
    run(main, 60)
