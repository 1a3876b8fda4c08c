"""Black-box tests of account linking against the fake service: registration
codes, browser sign-in with its polls, the two device registrations and the
failure texts the command line shows."""
import base64
import hashlib
import json
import os
import sys
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from mirovex_testlib import Sandbox, free_port  # noqa: E402
from fake_service import FakeService  # noqa: E402
from fake_service.rest import (PAIRING_CLAIM, POLL, REGISTER, WEB_SESSION, compact,  # noqa: E402
                               poll_challenge, registration_text)

PAIRED = "✅ Paired Windows PC Host to your account!"
EXPIRED = "브라우저 인증 대기 시간이 만료되었습니다."


def public_key(seed_b64):
    return nacl.signing.SigningKey(base64.b64decode(seed_b64)).verify_key.encode()


class AccountTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.svc = FakeService().start()
        self.box.seed(http=self.svc.url)

    def tearDown(self):
        self.svc.stop()
        self.box.close()

    def browser_urls(self):
        try:
            with open(self.box.path("standin", "browser-urls.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def check_registration(self, req, role, record, token):
        """The body is exactly what the program must send, and its signature
        verifies with the key of the record for that role."""
        seed = record["privateKeyRawBase64" if role == "host" else "viewerPrivateKeyRawBase64"]
        key = public_key(seed)
        body = json.loads(req.body)
        viewer = role == "viewer"
        expected = {
            "appVersion": "1.2.0" if viewer else "1.1.0",
            "deviceName": record["deviceName"] + (" (뷰어)" if viewer else ""),
            "ed25519PublicKey": base64.b64encode(key).decode(),
            "osVersion": "Windows x64 Viewer" if viewer else "Windows x64 (DXGI + Session 0)",
            "platform": "windows",
            "role": role,
            "signature": body["signature"],
            "timestamp": body["timestamp"],
        }
        self.assertEqual(req.body, compact(expected))
        self.assertLess(abs(body["timestamp"] - time.time()), 60)
        nacl.signing.VerifyKey(key).verify(
            registration_text(record["accountId"], role, key, body["timestamp"]).encode(),
            base64.b64decode(body["signature"]))
        self.assertEqual(req.headers.get("Authorization"), "Bearer " + token)
        self.assertEqual(req.headers.get("Content-Type"), "application/json")

    def pair(self, *extra):
        acc = self.svc.state.add_account(display_name="김민수")
        self.svc.rest.add_pairing_code("BM-STRASSE-12AB", acc)
        code, out, err = self.box.run("--pair", "\u3000 bm-straße-12ab \t", *extra)
        self.assertEqual((code, err), (0, ""), out)
        return acc, out

    def test_registration_code_links_host_only_with_a_signed_host_registration(self):
        acc, out = self.pair("--name", "  거실 PC  ")
        self.assertEqual(out.splitlines()[-1], PAIRED)
        claim, = self.svc.state.requests_to(PAIRING_CLAIM)
        self.assertEqual(claim.body, b'{"pairingCode":"BM-STRASSE-12AB"}')
        self.assertNotIn("Authorization", claim.headers)
        self.assertEqual(claim.headers.get("Content-Type"), "application/json")

        rec = self.box.dump()
        token = rec["accessToken"]
        self.assertEqual(self.svc.state.token_grant(token), (acc, True))
        self.assertEqual((rec["accountId"], rec["displayName"], rec["deviceName"], rec["authIsHostOnly"]),
                         (acc.id, "김민수", "거실 PC", True))
        self.assertIsNone(rec["viewerDeviceId"])
        # Host-only: the host role alone is registered.
        reg, = self.svc.state.requests_to(REGISTER)
        self.check_registration(reg, "host", rec, token)
        device = self.svc.state.devices[rec["deviceId"]]
        self.assertEqual((device.role, device.name, device.account_id), ("host", "거실 PC", acc.id))
        fingerprint = hashlib.sha256(public_key(rec["privateKeyRawBase64"])).hexdigest()
        self.assertIn("Registered Windows Host deviceId=%s (FP: %s...)" % (rec["deviceId"], fingerprint[:16]), out)

    def test_browser_sign_in_after_a_registration_code_registers_both_roles(self):
        acc, _ = self.pair()
        self.assertTrue(self.box.dump()["authIsHostOnly"])
        self.svc.rest.sign_in_account = acc
        self.svc.rest.complete_on_poll = 3
        code, out, err = self.box.run("--oauth", "google")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines()[-1], "✅ Linked Windows PC Host via google OAuth!")

        session, = self.svc.state.requests_to(WEB_SESSION)
        polls = self.svc.state.requests_to(POLL)
        self.assertEqual(len(polls), 3)
        verifier = json.loads(polls[0].body)["pollVerifier"]
        self.assertEqual(len(verifier), 43)
        self.assertEqual(session.body, compact({"pollChallenge": poll_challenge(verifier), "provider": "google"}))
        for p in polls:
            self.assertEqual(p.body, compact({"pollVerifier": verifier}))
            self.assertNotIn("Authorization", p.headers)
        self.assertNotIn(verifier, out)
        # 1.5 s before each poll, the first one counted from the web session.
        times = [session.time] + [p.time for p in polls]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(1.45 <= g < 2.5 for g in gaps), gaps)

        urls = self.browser_urls()
        self.assertEqual(len(urls), 1)
        self.assertTrue(urls[0].startswith(self.svc.url + "/oauth/google?session="), urls)
        self.assertIn("Opening system browser for google OAuth: " + urls[0], out)

        rec = self.box.dump()
        self.assertFalse(rec["authIsHostOnly"])
        self.assertEqual(rec["accessToken"], acc.token)
        host, viewer = self.svc.state.requests_to(REGISTER)[1:]
        self.check_registration(host, "host", rec, acc.token)
        self.check_registration(viewer, "viewer", rec, acc.token)
        self.assertEqual(self.svc.state.devices[rec["viewerDeviceId"]].role, "viewer")
        self.assertEqual(self.svc.state.devices[rec["deviceId"]].role, "host")

    def test_failed_viewer_registration_leaves_the_sign_in_successful(self):
        self.svc.rest.complete_on_poll = 1
        self.svc.rest.script(REGISTER, {"ok": False, "error": "뷰어 서버 점검 중"}, status=503,
                             when=lambda body: body["role"] == "viewer")
        code, out, err = self.box.run("--oauth", "kakao")
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn(" WARN mirovex_host_win::signaling: Windows Viewer role registration warning: 뷰어 서버 점검 중",
                      out)
        rec = self.box.dump()
        self.assertIsNotNone(rec["deviceId"])
        self.assertIsNone(rec["viewerDeviceId"])

    def test_registration_code_answers(self):
        acc = self.svc.state.add_account()
        cases = [
            # (status, JSON body or raw bytes, expected error text, or None for success)
            (404, None, "Error: 유효하지 않거나 만료된 등록 코드입니다.\n"),  # the fake's own refusal
            (200, {"ok": False, "error": "만료된 코드"}, "Error: 만료된 코드\n"),
            (500, {"ok": False, "error": "만료된 코드"}, "Error: 만료된 코드\n"),
            (200, {}, "Error: 계정 인증 실패\n"),
            (200, {"ok": "true", "accessToken": acc.token, "account": {"accountId": acc.id}}, "Error: 계정 인증 실패\n"),
            (200, {"ok": True}, "Error: Missing accessToken\n"),
            (200, {"ok": True, "accessToken": 5, "account": {"accountId": acc.id}}, "Error: Missing accessToken\n"),
            (200, {"ok": True, "accessToken": acc.token}, "Error: Missing account object\n"),
            (200, {"ok": True, "accessToken": acc.token, "account": None}, "Error: Missing accountId\n"),
            (200, {"ok": True, "accessToken": acc.token, "account": {"accountId": 7}}, "Error: Missing accountId\n"),
            (502, b"<html>Bad Gateway</html>", "Error: error decoding response body\n\nCaused by:\n    "),
        ]
        for status, body, expected in cases:
            if body is not None:
                self.svc.rest.script(PAIRING_CLAIM, status=status, times=1,
                                     **({"raw": body} if isinstance(body, bytes) else {"body": body}))
            code, out, err = self.box.run("--pair", "BM-0000-0000-0000")
            self.assertEqual((code, out), (1, ""), body)
            self.assertTrue(err.startswith(expected), (body, err))
            rec = self.box.dump()
            self.assertEqual((rec["accessToken"], rec["deviceId"]), (None, None), body)
        self.assertEqual(self.svc.state.requests_to(REGISTER), [])

        # A missing display name is stored as the default one.
        self.svc.rest.script(PAIRING_CLAIM, {"ok": True, "accessToken": acc.token, "account": {"accountId": acc.id}},
                             times=1)
        code, out, err = self.box.run("--pair", "BM-0000-0000-0000")
        self.assertEqual((code, err, out.splitlines()[-1]), (0, "", PAIRED))
        self.assertEqual(self.box.dump()["displayName"], "Brenlow User")

        # A refused host registration fails the command; the account stays linked.
        self.box.seed("accessToken=null", "deviceId=null")
        self.svc.rest.script(REGISTER, {"ok": False, "error": "기기 등록 한도 초과"}, times=1)
        self.svc.rest.add_pairing_code("BM-1111-1111-1111", acc)
        code, out, err = self.box.run("--pair", "BM-1111-1111-1111")
        self.assertEqual((code, out, err), (1, "", "Error: 기기 등록 한도 초과\n"))
        rec = self.box.dump()
        self.assertEqual((rec["accountId"], rec["deviceId"], rec["authIsHostOnly"]), (acc.id, None, True))
        self.assertIsNotNone(rec["accessToken"])

    def test_unreachable_service(self):
        port = free_port()
        self.box.seed(http="http://127.0.0.1:%d" % port)
        code, out, err = self.box.run("--pair", "BM-0000-0000-0000")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Error: error sending request for url (http://127.0.0.1:%d/v1/remote/pairing/claim)"
                                       "\n\nCaused by:\n    " % port), err)

    def test_browser_sign_in_answers(self):
        cases = [
            # (path, status, JSON body or raw bytes, expected error text, polls sent)
            (WEB_SESSION, 200, {"ok": False, "error": "지원하지 않는 로그인 방식"}, "Error: 지원하지 않는 로그인 방식\n", 0),
            (WEB_SESSION, 500, {"launchUrl": None}, "Error: OAuth 보안 세션 발급에 실패했습니다.\n", 0),
            (POLL, 200, {"ok": True, "status": "EXPIRED"}, "Error: %s\n" % EXPIRED, 1),
            (POLL, 200, {"ok": True, "status": ["PENDING"]}, "Error: %s\n" % EXPIRED, 1),
            (POLL, 500, b"Internal Server Error", "Error: error decoding response body\n\nCaused by:\n    ", 1),
            (POLL, 200, {"status": "COMPLETED", "ok": False, "error": "계정이 정지되었습니다"},
             "Error: 계정이 정지되었습니다\n", 1),
            (POLL, 200, {"status": "COMPLETED"}, "Error: 계정 인증 실패\n", 1),
        ]
        for path, status, body, expected, polls in cases:
            before = len(self.svc.state.requests_to(POLL))
            self.svc.rest.script(path, status=status, times=1,
                                 **({"raw": body} if isinstance(body, bytes) else {"body": body}))
            code, _, err = self.box.run("--oauth", "apple")
            self.assertEqual(code, 1, body)
            self.assertTrue(err.startswith(expected), (body, err))
            self.assertEqual(len(self.svc.state.requests_to(POLL)) - before, polls, body)
            self.assertIsNone(self.box.dump()["accessToken"])
        self.assertEqual(len(self.browser_urls()), 5)

    def test_browser_is_not_started_for_refused_urls_or_a_system_context(self):
        self.svc.rest.complete_on_poll = 1
        agent_box = Sandbox()
        self.addCleanup(agent_box.close)
        agent_box.seed(http=self.svc.url, service=True)
        url = self.svc.url + "/oauth/kakao?session=x"
        cases = [
            (self.box, "https://login.example/a b", [], {},
             "Blocked invalid browser URL: https://login.example/a b"),
            (self.box, "https://login.example/x\nFAKE INFO line", [], {},
             "Blocked invalid browser URL: https://login.example/x\\u{0A}FAKE INFO line"),
            (agent_box, url, [], {"USERNAME": "System"},
             "Refusing to spawn interactive browser from SYSTEM context. Open manually: " + url),
            (agent_box, url, ["--agent"], {},
             "Refusing to spawn interactive browser from SYSTEM context. Open manually: " + url),
        ]
        for box, launch_url, extra, env, warning in cases:
            self.svc.rest.launch_url = launch_url
            code, out, err = box.run("--oauth", "kakao", *extra, env=env)
            self.assertEqual((code, err), (0, ""), out)
            lines = out.splitlines()
            self.assertTrue(any(line.endswith(" WARN mirovex_host_win::signaling: " + warning) for line in lines), out)
            self.assertFalse(any(line.startswith("FAKE") for line in lines), out)
            self.assertIsNotNone(box.dump(service=box is agent_box)["deviceId"])
        self.assertEqual(self.browser_urls(), [])
        self.assertFalse(os.path.exists(agent_box.path("standin", "browser-urls.log")))

    def test_requests_time_out_after_twelve_seconds(self):
        scripted = self.svc.rest.script(PAIRING_CLAIM, delay=12.5)
        code, out, err = self.box.run("--pair", "BM-0000-0000-0000")
        ended = time.monotonic()
        # Measured from the request's arrival, not from the process start: the
        # 12 s run from just before it; the margin covers the exit on a loaded machine.
        self.assertEqual(len(scripted.arrivals), 1)
        elapsed = ended - scripted.arrivals[0]
        time.sleep(max(0.0, 12.7 - elapsed))  # lets the delayed answer finish before the fake stops
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(11.5 <= elapsed < 17, elapsed)
        self.assertTrue(err.startswith("Error: error sending request for url (%s%s)\n\nCaused by:\n    "
                                       % (self.svc.url, PAIRING_CLAIM)), err)
        self.assertIn("timed out", err)


if __name__ == "__main__":
    unittest.main()
