"""Black-box tests of setting the PIN from the command line ("--set-pin", "--pin")."""
import base64
import hashlib
import os
import sys
import unittest

SOURCE_DIR = os.environ.get("MIROVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from mirovex_testlib import EXE, STATE_TOOL, Sandbox  # noqa: E402

CONFIRM = "✅ 6-digit Zero-Knowledge PIN sealed inside Windows DPAPI machine vault.\n"
FORMAT_ERROR = "Error: 비밀번호는 숫자 6자리로 입력해 주세요.\n"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pin_of(record, pin):
    """True when the record's stored key was made from `pin` (computed here
    independently: SHA-256 of PBKDF2-HMAC-SHA256 with the record's salt and count)."""
    salt = base64.b64decode(record["pinSaltBase64"], validate=True)
    salted = hashlib.pbkdf2_hmac("sha256", pin.encode(), salt, record["pinIterations"], 32)
    return base64.b64encode(hashlib.sha256(salted).digest()).decode() == record["pinStoredKeyBase64"]


class SetPin(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.assertNotIn("USERNAME", self.box.env)

    def tearDown(self):
        self.box.close()

    def usage(self):
        code, out, _ = self.box.run("--help")
        self.assertEqual(code, 0)
        return out

    def test_refused_pins_leave_the_vault_unchanged(self):
        code, _, _ = self.box.run("--set-pin", "111111")
        self.assertEqual(code, 0)
        vault = self.box.vault()
        before = read_bytes(vault)
        for pin in ("12345", "1234567", "12 456", "１２３４５６", "", "12345a"):
            for args in (["--set-pin", pin], ["--pin", pin, "--name", "Other"]):
                code, out, err = self.box.run(*args)
                self.assertEqual((code, out, err), (1, "", FORMAT_ERROR), args)
                self.assertEqual(read_bytes(vault), before, args)
        self.assertTrue(pin_of(self.box.dump(), "111111"))

    def test_refused_pin_on_a_new_record_stores_no_pin(self):
        code, out, err = self.box.run("--set-pin", "12345")
        self.assertEqual((code, out, err), (1, "", FORMAT_ERROR))
        rec = self.box.dump()
        self.assertIsNone(rec["pinSaltBase64"])
        self.assertIsNone(rec["pinStoredKeyBase64"])

    def test_trimmed_pin_is_stored_and_followed_by_the_usage_text(self):
        self.box.seed("failedPinAttempts=7", "pinLockoutUntilEpoch=99999999999",
                      "pinVerifierBase64=" + base64.b64encode(bytes(32)).decode())
        code, out, err = self.box.run("--set-pin", " 123456 ")
        self.assertEqual((code, out, err), (0, CONFIRM + self.usage(), ""))
        rec = self.box.dump()
        self.assertEqual(len(base64.b64decode(rec["pinSaltBase64"], validate=True)), 16)
        self.assertEqual(rec["pinIterations"], 120000)
        self.assertIsNone(rec["pinVerifierBase64"])
        self.assertEqual((rec["failedPinAttempts"], rec["pinLockoutUntilEpoch"]), (0, 0))
        self.assertTrue(pin_of(rec, "123456"))

    def test_which_value_is_used(self):
        cases = [
            (["--set-pin", "111111", "--pin", "222222"], "222222"),
            (["--pin", "333333", "--set-pin", "444444"], "333333"),
            (["--set-pin", "555555", "--pin"], "555555"),
            (["--set-pin", "\u3000666666\t"], "666666"),
        ]
        for args, pin in cases:
            with Sandbox() as box:
                code, out, err = box.run(*args)
                self.assertEqual((code, err), (0, ""), args)
                self.assertTrue(out.startswith(CONFIRM), args)
                self.assertTrue(pin_of(box.dump(), pin), args)

    def test_name_is_applied_together_with_the_pin(self):
        code, out, _ = self.box.run("--name", "Office PC", "--set-pin", "777777")
        self.assertEqual(code, 0)
        self.assertEqual(out, CONFIRM + self.usage())
        rec = self.box.dump()
        self.assertEqual(rec["deviceName"], "Office PC")
        self.assertTrue(pin_of(rec, "777777"))


if __name__ == "__main__":
    if not os.path.exists(EXE) or not os.path.exists(STATE_TOOL):
        print("skipped: %s or %s is not built" % (EXE, STATE_TOOL))
        sys.exit(77)
    unittest.main()
