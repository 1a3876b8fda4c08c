"""Sessions over a lossy, slow link (run by hand, not by ctest): the real
console host with the stand-in's synthetic desktop at 1280x720, the fake
service and either viewer (the aiortc viewer of tests/e2e, "aiortc"; our
viewer through tests/tools' viewer driver, "ours"), every datagram between
them through the seeded relay of tests/e2e/loss_relay.py, which drops the
given share each way and delays each way by half the given round trip,
from the offer on. Per viewer, loss and round trip it prints one table row:

  setup     offer sent to the host's PIN challenge, the first message on the
            opened control channel (ms)
  rtt max   the worst control round trip of the answered pings, one every
            2 s (ms)
  fps       decoded pictures per second from the first one to the end of
            the stream (the viewer closing)
  freeze    the longest gap between two decoded pictures, or from the last
            one to the end of the stream (ms)
  nacks     RTCP generic NACK packets toward the host (the first header of
            an SRTCP packet is in the clear)
  resent    RTP packets toward the viewer repeating a sequence number
  drop%     the shares the relay dropped toward the viewer / the host

    MIROVEX_BUILD_DIR=$PWD/build MIROVEX_SOURCE_DIR=$PWD MIROVEX_EXE=$PWD/build/mirovex \\
        /usr/bin/python3 bench/lossy/lossy_bench.py [--viewer aiortc,ours] [--loss 0,1,3,10,20] \\
        [--rtt 0,150,300] [--seconds 20] [--seed 1]

A session that does not reach its pictures is a row with the reason.
"""
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from aiortc_viewer import HostRig  # noqa: E402
from loss_relay import TO_HOST, TO_VIEWER, LossRelay  # noqa: E402
from test_lossy_video import Stream, to_the_end  # noqa: E402
from viewer_rig import PIN, ViewerRig  # noqa: E402

WIDTH, HEIGHT = 1280, 720
PING_EVERY = 2.0
SETUP_LIMIT = 60


def rate_and_freeze(row, fps, gaps):
    row["fps"] = fps
    row["freeze"] = max(b - a for a, b in gaps) * 1000 if gaps else None


def aiortc_session(relay, seconds):
    rig = HostRig(screen=(WIDTH, HEIGHT), log="warn", relay=relay)
    row = {}
    try:
        async def scenario():
            viewer = await rig.viewer("Bench Phone")
            s = await viewer.offer()
            await s.answered(SETUP_LIMIT)
            await s.challenge(SETUP_LIMIT)
            row["setup"] = (time.monotonic() - s.offered_at) * 1000
            s.send({"type": "pin_response", "proof": s.proof("123456"), "scheme": "scram_v2",
                    "desktopViewer": True})
            ok = await s.next(timeout=SETUP_LIMIT)
            assert ok.get("type") == "pin_ok", ok
            relay.reset_counters()
            end = time.monotonic() + seconds
            rtts, ts = [], 0
            while time.monotonic() < end:
                ts += 1
                sent = time.monotonic()
                try:
                    await s.ping(ts, timeout=max(0.1, end - sent))
                    rtts.append(time.monotonic() - sent)
                except TimeoutError:
                    pass            # unanswered by the end, as our viewer's driver would not see it
                await asyncio.sleep(max(0.0, sent + PING_EVERY - time.monotonic()))
            row["rtt max"] = max(rtts) * 1000 if rtts else None
            if not s.frames:
                raise AssertionError("no picture decoded")
            fps, _, gaps = to_the_end([f[0] for f in s.frames], end)
            rate_and_freeze(row, fps, gaps)
        rig.run(scenario(), timeout=SETUP_LIMIT * 2 + seconds + 30)
    finally:
        rig.close()
    return row


def ours_session(relay, seconds):
    row = {}
    with ViewerRig(screen=(WIDTH, HEIGHT), relay=relay) as rig:
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(seconds),
                         timings={"ping": int(PING_EVERY * 1000)})
        conn = rig.viewer_connection()
        pad = run.out.wait_for('"PinEntry"', SETUP_LIMIT)
        offers = [f for f in conn.frames if f.kind == "text" and json.loads(f.data).get("type") == "rtc_offer"]
        row["setup"] = (run.out.times[pad] - offers[0].time) * 1000
        run.wait_line('"Streaming"', SETUP_LIMIT)
        relay.reset_counters()
        report = run.report(SETUP_LIMIT + seconds + 60)
        if report.get("rttMaxMs") is not None:
            row["rtt max"] = report["rttMaxMs"]
        if not report.get("framesDecoded") or "lastPictureSecs" not in report:
            raise AssertionError("no picture decoded: %s" % report.get("end"))
        stream = Stream(run, report)
        if stream.end is None:
            raise AssertionError("the stream did not run to its end: %s" % report.get("end"))
        rate_and_freeze(row, stream.fps, stream.gaps)
    return row


SESSIONS = {"aiortc": aiortc_session, "ours": ours_session}
COLUMNS = ("viewer", "loss%", "rtt", "setup", "rtt max", "fps", "freeze", "nacks", "resent", "drop%", "note")


def measure(viewer, loss, rtt, seconds, seed):
    row = {"viewer": viewer, "loss%": loss, "rtt": rtt}
    with LossRelay(seed=seed) as relay:
        relay.set(loss=loss / 100.0, delay_ms=rtt / 2.0)
        try:
            row.update(SESSIONS[viewer](relay, seconds))
        except (AssertionError, TimeoutError) as e:  # the row says what went wrong; the table goes on
            row["note"] = ("%s: %s" % (type(e).__name__, e)).splitlines()[0][:60]
        c = relay.counters()
    row["nacks"] = c[TO_HOST]["nacks"]
    row["resent"] = c[TO_VIEWER]["resent"]
    row["drop%"] = "/".join("%.1f" % (100.0 * c[d]["dropped"] / c[d]["seen"]) if c[d]["seen"] else "-"
                            for d in (TO_VIEWER, TO_HOST))
    return row


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return "%.1f" % value if value < 100 else "%.0f" % value
    return str(value)


def print_table(rows):
    cells = [[cell(r.get(c)) for c in COLUMNS] for r in rows]
    widths = [max(len(c), *(len(r[i]) for r in cells)) for i, c in enumerate(COLUMNS)]
    print("  ".join(c.rjust(w) for c, w in zip(COLUMNS, widths)))
    for r in cells:
        print("  ".join(v.rjust(w) for v, w in zip(r, widths)))


def numbers(text):
    return [float(x) if "." in x else int(x) for x in text.split(",") if x]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--viewer", default="aiortc,ours", help="aiortc, ours or both, comma-separated")
    p.add_argument("--loss", default="0,1,3,10,20", help="drop shares each way, per cent, comma-separated")
    p.add_argument("--rtt", default="0,150,300", help="round trips, ms, comma-separated")
    p.add_argument("--seconds", type=float, default=20, help="streaming time per session")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    viewers = [v for v in a.viewer.split(",") if v]
    unknown = set(viewers) - set(SESSIONS)
    if unknown:
        p.error("unknown viewer %s (aiortc, ours)" % ", ".join(sorted(unknown)))
    started = time.monotonic()
    rows = []
    for viewer in viewers:
        for rtt in numbers(a.rtt):
            for loss in numbers(a.loss):
                rows.append(measure(viewer, loss, rtt, a.seconds, a.seed))
                print(" ".join("%s=%s" % (c, cell(rows[-1].get(c))) for c in COLUMNS), flush=True)
    print()
    print_table(rows)
    print("%d sessions of %g s in %.0f s" % (len(rows), a.seconds, time.monotonic() - started))


if __name__ == "__main__":
    main()
