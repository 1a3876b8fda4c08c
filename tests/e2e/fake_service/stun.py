"""The STUN server of the fake service: answers Binding requests on a UDP
port of 127.0.0.1 with the address they came from, as a STUN server on the
Internet would, so that ICE gathering ends as soon as its answer arrives
instead of at its time limit.

Both forms are answered: RFC 5389 (magic cookie; XOR-MAPPED-ADDRESS, and a
FINGERPRINT when the request had one) and the classic RFC 3489 form with a
16-byte transaction ID (MAPPED-ADDRESS), which libnice uses for server
reflexive discovery. Anything else is dropped. Tests steer it through
service.stun (StunServer): `answer = False` makes it a server that never
answers; `requests` counts the Binding requests it saw."""
import asyncio
import socket
import struct
import zlib

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
FINGERPRINT = 0x8028
FINGERPRINT_XOR = 0x5354554E
HEADER = 20
# A Binding request is a header and a few short attributes.
MAX_REQUEST = 1024


def _attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def _attributes(body):
    """(kind, value) of each attribute, or None when the body is malformed."""
    out = []
    i = 0
    while i < len(body):
        if i + 4 > len(body):
            return None
        kind, length = struct.unpack_from("!HH", body, i)
        end = i + 4 + length
        if end > len(body):
            return None
        out.append((kind, body[i + 4:end]))
        i = end + (-length % 4)
    return out


def binding_response(request, addr, mapped=None):
    """The Binding success response to `request` (bytes) from `addr`
    ((IPv4 text, port)) reporting `mapped` (default: `addr`), or None when it
    is not a well-formed Binding request."""
    if len(request) < HEADER or len(request) > MAX_REQUEST:
        return None
    kind, length, cookie = struct.unpack_from("!HHI", request)
    if kind != BINDING_REQUEST or length != len(request) - HEADER or length % 4:
        return None
    attributes = _attributes(request[HEADER:])
    if attributes is None:
        return None
    host, port = mapped or addr[:2]
    try:
        ip = socket.inet_aton(host)
    except OSError:
        return None
    if cookie == MAGIC_COOKIE:
        xored = struct.unpack("!I", ip)[0] ^ MAGIC_COOKIE
        body = _attribute(XOR_MAPPED_ADDRESS, struct.pack("!BBHI", 0, 1, port ^ (MAGIC_COOKIE >> 16), xored))
    else:
        body = _attribute(MAPPED_ADDRESS, struct.pack("!BBH", 0, 1, port) + ip)
    transaction = request[4:HEADER]  # the cookie and the 12-byte ID, or the classic 16-byte ID
    with_fingerprint = cookie == MAGIC_COOKIE and any(k == FINGERPRINT for k, _ in attributes)
    if with_fingerprint:
        head = struct.pack("!HH", BINDING_SUCCESS, len(body) + 8) + transaction
        crc = zlib.crc32(head + body) ^ FINGERPRINT_XOR
        body += _attribute(FINGERPRINT, struct.pack("!I", crc))
    return struct.pack("!HH", BINDING_SUCCESS, len(body)) + transaction + body


class _Protocol:
    def __init__(self, server):
        self.server = server
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        answer = binding_response(data, addr)
        if answer is None:
            return
        self.server.requests += 1
        if self.server.answer:
            self.transport.sendto(answer, addr)

    def error_received(self, exc):
        pass

    def connection_lost(self, exc):
        pass


class StunServer:
    def __init__(self):
        self.answer = True   # False: a STUN server that never answers
        self.requests = 0    # well-formed Binding requests seen
        self.port = None
        self.url = None
        self._transport = None

    async def _start(self, app):
        loop = asyncio.get_running_loop()
        self._transport, _ = await loop.create_datagram_endpoint(lambda: _Protocol(self),
                                                                 local_addr=("127.0.0.1", 0))
        self.port = self._transport.get_extra_info("sockname")[1]
        self.url = "stun:127.0.0.1:%d" % self.port

    async def _stop(self, app):
        if self._transport is not None:
            self._transport.close()


def register(app, state, service):
    stun = StunServer()
    service.stun = stun
    app.on_startup.append(stun._start)
    app.on_cleanup.append(stun._stop)
