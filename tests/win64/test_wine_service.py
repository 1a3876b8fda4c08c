"""The Windows executable's own service commands under Wine: "--self-test",
"--install-service" refused from a folder the user may change and accepted
from one only the system may change, "--service" started by Wine's service
manager with its agent in the console session, stopped, and
"--uninstall-service"."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WineBox, tool, wait_until  # noqa: E402

SERVICE = "BrenlowMirovexHost"
INSTALLED = ("✅ Installed Windows Session 0 SYSTEM Service (BrenlowMirovexHost).\n"
             "   Start immediately with: sc.exe start BrenlowMirovexHost\n")
UNINSTALLED = "✅ Uninstalled Windows Service (BrenlowMirovexHost).\n"
ADVICE = (", and the service would run the program as SYSTEM. Move the program into a folder only administrators "
          "can change, such as Program Files, and install it from there.\n")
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

    def test_2_install_refused_where_the_user_may_change_the_program(self):
        _, exe = self.copy_exe("users", os.path.basename(self.box.profile), "Downloads")
        folder = exe.rsplit("\\", 1)[0]
        code, out, err = self.box.run(exe, "--install-service")
        self.assertEqual((code, out), (1, ""), err)
        # Wine derives the list from the Unix owner: the user may change it.
        prefix = f'Error: Refusing to install the service from "{folder}": this folder can be changed by '
        self.assertTrue(err.startswith(prefix) and err.endswith(ADVICE), err)
        self.assertIsNone(self.state())

    @unittest.skipUnless(os.geteuid() == 0, "making another account's files needs root")
    def test_3_installed_run_stopped_and_uninstalled_from_a_protected_folder(self):
        # This Wine keeps no access list of a file's own: a folder and file of
        # another Unix account with no rights for the owner and read and run
        # for everyone come out as changeable by the system only.
        folder, exe = self.copy_exe("Program Files", "Mirovex")
        for path in (folder, os.path.join(folder, IMAGE)):
            os.chown(path, 65534, 65534)
            os.chmod(path, 0o005)
        self.assertEqual(self.box.run(exe, "--install-service"), (0, INSTALLED, ""))
        code, out, err = self.box.run(exe, "--install-service")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.endswith("(0x00000431)\n"), err)  # the service exists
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
