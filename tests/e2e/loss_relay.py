"""A seeded UDP loss and delay relay on 127.0.0.1 for end-to-end tests.

The relay runs as a subprocess (so that aiortc's decoding in the test
process, which holds the GIL, does not disturb its timing); a LossRelay in
the test process starts it and talks to it over its stdin and stdout.

How it sits in the path: every ICE candidate the host or the viewer
advertises through signalling is rewritten to a proxy address of the relay,
one proxy socket per real endpoint. A datagram arriving at the proxy of
endpoint E from source P goes to E from P's proxy (made on the fly for a
source never advertised), after the drop and delay rule of E's direction:
"to_host" for an endpoint the host advertised, "to_viewer" for the viewer's.
Each side only ever sees the other side's proxies. Candidates that are not
UDP on 127.0.0.1 are dropped, so nothing goes around the relay.

Rules, per direction or both (direction None), changeable at any moment:
a drop share (`loss`), a fixed one-way delay (`delay_ms`; order within a
direction is kept), the classes of datagrams the share applies to (`only`:
a list of "stun", "dtls", "rtp", "rtcp", "other"; "all" for every class),
and a reordering share (`reorder`) of the datagrams not dropped, each held
`hold_ms` longer than the delay so that those behind it overtake it.

A datagram's fate is decided by what it is, so a seed fixes it however the
traffic around it fell on a loaded machine: an RTP packet by its place in
its stream (its sequence number from the stream's first) and how often that
packet came before; an RTCP packet by its first header's type and how many
of that type came before; a STUN message by its type and its transaction
(numbered in the order first seen) and how often that came before; a DTLS
record (the datagram's first) by its content type, epoch and sequence
number, except application data (SCTP, which the relay cannot read) by its
order among its flow's application-data datagrams, or with
app_keys="length" by its length and how many of that length its flow
carried before (so that one more datagram of another length, a timer's
resend that came a moment sooner, moves no other's fate). Every key also counts
its own sightings, so a second session's first ClientHello is another key
than the first's. Only "other" datagrams are decided by a seeded generator
per direction, which still draws once for every datagram seen.

    with LossRelay(seed=1, trace=200) as relay, HostRig(relay=relay) as rig:
        relay.set(loss=0.10)                          # 10 % each way
        ...                                           # set-up
        relay.set("to_host", loss=0.0)
        relay.set("to_viewer", loss=0.20, delay_ms=150)
        relay.schedule([(5.0, {"loss": 0.0})])        # in 5 s: no loss either way
        relay.set("to_viewer", reorder=0.05, hold_ms=3)  # 5 % overtaken by those behind
        relay.drop_next("to_host", "dtls")            # lose one given record
        c = relay.counters()["to_viewer"]             # seen, dropped, delivered, ...

ViewerRig(relay=relay) does the same for our viewer against our host.
A rig given a relay installs `relay.rewriter(HOST_ID)` as the gateway's
`relay_rewrite`; the test owns the relay and closes it.

counters() gives per direction: seen, dropped, delivered, per class
("classes": {class: {"seen", "dropped"}}), "nacks" (RTCP packets whose
clear first header is a generic NACK, payload type 205 format 1),
"keyframe_requests" (the same for a PLI or FIR, 206 format 1 or 4),
"resent" (RTP datagrams repeating an SSRC and sequence number seen in the
last 30 s), "resent_most" (the most times one of them came again),
"unrepaired" (RTP packets lost more than 2 s ago of which no copy, the
original or a resend, was delivered) and "unrepaired_losses" (for each of
them [time.monotonic() of its first loss, copies lost], oldest first),
"reordered" (datagrams held), "late_resent" (RTP packets held but
delivered, and then sent again: asked for although only late), and
"control_dropped" (the keys of the STUN and DTLS datagrams dropped, in
order, as "stun:<type>:<transaction>:<sighting>", "dtls:<content
type>:<epoch>:<sequence number>:<sighting>", "app:<epoch>:<order in the
flow>:<sighting>" or "app:<epoch>:len<length>:<order among those of that
length>:<sighting>").
trace() gives (time since start, direction, length, first byte, dropped)
of the first `trace` datagrams.

bench/lossy/lossy_bench.py measures sessions of both viewers through it.
"""
import collections
import hashlib
import heapq
import json
import os
import random
import selectors
import socket
import subprocess
import sys
import threading
import time

