"""The host's stream as a viewer meets it (run by hand, not by ctest): the real
console host with the stand-in's synthetic desktop, the fake service and the
aiortc viewer of tests/e2e, on loopback. For each screen size it prints the
delivered frame rate over 10 s, the time from "pin_ok" to the first decoded
picture and the host's CPU time per second of streaming.

    MIROVEX_BUILD_DIR=build MIROVEX_SOURCE_DIR=. MIROVEX_EXE=build/mirovex \\
        python3 bench/host_stream/host_stream_bench.py [runs]
"""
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


def one_run(width, height):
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
            await asyncio.sleep(1)  # past the first pictures
            cpu0, t0, n0 = cpu_seconds(rig.proc.pid), time.monotonic(), len(s.frames)
            await asyncio.sleep(10)
            cpu1, t1, n1 = cpu_seconds(rig.proc.pid), time.monotonic(), len(s.frames)
            return first, (n1 - n0) / (t1 - t0), (cpu1 - cpu0) / (t1 - t0)
        return rig.run(scenario())
    finally:
        rig.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for width, height in ((1280, 720), (1920, 1080)):
        results = [one_run(width, height) for _ in range(runs)]
        firsts, rates, cpus = zip(*results)
        print("%dx%d over %d runs: %.1f frames/s (min %.1f), pin_ok to first picture %.2f s (%.2f .. %.2f), "
              "host CPU %.0f ms per second of streaming" % (
                  width, height, runs, statistics.median(rates), min(rates), statistics.median(firsts),
                  min(firsts), max(firsts), 1000 * statistics.median(cpus)))


if __name__ == "__main__":
    main()
