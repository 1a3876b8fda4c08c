"""Two peers of our own in two processes: once connected, one is killed
(no close_notify, no goodbye); the other goes disconnected, then failed."""

import asyncio
import time

from rtc_driver import connected_pair, run


async def main():
    viewer = host = None
    try:
        viewer, host = await connected_pair({"disconnected_ms": 2500, "failed_ms": 6000})

        viewer.events = [e for e in viewer.events if e.get("event") != "state"]
        await host.kill()
        killed = time.monotonic()
        await viewer.wait_state("disconnected", timeout=6)
        await viewer.wait_state("failed", timeout=10)
        took = time.monotonic() - killed
        assert 4 <= took <= 10, f"failed after {took:.1f} s"
        await viewer.wait("channel_closed", timeout=5)
        await viewer.wait("ice_state", timeout=5, where=lambda e: e["state"] == "failed")
    finally:
        for d in (viewer, host):
            if d:
                await d.close()


if __name__ == "__main__":
    run(main, 60)