TO_HOST = "to_host"
TO_VIEWER = "to_viewer"
DIRECTIONS = (TO_HOST, TO_VIEWER)
CLASSES = ("stun", "dtls", "rtp", "rtcp", "other")
LOOPBACK = "127.0.0.1"
# How long an RTP sequence number counts as seen, for the resend count.
_RESEND_WINDOW = 30.0
# A lost RTP packet with no copy delivered this long after counts as never repaired.
_REPAIR_WINDOW = 2.0


def classify(data):
    """The class of a datagram by its first byte (and, for RTP/RTCP, its second)."""
    if not data:
        return "other"
    b = data[0]
    if b <= 3:
        return "stun"
    if 20 <= b <= 63:
        return "dtls"
    if 128 <= b <= 191:
        return "rtcp" if len(data) > 1 and 192 <= data[1] <= 223 else "rtp"
    return "other"


def _other(direction):
    return TO_VIEWER if direction == TO_HOST else TO_HOST


# ---- the relay process -----------------------------------------------------

class _Direction:
    def __init__(self, name, seed, app_keys="order"):
        self.name = name
        self.app_keys = app_keys
        self.seed = "%s/%s" % (seed, name)
        self.rng = random.Random(self.seed)
        self.reorder_rng = random.Random(self.seed + "/reorder")
        self.streams = {}              # ssrc -> (ordinal, first sequence number)
        self.keys_seen = collections.Counter()   # media or control key -> times seen
        self.stun_txns = {}            # STUN transaction id -> ordinal, in the order first seen
        self.app_records = collections.Counter()  # flow -> DTLS application-data datagrams seen
        self.loss = 0.0
        self.delay = 0.0
        self.only = None               # None: every class
        self.reorder = 0.0
        self.hold = 0.003
        self.drop_next = collections.Counter()
        self.queue = collections.deque()  # (due, socket, data, address), due times never fall
        self.held = []                 # heap of (due, number, socket, data, address): reordered datagrams
        self.last_due = 0.0
        self.rtp_seen = {}             # (ssrc, seq) -> time
        self.reset()

    def reset(self):
        self.seen = self.dropped = self.delivered = self.nacks = self.resent = 0
        self.keyframe_requests = self.reordered = self.late_resent = 0
        self.resends = collections.Counter()  # (ssrc, seq) -> times seen again
        self.rtp_lost = {}             # (ssrc, seq) -> [when first lost, copies lost]; None once one was delivered
        self.rtp_late = set()          # (ssrc, seq) of RTP packets delivered late, not lost
        self.control_dropped = []      # keys of the STUN and DTLS datagrams dropped, in order
        self.classes = {c: {"seen": 0, "dropped": 0} for c in CLASSES}

    def configure(self, loss=None, delay_ms=None, only=None, reorder=None, hold_ms=None):
        if reorder is not None:
            if not 0.0 <= float(reorder) <= 1.0:
                raise ValueError("reorder must be a share between 0 and 1")
            self.reorder = float(reorder)
        if hold_ms is not None:
            if float(hold_ms) < 0:
                raise ValueError("hold_ms must not be negative")
            self.hold = float(hold_ms) / 1000.0
        if loss is not None:
            if not 0.0 <= float(loss) <= 1.0:
                raise ValueError("loss must be a share between 0 and 1")
            self.loss = float(loss)
        if delay_ms is not None:
            if float(delay_ms) < 0:
                raise ValueError("delay_ms must not be negative")
            self.delay = float(delay_ms) / 1000.0
        if only is not None:
            if only == "all":
                self.only = None
            else:
                unknown = set(only) - set(CLASSES)
                if unknown:
                    raise ValueError("unknown classes %s" % sorted(unknown))
                self.only = set(only)

    def decide(self, data, cls, now, flow):
        """Counts the datagram; "drop", "hold" (deliver it late, after those
        behind it) or "pass"."""
        self.seen += 1
        self.classes[cls]["seen"] += 1
        rtp = (data[8:12], data[2:4]) if cls == "rtp" and len(data) >= 12 else None  # (ssrc, seq)
        if cls == "rtcp" and data[1] == 205 and data[0] & 0x1F == 1:
            self.nacks += 1
        elif cls == "rtcp" and data[1] == 206 and data[0] & 0x1F in (1, 4):  # PLI, FIR
            self.keyframe_requests += 1
        elif rtp is not None:
            before = self.rtp_seen.get(rtp)
            if before is not None and now - before < _RESEND_WINDOW:
                self.resent += 1
                self.resends[rtp] += 1
                if rtp in self.rtp_late:
                    self.rtp_late.discard(rtp)
                    self.late_resent += 1
            self.rtp_seen[rtp] = now
            if len(self.rtp_seen) > 200000:
                self.rtp_seen = {k: t for k, t in self.rtp_seen.items() if now - t < _RESEND_WINDOW}
                self.rtp_lost = {k: v for k, v in self.rtp_lost.items() if v is not None or k in self.rtp_seen}
                self.rtp_late &= set(self.rtp_seen)
        chance = self.rng.random()     # drawn for every datagram, so the "other" class's decisions stay put
        reorder_chance = self.reorder_rng.random()
        key = self.media_key(rtp, cls, data) or self.control_key(cls, data, flow)
        if key is not None:
            chance = self.keyed_chance(key)
            if rtp is not None:
                reorder_chance = self.keyed_chance(("reorder",) + key)
        if self.drop_next[cls] > 0:
            self.drop_next[cls] -= 1
            dropped = True
        else:
            dropped = chance < self.loss and (self.only is None or cls in self.only)
        if dropped:
            self.dropped += 1
            self.classes[cls]["dropped"] += 1
            if cls in ("stun", "dtls") and len(self.control_dropped) < 10000:
                self.control_dropped.append(":".join(str(k) for k in key) if key else cls)
        held = not dropped and reorder_chance < self.reorder
        if held:
            self.reordered += 1
        if rtp is not None:
            if dropped:
                lost = self.rtp_lost.get(rtp)
                if lost is not None:
                    lost[1] += 1
                elif rtp not in self.rtp_lost:
                    self.rtp_lost[rtp] = [now, 1]
            else:
                self.rtp_lost[rtp] = None
                if held and rtp not in self.resends:
                    self.rtp_late.add(rtp)
        return "drop" if dropped else "hold" if held else "pass"

    def media_key(self, rtp, cls, data):
        """What an RTP or RTCP datagram is, independent of timing; None for others."""
        if rtp is not None:
            ssrc, seq = rtp[0], int.from_bytes(rtp[1], "big")
            ordinal, first = self.streams.setdefault(ssrc, (len(self.streams), seq))
            what = ("rtp", ordinal, (seq - first) % 65536)
        elif cls == "rtcp":
            what = ("rtcp", data[1], data[0] & 0x1F)
        else:
            return None
        return self.occurrence(what)

    def control_key(self, cls, data, flow):
        """What a STUN or DTLS datagram is, by what the relay can read of it,
        whatever other traffic came between: a STUN message by its type, its
        transaction's order of first sight and how often that came before; a
        DTLS record (the first in the datagram) by content type, epoch and
        sequence number, but application data (SCTP, encrypted) by its order
        among the application-data datagrams of its flow. The last field
        counts the key's sightings, so a second session's first record is
        not the first's. None for other classes."""
        if cls == "stun" and len(data) >= 20:
            ordinal = self.stun_txns.setdefault(data[8:20], len(self.stun_txns))
            what = ("stun", data[0:2].hex(), ordinal)
        elif cls == "dtls" and len(data) >= 13 and 20 <= data[0] <= 25:
            epoch, seq = int.from_bytes(data[3:5], "big"), int.from_bytes(data[5:11], "big")
            if data[0] == 23 and self.app_keys == "length":
                size = "len%d" % len(data)
                what = ("app", epoch, size, self.app_records[flow, size])
                self.app_records[flow, size] += 1
            elif data[0] == 23:
                what = ("app", epoch, self.app_records[flow])
                self.app_records[flow] += 1
            else:
                what = ("dtls", data[0], epoch, seq)
        elif cls == "dtls":
            what = ("dtls", "other", self.app_records[flow, "other"])
            self.app_records[flow, "other"] += 1
        else:
            return None
        return self.occurrence(what)

    def occurrence(self, what):
        self.keys_seen[what] += 1
        return what + (self.keys_seen[what],)

    def keyed_chance(self, key):
        digest = hashlib.blake2b(repr((self.seed, key)).encode(), digest_size=8).digest()
        return int.from_bytes(digest, "big") / float(1 << 64)

    def counters(self):
        now = time.monotonic()
        unrepaired = sorted(v for v in self.rtp_lost.values() if v is not None and now - v[0] > _REPAIR_WINDOW)
        return {"seen": self.seen, "dropped": self.dropped, "delivered": self.delivered, "nacks": self.nacks,
                "keyframe_requests": self.keyframe_requests, "resent": self.resent,
                "resent_most": max(self.resends.values(), default=0), "unrepaired": len(unrepaired),
                "unrepaired_losses": unrepaired, "reordered": self.reordered, "late_resent": self.late_resent,
                "control_dropped": self.control_dropped, "classes": self.classes, "loss": self.loss,
                "delay_ms": self.delay * 1000.0, "reorder": self.reorder, "hold_ms": self.hold * 1000.0}


