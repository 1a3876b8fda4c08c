"""The Windows executable's command line under Wine: the usage text, the PIN
sealed with Wine's real DPAPI, the status reports read back from it, and a
damaged vault that fails and is left alone."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WineBox, tool  # noqa: E402
from test_foundation import USAGE  # noqa: E402
from test_status import status_json, status_text  # noqa: E402

PIN_SEALED = "✅ 6-digit Zero-Knowledge PIN sealed inside Windows DPAPI machine vault.\n"
UNSEAL_ERROR = "Error: 암호화 금고 복호화 실패: "
# A DPAPI blob: version 1, then the provider's GUID df9d8cd0-1501-11d1-8c7a-00c04fc297eb.
DPAPI_HEADER = bytes.fromhex("01000000d08c9ddf0115d1118c7a00c04fc297eb")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = WineBox("cli")

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def dump(self):
        code, out, err = self.box.run(tool("mirovex-state"), "dump")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def test_1_usage_text(self):
        for args in (["--help"], ["-h"], ["unknown"]):
            self.assertEqual(self.box.run(EXE, *args), (0, USAGE, ""), args)
        self.assertFalse(os.path.exists(self.box.vault()))

    def test_2_pin_sealed_with_dpapi_and_status(self):
        code, out, err = self.box.run(EXE, "--set-pin", "123456", "--name", "WINE-PC")
        self.assertEqual((code, out, err), (0, PIN_SEALED + USAGE, ""))
        with open(self.box.vault(), "rb") as f:
            self.assertEqual(f.read(len(DPAPI_HEADER)), DPAPI_HEADER)
        rec = self.dump()
        self.assertEqual(rec["deviceName"], "WINE-PC")
        code, out, err = self.box.run(EXE, "--status")
        self.assertEqual((code, out, err), (0, status_text(rec, "(Unpaired)", "(Unregistered)", True), ""))
        self.assertIn("Local 6-PIN    : Configured ✓\n", out)
        code, out, err = self.box.run(EXE, "--status-json")
        self.assertEqual((code, out, err), (0, status_json(rec, True), ""))
        self.assertIn('"hasPin":true', out)

    def test_3_damaged_vault_fails_and_is_left_alone(self):
        self.box.run(EXE, "--stop-daemon")
        vault = self.box.vault()
        with open(vault, "rb") as f:
            original = f.read()
        flipped = bytearray(original)
        flipped[len(flipped) // 2] ^= 0x01
        try:
            for content in (bytes(flipped), b""):
                with open(vault, "wb") as f:
                    f.write(content)
                for args in (["--status"], ["--status-json"], ["--set-pin", "654321"]):
                    code, out, err = self.box.run(EXE, *args)
                    self.assertEqual((code, out), (1, ""), (args, len(content)))
                    self.assertTrue(err.startswith(UNSEAL_ERROR) and err.endswith(")\n"), err)
                    with open(vault, "rb") as f:
                        self.assertEqual(f.read(), content)
        finally:
            with open(vault, "wb") as f:
                f.write(original)


if __name__ == "__main__":
    unittest.main()
