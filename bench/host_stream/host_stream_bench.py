"""The host's stream as a viewer meets it (run by hand, not by ctest): the real
console host with the stand-in's synthetic desktop, the fake service and the
aiortc viewer of tests/e2e, on loopback. For each screen size it prints the
time from "pin_ok" to the first decoded picture, the delivered frame rate
over 10 s and the host's CPU time per second of streaming.

    MIROVEX_BUILD_DIR=build MIROVEX_SOURCE_DIR=. MIROVEX_EXE=build/mirovex \\
        python3 bench/host_stream/host_stream_bench.py [--runs 3] [--sizes 1280x720,1920x1080] [--stream 10]

With --stream 0 only the first picture is timed.
"""
import argparse
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from aiortc_viewer import HostRig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def one_run(width, height, stream_seconds):
    rig = HostRig(screen=(width, height), log="warn")
    try:
        async def scenario():
            viewer = await rig.viewer("Bench Phone")
            s = await viewer.offer()
            await s.answered()
            await s.pass_pin()
            while not s.frames:
                await asyncio.sleep(0.005)
            first = s.frames[0][0] - s.pin_ok_at
            if stream_seconds <= 0:
                return first, 0.0, 0.0
            await asyncio.sleep(1)  # past the first pictures
            cpu0, t0, n0 = cpu_seconds(rig.proc.pid), time.monotonic(), len(s.frames)
            await asyncio.sleep(stream_seconds)
            cpu1, t1, n1 = cpu_seconds(rig.proc.pid), time.monotonic(), len(s.frames)
            return first, (n1 - n0) / (t1 - t0), (cpu1 - cpu0) / (t1 - t0)
        return rig.run(scenario())
    finally:
        rig.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--sizes", default="1280x720,1920x1080")
    p.add_argument("--stream", type=float, default=10.0, help="seconds of streaming measured (0: none)")
    args = p.parse_args()
    for size in args.sizes.split(","):
        width, height = (int(v) for v in size.split("x"))
        results = [one_run(width, height, args.stream) for _ in range(args.runs)]
        firsts, rates, cpus = zip(*results)
        line = "%dx%d over %d runs: pin_ok to first picture %.3f s (%.3f .. %.3f)" % (
            width, height, args.runs, statistics.median(firsts), min(firsts), max(firsts))
        if args.stream > 0:
            line += ", %.1f frames/s (min %.1f), host CPU %.0f ms per second of streaming" % (
                statistics.median(rates), min(rates), 1000 * statistics.median(cpus))
        print(line, flush=True)


if __name__ == "__main__":
    main()
