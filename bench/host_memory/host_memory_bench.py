"""The idle host's memory after sessions (run by hand, not by ctest): the real
console host with the stand-in's synthetic desktop, the fake service and the
aiortc viewer of tests/e2e, on loopback. One viewer runs N sessions in a row
(offer, PIN, a short stream, hangup); after the sessions named in --report
the host stays idle for a moment and its resident size is printed.

    MIROVEX_BUILD_DIR=build MIROVEX_SOURCE_DIR=. MIROVEX_EXE=build/mirovex \\
        python3 bench/host_memory/host_memory_bench.py [--sessions 50] [--screen 1280x720] \\
        [--stream 2] [--first-stream 0] [--idle 3] [--report 1,10,20,50]
"""
import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from aiortc_viewer import HostRig  # noqa: E402


def memory_mb(pid):
    """Resident and peak resident size of a process, in MB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"] / 1024, values["VmHWM"] / 1024, values["Threads"]


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


async def one_session(viewer, stream_seconds):
    s = await viewer.offer()
    await s.answered(timeout=15)
    await s.pass_pin()
    deadline = time.monotonic() + 20
    while not s.frames and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    await asyncio.sleep(stream_seconds)
    frames = len(s.frames)
    await s.hangup()
    await s.ended(timeout=15)
    await s.close()
    viewer.sessions.pop(s.id, None)
    return frames


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sessions", type=int, default=50)
    p.add_argument("--screen", default="1280x720")
    p.add_argument("--stream", type=float, default=2.0, help="seconds of streaming per session")
    p.add_argument("--first-stream", type=float, default=0.0,
                   help="seconds of streaming of the first session, when longer")
    p.add_argument("--idle", type=float, default=3.0, help="idle seconds before each report")
    p.add_argument("--report", default="1,10,20,50")
    args = p.parse_args()
    width, height = (int(v) for v in args.screen.split("x"))
    report = {int(v) for v in args.report.split(",")} | {args.sessions}
    rig = HostRig(screen=(width, height), log="warn")
    pid = rig.proc.pid
    try:
        async def scenario():
            rss, _, threads = memory_mb(pid)
            print("%s, %.1f s per session: idle host before any session %.1f MB, %d threads, %d files" % (
                args.screen, args.stream, rss, threads, open_files(pid)), flush=True)
            viewer = await rig.viewer("Bench Phone")
            after_first = None
            for n in range(1, args.sessions + 1):
                stream = max(args.stream, args.first_stream) if n == 1 else args.stream
                frames = await one_session(viewer, stream)
                if n in report:
                    await asyncio.sleep(args.idle)
                    rss, peak, threads = memory_mb(pid)
                    after_first = after_first or rss
                    print("after %3d sessions: idle host %6.1f MB (%.2fx the size after the first), peak %.1f MB, "
                          "%d threads, %d files, %d frames in the last session" % (
                              n, rss, rss / after_first, peak, threads, open_files(pid), frames), flush=True)
        rig.run(scenario(), timeout=3600)
    finally:
        rig.close()


if __name__ == "__main__":
    main()
