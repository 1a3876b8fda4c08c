"""Server-reflexive candidates: our peer asks a STUN server named by host
name (a tiny responder of this test on 127.0.0.1) and offers the mapped
address it reports."""

import asyncio
import struct

from rtc_driver import Driver, run

MAGIC = 0x2112A442
MAPPED = ("127.0.0.2", 40000)  # what the responder claims it saw


class StunResponder(asyncio.DatagramProtocol):
    """Answers binding requests with a fixed mapped address."""

    def __init__(self):
        self.requests = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 20:
            return
        kind, _, magic = struct.unpack("!HHI", data[:8])
        if kind != 0x0001:
            return
        self.requests += 1
        ip = bytes(int(x) for x in MAPPED[0].split("."))
        if magic == MAGIC:  # RFC 5389: XOR-MAPPED-ADDRESS
            xport = MAPPED[1] ^ (MAGIC >> 16)
            xip = bytes(a ^ b for a, b in zip(ip, struct.pack("!I", MAGIC)))
            attr = struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xip
        else:  # RFC 3489 (libnice asks this way): MAPPED-ADDRESS
            attr = struct.pack("!HHBBH", 0x0001, 8, 0, 1, MAPPED[1]) + ip
        header = struct.pack("!HH", 0x0101, len(attr)) + data[4:20]
        self.transport.sendto(header + attr, addr)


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
