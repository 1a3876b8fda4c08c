"""Runs one Python test of the sanitizer build and fails it when any process
it started wrote a sanitizer report.

Programs a test starts are often ended by a signal or have their exit code
ignored, so a report (a leak found at exit, say) would go unnoticed on their
stderr. Here every sanitized process writes its reports to files in a folder
of this run (log_path, passed on through ASAN_OPTIONS, UBSAN_OPTIONS and
LSAN_OPTIONS, which the tests hand to the programs they start), and the run
fails when that folder is not empty afterwards.
"""
import os
import shutil
import subprocess
import sys
import tempfile

OPTION_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def main():
    reports = tempfile.mkdtemp(prefix="mirovex-sanitizer-")
    try:
        env = dict(os.environ)
        for name in OPTION_VARIABLES:
            env[name] = ":".join(filter(None, [env.get(name), "log_path=" + os.path.join(reports, "report")]))
        code = subprocess.call([sys.executable, "-u", *sys.argv[1:]], env=env)
        found = sorted(os.listdir(reports))
        for name in found:
            with open(os.path.join(reports, name), encoding="utf-8", errors="replace") as f:
                sys.stdout.write(f"\n--- sanitizer report {name} ---\n{f.read()}")
        if found:
            print(f"FAILED: {len(found)} sanitizer report(s) from processes this test started")
            return 1
        return code if code >= 0 else 128 - code  # a test ended by a signal
    finally:
        shutil.rmtree(reports, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
