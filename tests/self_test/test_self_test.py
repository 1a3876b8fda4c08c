"""Black-box tests of "--self-test": the summary line on a fresh and on an
existing record, a damaged record, and each check failing in turn (through a
build of the self-test with one input broken)."""
import base64
import hashlib
import hmac
import os
import re
import subprocess
import sys
import unittest

import nacl.signing

SOURCE_DIR = os.environ.get("MIROVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from mirovex_testlib import BUILD_DIR, Sandbox  # noqa: E402

FAULTS = os.environ.get("MIROVEX_SELF_TEST_FAULTS", os.path.join(BUILD_DIR, "tests", "self_test", "self_test_faults"))

SUMMARY = re.compile(
    r"✅ Mirovex Windows Unified Host\+Viewer Self-Test OK \| Ed25519\+SCRAMv2 FP: ([0-9a-f]{16})\.\.\. \| "
    r"OpenH264 NAL: (\d+)B \| Viewer RTP->Decode: (\d+) pkts -> (\d+)B BGRA \| SDP lines: (\d+)\n")


def proof_v1(pin, salt, nonce_text, iterations):
    """The version 1 proof, computed here independently of the program."""
    salted = hashlib.pbkdf2_hmac("sha256", pin, salt, iterations, 32)
    return base64.b64encode(hmac.new(salted, b"Mirovex-PIN-v1:" + nonce_text, hashlib.sha256).digest()).decode()


# The built-in inputs: PIN, salt 0x10..0x1f, nonce bytes 3, 10, 17, ... as Base64.
PROOF_V1 = proof_v1(b"482916", bytes(range(0x10, 0x20)),
                    base64.b64encode(bytes((i * 7 + 3) & 0xFF for i in range(24))), 1000)


def host_fingerprint(record):
    seed = base64.b64decode(record["privateKeyRawBase64"])
    public = nacl.signing.SigningKey(seed).verify_key.encode()
    return hashlib.sha256(public).hexdigest()


class SelfTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def check_summary(self, out):
        m = SUMMARY.fullmatch(out)
        self.assertIsNotNone(m, out)
        fp, nal, pkts, bgra, sdp = m.groups()
        self.assertGreater(int(nal), 15)
        self.assertGreaterEqual(int(pkts), 1)
        self.assertEqual(int(bgra), 320 * 180 * 4)
        self.assertGreater(int(sdp), 0)
        return fp

    def test_fresh_machine_creates_the_record_and_prints_its_key(self):
        self.assertFalse(os.path.exists(self.box.vault()))
        code, out, err = self.box.run("--self-test")
        self.assertEqual(code, 0, err)
        fp = self.check_summary(out)
        self.assertTrue(os.path.exists(self.box.vault()))
        self.assertEqual(fp, host_fingerprint(self.box.dump())[:16])
        # A second run uses the same record and key.
        code, out, err = self.box.run("--self-test")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.check_summary(out), fp)

    def test_help_wins_over_self_test(self):
        code, out, _ = self.box.run("--self-test", "--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Brenlow Studio"), out)

    def test_damaged_record_fails_before_any_check(self):
        self.box.run("--self-test")
        with open(self.box.vault(), "r+b") as f:
            data = bytearray(f.read())
            data[len(data) // 2] ^= 0xFF
            f.seek(0)
            f.write(data)
        code, out, err = self.box.run("--self-test")
        self.assertEqual((code, out, err), (1, "", "Error: 암호화 금고 복호화 실패: The data is invalid. (0x0000000D)\n"))

    def test_each_check_fails_with_its_text(self):
        self.assertEqual(len(PROOF_V1), 44)
        cases = [
            ("proof-vector", f"Cross-language PIN PBKDF2-HMAC vector mismatch: {PROOF_V1}"),
            ("key-code", "W3C ScanCode roundtrip table check failed"),
            ("encoder-init", "OpenH264 encoder init failed: WelsCreateSVCEncoder returned 1"),
            ("encoder-empty", "Encoded H.264 NAL output unexpectedly empty"),
            ("encoder-fails", "Self-test H.264 encode failed: EncodeFrame returned 1"),
            ("round-trip-empty", "H264Payloader produced 0 RTP payloads"),
            ("round-trip-fails", "Viewer selftest encode failed: EncodeFrame returned 1"),
            ("round-trip-size", "Decoded dimensions mismatch: got 160x90, expected 320x180"),
            ("round-trip-colour", "BGRA color reconstruction check failed"),
        ]
        for fault, text in cases:
            with self.subTest(fault=fault):
                p = subprocess.run([FAULTS, fault], capture_output=True, env=self.box.env, timeout=60,
                                   cwd=self.box.root)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout.decode(), "")
                self.assertEqual(p.stderr.decode(), f"Error: {text}\n")
        # The same build with nothing broken passes.
        p = subprocess.run([FAULTS, "none"], capture_output=True, env=self.box.env, timeout=60, cwd=self.box.root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.check_summary(p.stdout.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
