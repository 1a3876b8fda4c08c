"""A WineBox's teardown ends what the box started and removes its folders,
also when the Xvfb does not end on SIGTERM and when the box fails to boot."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wine_box  # noqa: E402

# An X server that outlives SIGTERM: the real Xvfb runs beside a shell that
# ignores the signal and stays until it is killed.
STUBBORN_XVFB = """#!/bin/sh
trap '' TERM
echo $$ >"$STANDIN_PID_FILE"
"%s" "$@" &
while :; do sleep 1; done
"""
FAILING_WINE = """#!/bin/sh
echo "wineboot: stand-in failure" >&2
exit 1
"""


def wine_processes(prefix):
    """The PIDs of the processes that run with the prefix as WINEPREFIX."""
    return processes_with("WINEPREFIX", prefix)


def processes_with(name, value):
    """The PIDs of the processes whose environment sets `name` to `value`."""
    mark = os.fsencode(name) + b"=" + os.fsencode(value) + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read() + b"\0":
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Teardown(unittest.TestCase):
    def setUp(self):
        wine_box.require_build()
        self.dir = tempfile.mkdtemp(prefix="mirovex-winebox-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.pid_file = os.path.join(self.dir, "xvfb.pid")
        os.environ["STANDIN_PID_FILE"] = self.pid_file
        self.addCleanup(os.environ.pop, "STANDIN_PID_FILE", None)
        self.patch("XVFB", self.standin("Xvfb", STUBBORN_XVFB % shutil.which(wine_box.XVFB)))
        self.addCleanup(self.kill_xvfb)

    def kill_xvfb(self):
        # Whatever the teardown under test left: the processes that carry this
        # test's pid file in their environment (a group id alone may have been
        # reused by then).
        for pid in processes_with("STANDIN_PID_FILE", self.pid_file):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def patch(self, name, value):
        self.addCleanup(setattr, wine_box, name, getattr(wine_box, name))
        setattr(wine_box, name, value)

    def standin(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def assert_xvfb_ended(self):
        with open(self.pid_file, encoding="utf-8") as f:
            pgid = int(f.read())
        self.assertFalse(wine_box.group_alive(pgid), "the Xvfb or a process it started still runs")

    def test_a_stubborn_xvfb_and_a_running_program_are_ended(self):
        box = wine_box.WineBox("teardown", display=True)
        try:
            server = wine_box.server_dir(box.prefix, box.env)
            self.assertTrue(server and os.path.isdir(server), server)
            box.start("notepad")
            self.assertTrue(wine_box.wait_until(lambda: len(wine_processes(box.prefix)) >= 2, 60))
        finally:
            box.close()
        self.assert_xvfb_ended()
        self.assertEqual(wine_processes(box.prefix), [])
        for d in (box.prefix, box.home, server):
            self.assertFalse(os.path.exists(d), d)

    def test_a_box_that_fails_to_boot_ends_its_xvfb(self):
        self.patch("WINE", self.standin("wine", FAILING_WINE))
        with self.assertRaisesRegex(RuntimeError, "stand-in failure"):
            wine_box.WineBox("teardown-boot", display=True)
        self.assert_xvfb_ended()
        prefix = os.path.join(wine_box.WIN64_DIR, "wineprefix-teardown-boot")
        self.assertEqual(wine_processes(prefix), [])
        for d in (prefix, prefix + "-home"):
            self.assertFalse(os.path.exists(d), d)


if __name__ == "__main__":
    unittest.main()