class _Proxy:
    def __init__(self, endpoint, direction):
        self.endpoint = endpoint       # the real endpoint it stands for
        self.direction = direction     # of datagrams arriving here
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.bind((LOOPBACK, 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]


class _Server:
    def __init__(self, seed, trace_limit, app_keys):
        self.start = time.monotonic()
        self.dirs = {d: _Direction(d, seed, app_keys) for d in DIRECTIONS}
        self.proxies = {}              # real endpoint -> _Proxy
        self.trace_limit = trace_limit
        self.trace = []
        self.steps = []                # (due, set arguments), sorted
        self.send_failures = 0
        self.held_count = 0
        self.sel = selectors.DefaultSelector()
        self.sel.register(sys.stdin.fileno(), selectors.EVENT_READ, None)
        self.stdin_buf = b""
        self.running = True

    def proxy(self, endpoint, direction):
        p = self.proxies.get(endpoint)
        if p is None:
            p = self.proxies[endpoint] = _Proxy(endpoint, direction)
            self.sel.register(p.sock, selectors.EVENT_READ, p)
        return p

    def on_readable(self, proxy):
        now = time.monotonic()
        d = self.dirs[proxy.direction]
        while True:
            try:
                data, src = proxy.sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:             # an ICMP error of an earlier send
                continue
            if src[0] != LOOPBACK:
                continue
            out = self.proxy(src, _other(proxy.direction))
            cls = classify(data)
            fate = d.decide(data, cls, now, (src, proxy.endpoint))
            if len(self.trace) < self.trace_limit:
                self.trace.append((now - self.start, d.name, len(data), data[0] if data else -1, fate == "drop"))
            if fate == "hold":
                self.held_count += 1
                heapq.heappush(d.held, (now + d.delay + d.hold, self.held_count, out.sock, data, proxy.endpoint))
            elif fate == "pass":
                due = max(now + d.delay, d.last_due)
                d.last_due = due
                d.queue.append((due, out.sock, data, proxy.endpoint))

    def flush(self, now):
        for d in self.dirs.values():
            q = d.queue
            while (q and q[0][0] <= now) or (d.held and d.held[0][0] <= now):
                # The earlier due of the two goes first.
                if q and q[0][0] <= now and not (d.held and d.held[0][0] < q[0][0]):
                    _, sock, data, endpoint = q.popleft()
                else:
                    _, _, sock, data, endpoint = heapq.heappop(d.held)
                try:
                    sock.sendto(data, endpoint)
                    d.delivered += 1
                except OSError:
                    self.send_failures += 1

    def run_steps(self, now):
        while self.steps and self.steps[0][0] <= now:
            _, args = self.steps.pop(0)
            self.configure(args)

    def configure(self, args):
        args = dict(args)
        direction = args.pop("direction", None)
        for name in DIRECTIONS if direction is None else (direction,):
            self.dirs[name].configure(**args)

    def command(self, cmd):
        op = cmd.pop("op", None)
        if op == "proxy":
            if cmd["ip"] != LOOPBACK or cmd["direction"] not in DIRECTIONS:
                raise ValueError("proxies stand for UDP endpoints on 127.0.0.1 only")
            return {"port": self.proxy((cmd["ip"], int(cmd["port"])), cmd["direction"]).port}
        if op == "set":
            if cmd.get("direction") not in (None,) + DIRECTIONS:
                raise ValueError("unknown direction %r" % cmd.get("direction"))
            self.configure(cmd)
            return {}
        if op == "schedule":
            now = time.monotonic()
            for at, args in cmd["steps"]:
                if args.get("direction") not in (None,) + DIRECTIONS:
                    raise ValueError("unknown direction %r" % args.get("direction"))
                _Direction("check", 0).configure(**{k: v for k, v in args.items() if k != "direction"})
            self.steps = sorted(self.steps + [(now + float(at), args) for at, args in cmd["steps"]],
                                key=lambda s: s[0])
            return {}
        if op == "drop_next":
            if cmd["direction"] not in DIRECTIONS or cmd["class"] not in CLASSES:
                raise ValueError("unknown direction or class")
            self.dirs[cmd["direction"]].drop_next[cmd["class"]] += int(cmd.get("count", 1))
            return {}
        if op == "counters":
            out = {d.name: d.counters() for d in self.dirs.values()}
            out["send_failures"] = self.send_failures
            out["proxies"] = [[p.endpoint[0], p.endpoint[1], p.port, p.direction] for p in self.proxies.values()]
            return out
        if op == "trace":
            return {"trace": self.trace}
        if op == "reset":
            for d in self.dirs.values():
                d.reset()
            self.trace = []
            self.send_failures = 0
            return {}
        if op == "quit":
            self.running = False
            return {}
        raise ValueError("unknown command %r" % op)

    def on_stdin(self):
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            self.running = False
            return
        self.stdin_buf += chunk
        while b"\n" in self.stdin_buf:
            line, self.stdin_buf = self.stdin_buf.split(b"\n", 1)
            try:
                reply = self.command(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                reply = {"error": "%s: %s" % (type(e).__name__, e)}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()

    def serve(self):
        sys.stdout.write('{"ready": true}\n')
        sys.stdout.flush()
        while self.running:
            now = time.monotonic()
            dues = [d.queue[0][0] for d in self.dirs.values() if d.queue]
            dues += [d.held[0][0] for d in self.dirs.values() if d.held]
            if self.steps:
                dues.append(self.steps[0][0])
            timeout = max(0.0, min(dues) - now) if dues else 1.0
            for key, _ in self.sel.select(timeout):
                if key.data is None:
                    self.on_stdin()
                else:
                    self.on_readable(key.data)
            now = time.monotonic()
            self.run_steps(now)
            self.flush(now)


# ---- the test's side -------------------------------------------------------

class LossRelay:
    """Starts and controls the relay process. Methods may be called from any
    thread (the gateway's rewrite hook runs in the fake service's)."""

    def __init__(self, seed=1, trace=0, app_keys="order"):
        if app_keys not in ("order", "length"):
            raise ValueError("app_keys must be \"order\" or \"length\"")
        self.proc = subprocess.Popen([sys.executable, "-u", os.path.abspath(__file__), "--serve", str(seed),
                                      str(int(trace)), app_keys], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._lock = threading.Lock()
        ready = self.proc.stdout.readline()
        if not ready.startswith(b'{"ready"'):
            self.close()
            raise RuntimeError("the relay did not start: %r" % ready)

    def _ask(self, **cmd):
        with self._lock:
            if self.proc.poll() is not None:
                raise RuntimeError("the relay has ended")
            self.proc.stdin.write(json.dumps(cmd).encode() + b"\n")
            self.proc.stdin.flush()
            reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise ValueError(reply["error"])
        return reply

    def proxy(self, port, direction, ip=LOOPBACK):
        """The relay's port standing for the real endpoint (ip, port), whose
        arriving datagrams go `direction`."""
        return self._ask(op="proxy", ip=ip, port=port, direction=direction)["port"]

    def set(self, direction=None, loss=None, delay_ms=None, only=None, reorder=None, hold_ms=None):
        """Changes the rule of one direction (both when None); arguments left
        None keep their value. loss: a share 0..1; delay_ms: one-way delay;
        only: classes the share applies to, or "all"; reorder: a share 0..1
        of the datagrams not dropped held `hold_ms` (3 ms at first) more, so
        that those behind them overtake them."""
        args = {k: v for k, v in (("loss", loss), ("delay_ms", delay_ms), ("only", only), ("reorder", reorder),
                                  ("hold_ms", hold_ms)) if v is not None}
        self._ask(op="set", direction=direction, **args)

    def schedule(self, steps):
        """Applies each step's set() arguments (a dict, "direction" among
        them) that many seconds from now: [(seconds, {...}), ...]."""
        self._ask(op="schedule", steps=[[float(at), dict(args)] for at, args in steps])

    def drop_next(self, direction, cls, count=1):
        """Drops the next `count` datagrams of class `cls` going `direction`."""
        self._ask(op="drop_next", direction=direction, **{"class": cls, "count": count})

    def counters(self):
        return self._ask(op="counters")

    def trace(self):
        return [tuple(t) for t in self._ask(op="trace")["trace"]]

    def reset_counters(self):
        """Zeroes the counters and the trace (the drop generators go on)."""
        self._ask(op="reset")

    def proxy_ports(self):
        return {p[2] for p in self.counters()["proxies"]}

    # ---- the signalling hook ---------------------------------------------

    def rewrite_candidate(self, text, direction):
        """A candidate line ("candidate:..." or "a=candidate:...") with its
        address replaced by the proxy's; None for one that is not UDP on
        127.0.0.1."""
        parts = text.split(" ")
        if len(parts) < 8 or parts[2].lower() != "udp" or parts[4] != LOOPBACK or not parts[5].isdigit():
            return None
        parts[5] = str(self.proxy(int(parts[5]), direction))
        return " ".join(parts)

    def _rewrite_sdp(self, sdp, direction):
        out = []
        for line in sdp.splitlines(keepends=True):
            if line.startswith("a=candidate:"):
                body = line.rstrip("\r\n")
                new = self.rewrite_candidate(body, direction)
                if new is None:
                    continue
                line = new + line[len(body):]
            out.append(line)
        return "".join(out)

    def rewriter(self, host_id):
        """The gateway's relay_rewrite for a host of device id `host_id`:
        candidates of relayed offers, answers and "rtc_ice" messages point at
        the relay; a message whose only candidate is dropped is not relayed."""
        def rewrite(message, sender_id, target_id):
            direction = TO_HOST if sender_id == host_id else TO_VIEWER
            kind = message.get("type")
            if kind in ("rtc_offer", "rtc_answer"):
                sdp = message.get("sdp")
                if isinstance(sdp, dict) and isinstance(sdp.get("sdp"), str):
                    message = dict(message, sdp=dict(sdp, sdp=self._rewrite_sdp(sdp["sdp"], direction)))
            elif kind == "rtc_ice":
                c = message.get("candidate")
                if isinstance(c, dict) and isinstance(c.get("candidate"), str) and c["candidate"]:
                    new = self.rewrite_candidate(c["candidate"], direction)
                    if new is None:
                        return None
                    message = dict(message, candidate=dict(c, candidate=new))
            return message
        return rewrite

    def close(self):
        if self.proc.poll() is None:
            try:
                self._ask(op="quit")
            except (OSError, ValueError, RuntimeError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__" and len(sys.argv) == 5 and sys.argv[1] == "--serve":
    _Server(sys.argv[2], int(sys.argv[3]), sys.argv[4]).serve()
