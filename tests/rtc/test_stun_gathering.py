"""Server-reflexive candidates: our peer asks a STUN server named by host
name (a tiny responder of this test on 127.0.0.1) and offers the mapped
address it reports."""

import asyncio
import os
import sys

from rtc_driver import Driver, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from fake_service.stun import binding_response  # noqa: E402

MAPPED = ("127.0.0.2", 40000)  # what the responder claims it saw


class StunResponder(asyncio.DatagramProtocol):
    """Answers binding requests with a fixed mapped address."""

    def __init__(self):
        self.requests = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        answer = binding_response(data, addr, mapped=MAPPED)
        if answer is not None:
            self.requests += 1
            self.transport.sendto(answer, addr)


async def main():
    loop = asyncio.get_running_loop()
    transport, stun = await loop.create_datagram_endpoint(StunResponder, local_addr=("127.0.0.1", 0))
    port = transport.get_extra_info("sockname")[1]
    peer = None
    try:
        peer = await Driver.start("viewer", "viewer", ice_servers=[f"stun:localhost:{port}"])
        await peer.send({"cmd": "offer"})
        offer = await peer.wait("description")
        srflx = [line for line in offer["sdp"].split("\r\n") if "typ srflx" in line]
        assert stun.requests >= 1, "no binding request reached the STUN server"
        assert srflx, offer["sdp"]
        assert f"{MAPPED[0]} {MAPPED[1]} typ srflx raddr 127.0.0.1" in srflx[0], srflx
        assert "a=end-of-candidates" in offer["sdp"]
    finally:
        if peer:
            await peer.close()
        transport.close()


if __name__ == "__main__":
    run(main, 60)
