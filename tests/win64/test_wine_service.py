"""The Windows executable's own service commands under Wine: "--self-test",
"--install-service" refused for a program file its user owns, "--service"
started by Wine's service manager with its agent in the console session,
stopped, and "--uninstall-service".

This Wine derives every owner from the Unix owner: a file is the Wine user's
(or ANONYMOUS LOGON's, for another Unix account), never the administrators',
and it keeps no owner set with SetNamedSecurityInfoW. So the install check
refuses every path here, Program Files included; the cases it accepts and the
folders above the program are shown on Windows' own descriptors by
tests/win32/service_test.cpp, and this test registers the service with the
probe to run the rest."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WineBox, tool, wait_until  # noqa: E402

SERVICE = "BrenlowMirovexHost"
UNINSTALLED = "✅ Uninstalled Windows Service (BrenlowMirovexHost).\n"
ADVICE = (", and the service would run the program as SYSTEM. A file that is moved keeps its owner, even inside "
          "Program Files: copy the program into a folder only administrators can change, such as Program Files, "
          "instead of moving it, and install the copy.\n")
SELF_TEST_OK = "✅ Mirovex Windows Unified Host+Viewer Self-Test OK | Ed25519+SCRAMv2 FP: "
IMAGE = os.path.basename(EXE)


class ServiceCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = WineBox("service")

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def probe(self, *args):
        return self.box.run(tool("mirovex-wine-probe"), *args, timeout=60)

    def state(self):
        code, out, _ = self.probe("service", SERVICE, "state")
        return out.strip() if code == 0 else None

    def agents_and_service(self):
        return int(self.probe("processes", IMAGE)[1] or -1)

    def copy_exe(self, *folder):
        """The executable copied into a folder of drive C; its Windows path."""
        target = os.path.join(self.box.prefix, "drive_c", *folder)
        os.makedirs(target, exist_ok=True)
        shutil.copy(EXE, target)
        return target, "C:\\" + "\\".join(folder) + "\\" + IMAGE

    def test_1_self_test(self):
        code, out, err = self.box.run(EXE, "--self-test", timeout=300)
        self.assertEqual((code, err), (0, ""), out)
        self.assertTrue(out.splitlines()[-1].startswith(SELF_TEST_OK), out)

    def test_2_install_refused_for_a_program_file_its_user_owns(self):
        for place in (("users", os.path.basename(self.box.profile), "Downloads"), ("Program Files", "Mirovex")):
            with self.subTest(place=place):
                _, exe = self.copy_exe(*place)
                folder = exe.rsplit("\\", 1)[0]
                code, owner, _ = self.probe("owner", exe)
                self.assertEqual(code, 0)
                code, out, err = self.box.run(exe, "--install-service")
                self.assertEqual((code, out), (1, ""), err)
                self.assertEqual(err, f'Error: Refusing to install the service from "{folder}": the program file '
                                      f'"{exe}" belongs to {owner.strip()}, who can change it{ADVICE}')
                self.assertIsNone(self.state())

    def test_3_run_stopped_and_uninstalled(self):
        _, exe = self.copy_exe("Program Files", "Mirovex")
        self.assertEqual(self.probe("service", SERVICE, "create", f'"{exe}" --service')[0], 0)
        self.assertTrue((self.state() or "").startswith("STOPPED "), self.state())  # not started yet

        # Started by the manager with "--service", it keeps an agent running
        # ("--agent", the same image), which opens the machine-wide record.
        self.assertEqual(self.probe("service", SERVICE, "start")[0], 0)
        self.assertTrue(wait_until(lambda: self.state() == "RUNNING 0", 60), self.state())
        self.assertTrue(wait_until(lambda: self.agents_and_service() == 2, 60), self.agents_and_service())
        # The record goes under the ProgramData of the service's environment:
        # C:\ProgramData on Windows; Wine 8's service manager gives its
        # services C:\users\Public there (and in ALLUSERSPROFILE).
        vaults = [os.path.join(self.box.prefix, "drive_c", *folder, "BrenlowStudio", "MirovexHost", "vault.dpapi")
                  for folder in (["ProgramData"], ["users", "Public"])]
        self.assertTrue(wait_until(lambda: any(map(os.path.exists, vaults)), 60), vaults)

        # A stop ends the agent and reports STOPPED with exit code 0.
        self.assertEqual(self.probe("service", SERVICE, "stop")[0], 0)
        self.assertTrue(wait_until(lambda: self.state() == "STOPPED 0", 60), self.state())
        self.assertTrue(wait_until(lambda: self.agents_and_service() == 0, 60), self.agents_and_service())

        self.assertEqual(self.box.run(exe, "--uninstall-service"), (0, UNINSTALLED, ""))
        self.assertIsNone(self.state())
        self.assertEqual(self.box.run(exe, "--uninstall-service"), (1, "", "Error: Service not found\n"))


if __name__ == "__main__":
    unittest.main()
