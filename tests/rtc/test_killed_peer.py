"""Two peers of our own in two processes: once connected, one is killed
(no close_notify, no goodbye); the other goes disconnected, then failed.
Junk from the killed peer's address and port (DTLS, RTP and RTCP that no
layer authenticates) changes nothing: it is not the peer's traffic."""

import asyncio
import os
import sys
import time

from rtc_driver import connected_pair, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from junk_traffic import SocketJunk, candidate_ports  # noqa: E402


def ports(driver):
    return candidate_ports(e["candidate"]["candidate"] for e in driver.seen("candidate"))


async def killed(junk):
    viewer = host = sender = None
    try:
        viewer, host = await connected_pair({"disconnected_ms": 2500, "failed_ms": 6000})

        viewer.events = [e for e in viewer.events if e.get("event") != "state"]
        await host.kill()
        killed_at = time.monotonic()
        if junk:
            (host_port,) = ports(host)
            sender = SocketJunk(host_port, ports(viewer))
        await viewer.wait_state("disconnected", timeout=6)
        await viewer.wait_state("failed", timeout=10)
        took = time.monotonic() - killed_at
        print(f"{'with' if junk else 'without'} junk: failed {took:.1f} s after the kill", file=sys.stderr)
        assert 4 <= took <= 10, f"failed after {took:.1f} s"
        assert not viewer.seen("state", lambda e: e["state"] == "connected"), "connected again after the kill"
        await viewer.wait("channel_closed", timeout=5)
        await viewer.wait("ice_state", timeout=5, where=lambda e: e["state"] == "failed")
        if sender:
            assert sender.rounds >= 40, f"only {sender.rounds} rounds of junk"
    finally:
        if sender:
            sender.stop()
        for d in (viewer, host):
            if d:
                await d.close()


async def main():
    for junk in (False, True):
        await killed(junk)


if __name__ == "__main__":
    run(main, 60)
