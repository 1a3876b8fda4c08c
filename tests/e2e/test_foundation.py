"""Black-box tests of the command line and the sealed record."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import Sandbox, LineReader  # noqa: E402

USAGE = (
    "Brenlow Studio · Mirovex (미로벡스) Windows Zero-Trust P2P Host v1.1.0\n"
    "Bundle Namespace: com.brenlowstudio.mirovex.host (0 Byte Server Media Relay)\n"
    "\n"
    "Usage:\n"
    "  MirovexHost-Win64.exe --pair <BM-XXXX-XXXX-XXXX> --pin <6digits> [--name <PC_Name>]\n"
    "  MirovexHost-Win64.exe --oauth <apple|kakao|google> --pin <6digits> [--name <PC_Name>]\n"
    "  MirovexHost-Win64.exe --set-pin <6digits> [--name <PC_Name>]\n"
    "  MirovexHost-Win64.exe --install-service     (Registers Session 0 SYSTEM auto-start service)\n"
    "  MirovexHost-Win64.exe --uninstall-service   (Removes Session 0 service)\n"
    "  MirovexHost-Win64.exe --console             (Runs DXGI + WebRTC P2P host in foreground)\n"
    "  MirovexHost-Win64.exe --status              (Shows DPAPI vault status & Ed25519 fingerprint)\n"
    "  MirovexHost-Win64.exe --self-test           (Runs crypto, W3C keymap, OpenH264 & WebRTC self-test)\n"
)
STOP = '{"daemonRunning":false,"ok":true}\n'
UNSEAL_ERROR = "Error: 암호화 금고 복호화 실패: The data is invalid. (0x0000000D)\n"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_usage_text_and_fall_through(self):
        for args in (["--help"], ["-h"], ["--name", "x"], ["unknown"], ["--pair"], ["--sync-auth", "a", "b", "c"]):
            code, out, err = self.box.run(*args)
            self.assertEqual((code, out, err), (0, USAGE, ""), args)

    def test_help_wins_before_the_record_is_loaded(self):
        code, out, _ = self.box.run("--stop-daemon", "--status", "--self-test", "--help")
        self.assertEqual((code, out), (0, USAGE))
        self.assertFalse(os.path.exists(self.box.vault()))

    def test_stop_daemon_prints_its_object_and_creates_the_vault(self):
        code, out, err = self.box.run("--status-json", "--stop-daemon", "--console")
        self.assertEqual((code, out, err), (0, STOP, ""))
        rec = self.box.dump()
        self.assertEqual(rec["deviceName"], "TEST-PC")
        self.assertEqual(rec["pinIterations"], 120000)
        self.assertEqual(len(rec["privateKeyRawBase64"]), 44)
        self.assertNotEqual(rec["privateKeyRawBase64"], rec["viewerPrivateKeyRawBase64"])
        self.assertTrue(rec["serverHttpBase"].startswith("https://") and len(rec["serverHttpBase"]) == 32)
        self.assertTrue(rec["serverWsUrl"].startswith("wss://") and rec["serverWsUrl"].endswith("/ws/remote"))
        self.assertEqual(len(rec["serverWsUrl"]), 40)
        # A second run reads the same record.
        self.box.run("--stop-daemon")
        self.assertEqual(self.box.dump(), rec)

    def test_damaged_vault_fails_every_command_and_is_left_alone(self):
        self.box.run("--stop-daemon")
        vault = self.box.vault()
        original = open(vault, "rb").read()
        flipped = bytearray(original)
        flipped[len(flipped) // 2] ^= 0x01
        for content in (b"", bytes(flipped)):
            with open(vault, "wb") as f:
                f.write(content)
            for args in (["--stop-daemon"], ["--status"], ["--console"], ["--name", "x"], ["--set-pin", "123456"]):
                code, out, err = self.box.run(*args)
                self.assertEqual((code, out, err), (1, "", UNSEAL_ERROR), (args, len(content)))
                self.assertEqual(open(vault, "rb").read(), content)

    def test_vault_of_another_user_fails(self):
        self.box.run("--stop-daemon")
        os.remove(os.path.join(self.box.env["USERPROFILE"], ".mirovex-standin", "user-seal.key"))
        code, _, err = self.box.run("--stop-daemon")
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: 암호화 금고 복호화 실패: Key not valid for use in specified state. (0x8009000B)\n")

    def test_service_context_selection(self):
        cases = [
            ({"USERNAME": "SyStEm"}, ["--stop-daemon"], True),
            ({}, ["--agent", "--stop-daemon"], True),
            ({}, ["--Agent", "--stop-daemon"], False),
            ({}, ["--agent2", "--stop-daemon"], False),
            ({"USERNAME": "systemx"}, ["--stop-daemon"], False),
        ]
        for env, args, service in cases:
            with Sandbox() as box:
                code, out, _ = box.run(*args, env=env)
                self.assertEqual((code, out), (0, STOP))
                self.assertEqual(os.path.exists(box.vault(service=True)), service, (env, args))
                self.assertEqual(os.path.exists(box.vault(service=False)), not service, (env, args))

    def test_state_folder_fallbacks(self):
        box = self.box
        box.run("--stop-daemon", env={"LOCALAPPDATA": "  "})
        self.assertTrue(os.path.exists(box.path("profile", "AppData", "Local", "BrenlowStudio", "Mirovex", "vault.dpapi")))
        box.run("--stop-daemon", env={"LOCALAPPDATA": None, "USERPROFILE": " "})
        self.assertTrue(os.path.exists(box.path("BrenlowStudio", "Mirovex", "vault.dpapi")))
        box.run("--stop-daemon", env={"ProgramData": "", "USERNAME": "system"})
        self.assertTrue(os.path.exists(box.path("BrenlowStudio", "MirovexHost", "vault.dpapi")))

    def test_device_name_defaults(self):
        for env, want in (({"COMPUTERNAME": None, "HOSTNAME": "host-b"}, "host-b"),
                          ({"COMPUTERNAME": None}, "My Windows PC"),
                          ({"COMPUTERNAME": ""}, "")):
            with Sandbox() as box:
                box.run("--stop-daemon", env=env)
                self.assertEqual(box.dump()["deviceName"], want)

    def test_metadata_failure_does_not_replace_the_vault(self):
        vault = self.box.vault()
        os.makedirs(os.path.dirname(vault))
        os.symlink(os.path.basename(vault), vault)  # a link to itself: looking at it fails
        code, out, err = self.box.run("--stop-daemon")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Error: "), err)
        self.assertTrue(os.path.islink(vault))

    def test_engine_start_line_and_log_filter(self):
        self.box.seed("deviceName=Office PC")
        for filt, shown in ((None, True), ("not a filter", True), ("warn", False),
                            ("info,mirovex_host_win=warn", False)):
            p = self.box.start("--console", env={"MIROVEX_LOG": filt})
            reader = LineReader(p)
            line = "Starting Mirovex Windows Host DXGI + WebRTC P2P engine (device: Office PC)"
            if shown:
                i = reader.wait_for(line, 10)
                self.assertRegex(reader.lines[i], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO mirovex_host_win: ")
            else:
                try:
                    reader.wait_for(line, 1.5)
                    self.fail("start line shown with filter %r" % filt)
                except TimeoutError:
                    pass
            p.kill()
            p.wait()


if __name__ == "__main__":
    unittest.main()
