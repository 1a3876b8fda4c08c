"""Black-box tests of the status reports and the credential sync commands."""
import base64
import hashlib
import json
import os
import sys
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import Sandbox  # noqa: E402
from fake_service import FakeService  # noqa: E402
from fake_service.rest import REGISTER, compact  # noqa: E402

PIN_ERROR = "Error: 비밀번호는 숫자 6자리로 입력해 주세요.\n"


def fingerprint(seed_b64):
    key = nacl.signing.SigningKey(base64.b64decode(seed_b64)).verify_key.encode()
    return hashlib.sha256(key).hexdigest()


def status_text(rec, linked, device_id, pin):
    return ("=== Brenlow Mirovex Windows Host Status ===\n"
            "Device Name    : %s\n"
            "Linked Account : %s\n"
            "Device ID      : %s\n"
            "Local 6-PIN    : %s\n"
            "Ed25519 FP     : %s\n" % (rec["deviceName"], linked, device_id, "Configured ✓" if pin else "Not Set ⚠️",
                                       fingerprint(rec["privateKeyRawBase64"])))


def status_json(rec, pin):
    return compact({
        "accessibilityGranted": True, "accountId": rec["accountId"] or "", "daemonRunning": False,
        "deviceId": rec["deviceId"] or "", "deviceName": rec["deviceName"], "displayName": rec["displayName"] or "",
        "fingerprint": fingerprint(rec["privateKeyRawBase64"]), "hasPin": pin, "isRemoteActive": False, "ok": True,
        "screenCaptureGranted": True, "statusText": "🟢 PIN 설정 완료" if pin else "⚪ 6자리 PIN 설정 필요",
    }).decode() + "\n"


