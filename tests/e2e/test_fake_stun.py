"""The fake service's STUN server: Binding requests in both forms answered
with the sender's address (read back with aioice's own STUN parser),
anything else dropped, and a server told not to answer stays silent."""
import os
import socket
import struct
import sys
import unittest
import zlib

from aioice import stun as aioice_stun

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import FakeService  # noqa: E402
from fake_service.stun import MAGIC_COOKIE  # noqa: E402


def request(transaction, attributes=b"", kind=0x0001, length=None):
    return struct.pack("!HH", kind, len(attributes) if length is None else length) + transaction + attributes


def with_fingerprint(message):
    grown = message[:2] + struct.pack("!H", len(message) - 20 + 8) + message[4:]
    return grown + struct.pack("!HHI", 0x8028, 4, zlib.crc32(grown) ^ 0x5354554E)


class FakeStun(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(5)
        self.port = int(self.svc.stun_url.rsplit(":", 1)[1])

    def ask(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))
        return self.sock.recv(2048)

    def test_both_forms_get_the_senders_address(self):
        me = self.sock.getsockname()
        cookie = struct.pack("!I", MAGIC_COOKIE)
        tid = os.urandom(12)
        software = struct.pack("!HH", 0x8022, 5) + b"tests\0\0\0"
        for name, data in [("RFC 5389", request(cookie + tid)),
                           ("RFC 5389, attributes and FINGERPRINT", with_fingerprint(request(cookie + tid, software)))]:
            answer = aioice_stun.parse_message(self.ask(data))  # checks the FINGERPRINT when there is one
            self.assertEqual((answer.message_method, answer.message_class),
                             (aioice_stun.Method.BINDING, aioice_stun.Class.RESPONSE), name)
            self.assertEqual(answer.transaction_id, tid, name)
            self.assertEqual(answer.attributes["XOR-MAPPED-ADDRESS"], me, name)
            self.assertEqual("FINGERPRINT" in answer.attributes, "FINGERPRINT" in name, name)

        # The classic form: a 16-byte transaction ID in place of the cookie.
        classic = os.urandom(16)
        answer = self.ask(request(classic))
        self.assertEqual(answer[:4], struct.pack("!HH", 0x0101, 12))
        self.assertEqual(answer[4:20], classic)
        self.assertEqual(answer[20:], struct.pack("!HHBBH", 0x0001, 8, 0, 1, me[1]) + socket.inet_aton(me[0]))
        self.assertEqual(self.svc.stun.requests, 3)

    def test_other_datagrams_are_dropped_and_a_silent_server_stays_silent(self):
        cookie_tid = struct.pack("!I", MAGIC_COOKIE) + os.urandom(12)
        for data in [b"", b"\x00\x01\x00\x00", request(cookie_tid, kind=0x0101),  # short; a response
                     request(cookie_tid, length=4),                                # length beyond the datagram
                     request(cookie_tid, struct.pack("!HH", 0x8022, 40)),         # attribute beyond the end
                     request(cookie_tid, b"\0" * 2000)]:                          # oversized
            self.sock.sendto(data, ("127.0.0.1", self.port))
        self.svc.stun.answer = False
        self.sock.sendto(request(cookie_tid), ("127.0.0.1", self.port))
        self.sock.settimeout(1)
        with self.assertRaises(socket.timeout):
            self.sock.recv(2048)
        self.svc.stun.answer = True
        self.sock.settimeout(5)
        self.assertEqual(self.ask(request(cookie_tid))[:2], b"\x01\x01")
        # Datagrams are taken in order: only the two well-formed requests counted.
        self.assertEqual(self.svc.stun.requests, 2)


if __name__ == "__main__":
    unittest.main()
