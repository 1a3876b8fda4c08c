"""Datagrams that look like a peer's traffic and that no layer can
authenticate: a DTLS application record at epoch 1 (its tag is junk), an
RTP packet and an RTCP receiver report (their SRTP tags are junk). Sent from
the peer's address and port, as anyone on the path could send them."""
import os
import socket
import struct
import threading

PERIOD = 0.1  # seconds between two rounds of junk


def junk_datagrams(n):
    """Round `n` of junk: fresh sequence numbers each round."""
    dtls = struct.pack("!BHH", 23, 0xFEFD, 1) + (0x100000 + n).to_bytes(6, "big") + struct.pack("!H", 48)
    rtp = struct.pack("!BBHII", 0x80, 96, n & 0xFFFF, (n * 3000) & 0xFFFFFFFF, 0x5EED0001)
    rtcp = struct.pack("!BBHI", 0x81, 201, 7, 0x5EED0002)
    return [dtls + os.urandom(48), rtp + os.urandom(200), rtcp + os.urandom(24 + 4 + 10)]


def candidate_ports(lines):
    """The ports of the UDP candidates on 127.0.0.1 among candidate lines
    ("candidate:..." or "a=candidate:...") or whole descriptions."""
    ports = set()
    for text in lines:
        for line in text.splitlines():
            fields = line.strip().split()
            if len(fields) >= 8 and "candidate:" in fields[0] and fields[2].lower() == "udp" \
                    and fields[4] == "127.0.0.1":
                ports.add(int(fields[5]))
    return ports


class SocketJunk:
    """Sends a round of junk every PERIOD from 127.0.0.1:`port` (the dead
    peer's, now free) to each of `targets` on 127.0.0.1, on a thread of its
    own until stop()."""

    def __init__(self, port, targets):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.targets = sorted(targets)
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for datagram in junk_datagrams(self.rounds):
                for port in self.targets:
                    self.sock.sendto(datagram, ("127.0.0.1", port))
            self.rounds += 1
            self._stop.wait(PERIOD)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