class StatusReports(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_fresh_record(self):
        rec = self.box.seed()
        code, out, err = self.box.run("--status")
        self.assertEqual((code, out, err), (0, status_text(rec, "(Unpaired)", "(Unregistered)", False), ""))
        for line in out.splitlines()[1:]:
            self.assertEqual(line.index(":"), 15, line)
        code, out, err = self.box.run("--status", "--status-json")
        self.assertEqual((code, out, err), (0, status_json(rec, False), ""))
        self.assertIn('"statusText":"⚪ 6자리 PIN 설정 필요"}', out)

    def test_linked_records(self):
        self.box.run("--set-pin", "123456")
        base = self.box.seed("accessToken=tok", "accountId=acc-9", "displayName=김민수", "deviceId=dev-7",
                             "deviceName=서재 PC")
        cases = [
            # (fields changed, linked account shown, PIN configured)
            ((), "김민수", True),
            (("displayName=",), "", True),
            (("pinStoredKeyBase64=null",), "김민수", False),  # a salt alone is no PIN
            (("pinStoredKeyBase64=null", "pinVerifierBase64=" + base["pinStoredKeyBase64"]), "김민수", True),
        ]
        for fields, linked, pin in cases:
            self.box.seed("displayName=김민수", "pinStoredKeyBase64=" + base["pinStoredKeyBase64"],
                          "pinVerifierBase64=null")
            rec = self.box.seed(*fields)
            code, out, err = self.box.run("--status")
            self.assertEqual((code, out, err), (0, status_text(rec, linked, "dev-7", pin), ""), fields)
            code, out, err = self.box.run("--status-json")
            self.assertEqual((code, out, err), (0, status_json(rec, pin), ""), fields)

    def test_unreadable_host_key(self):
        self.box.seed("privateKeyRawBase64=AAAA")
        code, out, err = self.box.run("--status")
        self.assertEqual((code, out, err), (1, "", "Error: Ed25519 private key seed must be 32 bytes\n"))
        code, out, err = self.box.run("--status-json")
        self.assertEqual(code, 0)
        self.assertIn('"fingerprint":""', out)


class CredentialSync(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.svc = FakeService().start()
        self.box.seed(http=self.svc.url)
        self.acc = self.svc.state.add_account()

    def tearDown(self):
        self.svc.stop()
        self.box.close()

    def report(self, rec, pin):
        return compact({
            "accessibilityGranted": True, "accountId": rec["accountId"], "deviceId": rec["deviceId"],
            "deviceName": rec["deviceName"], "displayName": rec["displayName"],
            "fingerprint": fingerprint(rec["privateKeyRawBase64"]), "hasPin": pin, "ok": True,
            "screenCaptureGranted": True}).decode()

    def test_sync_from_arguments(self):
        code, out, _ = self.box.run("--sync-auth", self.acc.token, self.acc.id, "이름")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Brenlow Studio · Mirovex"), out)  # fewer than four values: usage
        self.assertEqual(self.svc.state.requests, [])

        code, out, err = self.box.run("--sync-auth", self.acc.token, self.acc.id, "이름", "  작업실 PC ")
        self.assertEqual((code, err), (0, ""), out)
        rec = self.box.dump()
        self.assertEqual((rec["accessToken"], rec["accountId"], rec["displayName"], rec["deviceName"]),
                         (self.acc.token, self.acc.id, "이름", "작업실 PC"))
        self.assertEqual(out.splitlines()[-1], self.report(rec, False))
        self.assertEqual([json.loads(r.body)["role"] for r in self.svc.state.requests_to(REGISTER)], ["host", "viewer"])
        self.assertIsNotNone(rec["viewerDeviceId"])

        # A fifth value is the PIN; an invalid one stores nothing at all.
        before = len(self.svc.state.requests)
        code, out, err = self.box.run("--sync-auth", "other", "acc-x", "x", "y", "12a456")
        self.assertEqual((code, out, err), (1, "", PIN_ERROR))
        self.assertEqual(self.box.dump(), rec)
        self.assertEqual(len(self.svc.state.requests), before)

        code, out, err = self.box.run("--sync-auth", self.acc.token, self.acc.id, "", "   ", " 654321 ")
        self.assertEqual((code, err), (0, ""), out)
        rec = self.box.dump()
        self.assertEqual((rec["displayName"], rec["deviceName"]), ("", "작업실 PC"))
        self.assertEqual(out.splitlines()[-1], self.report(rec, True))

    def test_sync_from_stdin_refusals(self):
        rec = self.box.dump()
        cases = [
            (b"[]", "Error: Missing accessToken\n"),
            (b'{"accessToken":1}', "Error: Missing accessToken\n"),
            (b'{"accessToken":"","accountId":"a"}', "Error: Missing accessToken\n"),
            (b'{"accessToken":"t"}', "Error: Missing accountId\n"),
            (b'{"accessToken":"t","accountId":null}', "Error: Missing accountId\n"),
            (b'{"accessToken":"t","accountId":"a","pin":"12345"}', PIN_ERROR),
            (b"", "Error: [json.exception.parse_error.101] parse error at line 1, column 1: "),
            (b'{"accessToken":"t","accountId":"a"} {}', "Error: [json.exception.parse_error.101] "),
            (b'{"accessToken":"t\xff"}', "Error: stream did not contain valid UTF-8\n"),
        ]
        for data, expected in cases:
            code, out, err = self.box.run("--sync-auth-stdin", input=data)
            self.assertEqual((code, out), (1, ""), data)
            self.assertTrue(err.startswith(expected), (data, err))
        self.assertEqual(self.box.dump(), rec)
        self.assertEqual(self.svc.state.requests, [])

    def test_sync_from_stdin(self):
        data = json.dumps({"accessToken": self.acc.token, "accountId": self.acc.id, "deviceName": " ",
                           "pin": " 112233 ", "other": 1}).encode()
        code, out, err = self.box.run("--sync-auth-stdin", input=b"\n  " + data + b" \r\n")
        self.assertEqual((code, err), (0, ""), out)
        rec = self.box.dump()
        self.assertEqual((rec["displayName"], rec["deviceName"]), ("Brenlow User", "TEST-PC"))
        self.assertEqual(out.splitlines()[-1], self.report(rec, True))

        # A refused viewer registration is dropped without a word.
        self.box.seed("viewerDeviceId=null")
        self.svc.rest.script(REGISTER, {"ok": False, "error": "뷰어 서버 점검 중"}, when=lambda b: b["role"] == "viewer")
        data = json.dumps({"accessToken": self.acc.token, "accountId": self.acc.id, "displayName": ""}).encode()
        code, out, err = self.box.run("--sync-auth-stdin", input=data)
        self.assertEqual((code, err), (0, ""), out)
        rec = self.box.dump()
        self.assertEqual((rec["displayName"], rec["viewerDeviceId"]), ("", None))
        self.assertNotIn("WARN", out)
        self.assertEqual(out.splitlines()[-1], self.report(rec, True))

        # A refused host registration fails the command; the credentials stay stored.
        data = json.dumps({"accessToken": "tok-unknown", "accountId": "acc-new", "displayName": "새 이름"}).encode()
        code, out, err = self.box.run("--sync-auth-stdin", input=data)
        self.assertEqual((code, out, err), (1, "", "Error: unauthorized\n"))
        rec = self.box.dump()
        self.assertEqual((rec["accessToken"], rec["accountId"], rec["displayName"]), ("tok-unknown", "acc-new", "새 이름"))


if __name__ == "__main__":
    unittest.main()
