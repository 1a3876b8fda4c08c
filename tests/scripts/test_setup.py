"""scripts/setup's package step with dpkg-query, apt-get and sudo replaced by
stubs: a machine with every package says nothing; one missing packages gets
a line as the installation starts and one as it ends, and apt-get installs
exactly the missing ones; a failed installation shows the end of its log and
where the whole log is, and keeps it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("MIROVEX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SETUP = os.path.join(SOURCE, "scripts", "setup")

STUBS = {
    # Installed unless named in $MISSING.
    "dpkg-query": """#!/bin/sh
for last; do :; done
for p in $MISSING; do [ "$p" = "$last" ] && exit 1; done
printf 'install ok installed'
""",
    # Records each call; fails the installation when $APT_FAIL is set.
    "apt-get": """#!/bin/sh
echo "$*" >>"$APT_CALLS"
case " $* " in
  *" install "*) [ -z "$APT_FAIL" ] || { echo "E: Unable to locate package $MISSING"; exit 100; }
                 echo "Setting up $MISSING ...";;
  *) echo "Reading package lists...";;
esac
""",
    "sudo": """#!/bin/sh
exec "$@"
""",
}


class PackageStep(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mirovex-setup-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        stubs = os.path.join(self.dir, "bin")
        os.mkdir(stubs)
        for name, text in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.dir, "apt-calls")
        self.log = os.path.join(self.dir, "cache", "mirovex", "setup-packages.log")
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                        APT_CALLS=self.calls, MISSING="", APT_FAIL="")

    def setup(self, **env):
        run = subprocess.run([SETUP, "--linux"], env=dict(self.env, **env), capture_output=True, text=True, timeout=30)
        return run.returncode, run.stdout, run.stderr.splitlines()

    def apt_calls(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_nothing_to_do_says_nothing(self):
        self.assertEqual(self.setup(), (0, "", []))
        self.assertEqual(self.apt_calls(), [])

    def test_missing_packages_installed_with_a_line_before_and_after(self):
        code, out, err = self.setup(MISSING="libsodium-dev nlohmann-json3-dev")
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(len(err), 2, err)
        self.assertEqual(err[0], "scripts/setup: installing 2 Debian packages with apt-get (usually 1 to 5 min; log: %s)"
                         % self.log)
        self.assertRegex(err[1], r"^scripts/setup: packages installed in \d+ s$")
        calls = self.apt_calls()
        self.assertEqual(len(calls), 2, calls)
        self.assertRegex(calls[0], r"\bupdate\b")
        self.assertTrue(calls[1].endswith(" install -y -q --no-install-recommends libsodium-dev nlohmann-json3-dev"),
                        calls[1])
        with open(self.log) as f:
            self.assertIn("Setting up libsodium-dev nlohmann-json3-dev", f.read())

    def test_failed_installation_shows_its_log_and_keeps_it(self):
        code, out, err = self.setup(MISSING="libsodium-dev", APT_FAIL="1")
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn("E: Unable to locate package libsodium-dev", err)
        self.assertEqual(err[-1], "scripts/setup: installing packages failed; the whole log: " + self.log)
        with open(self.log) as f:
            self.assertIn("E: Unable to locate package libsodium-dev", f.read())


if __name__ == "__main__":
    unittest.main()
