"""Our viewer against our host on loopback (run by hand, not by ctest): the
real console host with the stand-in's synthetic desktop, the fake service and
the viewer driver (tests/tools/viewer_driver.cpp). For 1280x720 and 1920x1080
it prints "pin_ok" to the first decoded picture over several sessions; for
1920x1080 and 3840x2160 the viewer's CPU while streaming, the whole process
and its decoder thread "mirovex-h264-dec" (in per cent of one core).

    MIROVEX_BUILD_DIR=build MIROVEX_SOURCE_DIR=. MIROVEX_EXE=build/mirovex \\
        python3 bench/viewer_session/viewer_stream_bench.py [runs] [cpu-secs]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from viewer_rig import PIN, ViewerRig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def decoder_thread_stat(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip().startswith("mirovex-h264-de"):
                return "/proc/%d/task/%s/stat" % (pid, tid)
    return None


def one_session(width, height, cpu_secs=0):
    """pin_ok to first picture in ms, and (process, decoder thread) CPU in % of a core."""
    with ViewerRig(screen=(width, height)) as rig:
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", str(cpu_secs + 1.5))
        run.wait_line("first picture decoded", 60)
        cpu = None
        if cpu_secs:
            time.sleep(1)  # past the first pictures
            pid = run.proc.pid
            thread = decoder_thread_stat(pid)
            t0, p0, d0 = time.monotonic(), cpu_seconds("/proc/%d/stat" % pid), cpu_seconds(thread)
            time.sleep(cpu_secs)
            t1, p1, d1 = time.monotonic(), cpu_seconds("/proc/%d/stat" % pid), cpu_seconds(thread)
            cpu = (100 * (p1 - p0) / (t1 - t0), 100 * (d1 - d0) / (t1 - t0))
        report = run.report()
        return report["pinOkToFirstPictureMs"], report["framesDecoded"], cpu


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    cpu_secs = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    for width, height in ((1280, 720), (1920, 1080)):
        firsts = [one_session(width, height)[0] for _ in range(runs)]
        print("%dx%d: pin_ok to first picture, median of %d: %.0f ms (%.0f .. %.0f)" % (
            width, height, runs, statistics.median(firsts), min(firsts), max(firsts)), flush=True)
    for width, height in ((1920, 1080), (3840, 2160)):
        _, frames, (process, decoder) = one_session(width, height, cpu_secs)
        print("%dx%d: viewer CPU while streaming %.1f %% of a core (decoder thread %.1f %%), %d pictures" % (
            width, height, process, decoder, frames), flush=True)


if __name__ == "__main__":
    main()
