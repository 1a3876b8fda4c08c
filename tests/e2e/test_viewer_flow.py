"""The viewer session's flow against the fake service, through the viewer
driver, with shortened limits: the gateway login, the phone approval (create,
status polls, the "2fa_approved" push, countdown, expiry, cancellation), the
signed offer, and the end texts of the gateway's messages. No host runs here:
the device list holds a host entry whose gateway connection is absent."""
import base64
import os
import sys
import time
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from viewer_rig import HOST_ID, HOST_NAME, ViewerRig, wait_until  # noqa: E402
from aiortc_viewer import canonical_fingerprints  # noqa: E402

LOGIN_TIMEOUT = "원격 중계 서버 인증 시간이 초과되었습니다."
CANCELLED = "연결을 취소했습니다."
OFFLINE = "대상 컴퓨터가 오프라인입니다."
LOGIN = {"login_read": 1000, "login_window": 3000}


def end_of(report):
    return report.get("end")


class FlowTest(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(host=False)
        self.addCleanup(self.rig.close)
        self.host_key = nacl.signing.SigningKey.generate()
        self.rig.add_host_device(HOST_ID, HOST_NAME, bytes(self.host_key.verify_key), online=False)


class Login(FlowTest):
    def test_login_cases(self):
        cases = [
            ("silent gateway", [], LOGIN_TIMEOUT, (0.9, 2.5)),
            ("numeric nonce", [{"type": "hello_challenge", "nonce": 5}], "Missing WS nonce", (0, 1.5)),
            ("error with text", [{"type": "error", "error": "접속 거부"}], "접속 거부", (0, 1.5)),
            ("error without text", [{"type": "error", "error": 3}], "시그널링 인증 실패", (0, 1.5)),
            ("only other frames", ["not json", b"\x00", {"type": 7}, {"type": "pong"}], LOGIN_TIMEOUT, (0.9, 2.5)),
        ]
        for what, greeting, end, (low, high) in cases:
            with self.subTest(what):
                self.rig.gw.greeting = greeting
                run = self.rig.driver("--approve", "none", timings=LOGIN)
                report = run.report(30)
                self.assertEqual(end_of(report), end, report["output"])
                ended = report["phases"][-1]["t"]
                self.assertGreaterEqual(ended, low)
                self.assertLess(ended, high)
                # The keepalive's ping is queued at once, before any login.
                conn = self.rig.gw.connections[-1]
                self.assertEqual(conn.messages()[0], {"type": "ping"})

    def test_login_with_and_without_challenge_reaches_the_approval(self):
        for what, greeting in (("challenge", None), ("auth_ok first", [{"type": "auth_ok"}])):
            with self.subTest(what):
                self.rig.gw.greeting = greeting
                report = self.rig.driver("--approve", "none", "--close-in", "PhoneApproval", timings=LOGIN).report(30)
                self.assertEqual(end_of(report), CANCELLED, report["output"])
                conn = self.rig.gw.connections[-1]
                auth = conn.messages("auth")
                if greeting is None:
                    self.assertEqual(len(auth), 1)
                    self.assertEqual(set(auth[0]), {"type", "accessToken", "deviceId", "timestamp", "signature"})
                    self.assertEqual(conn.device_id, auth[0]["deviceId"])  # the gateway verified it
                else:
                    self.assertEqual(auth, [])
                # Cancelling leaves no gateway task: the connection goes away.
                self.rig.gw.wait_closed(conn, 5)


class Approval(FlowTest):
    def test_create_answers(self):
        cases = [
            ({"ok": "true", "requestId": "r", "shortCode": "1"}, "스마트폰 승인 코드 생성 실패"),
            ({"ok": False, "error": "요청 한도 초과"}, "요청 한도 초과"),
            ({"ok": True, "shortCode": "123456"}, "Missing requestId"),
            ({"ok": True, "requestId": 5, "shortCode": "123456"}, "Missing requestId"),
            ({"ok": True, "requestId": "r"}, "Missing shortCode"),
        ]
        for body, end in cases:
            with self.subTest(body=body):
                self.rig.svc.rest.script("/v1/remote/2fa/create", body, times=1)
                report = self.rig.driver("--approve", "none").report(30)
                self.assertEqual(end_of(report), end, report["output"])
                self.assertNotIn("PhoneApproval", [p["state"]["phase"] for p in report["phases"]])
        self.rig.svc.rest.script("/v1/remote/2fa/create", raw=b"<html>", times=1)
        report = self.rig.driver("--approve", "none").report(30)
        self.assertTrue(end_of(report).startswith("error decoding response body"), report["output"])
        create = self.rig.svc.state.requests_to("/v1/remote/2fa/create")[-1]
        self.assertEqual(create.headers["Authorization"], "Bearer " + self.rig.account.token)

    def test_countdown_expiry_and_polls(self):
        run = self.rig.driver("--approve", "none", timings={"approval_limit_secs": 3})
        report = run.report(30)
        self.assertEqual(end_of(report), "스마트폰 승인 유효시간(3분)이 만료되었습니다. 다시 접속해 주세요.")
        shown = [p for p in report["phases"] if p["state"]["phase"] == "PhoneApproval"]
        # The tick at 3 s may show 0 before the next wait ends the flow.
        self.assertIn([p["state"]["secsLeft"] for p in shown], ([3, 2, 1], [3, 2, 1, 0]))
        start = shown[0]["t"]
        for i, p in enumerate(shown[:3]):
            self.assertAlmostEqual(p["t"] - start, i, delta=0.4)
        self.assertAlmostEqual(report["phases"][-1]["t"] - start, 3, delta=0.6)
        req = self.rig.approvals.latest()
        self.assertEqual(shown[0]["state"]["shortCode"], req.short_code)
        # Polls: the first at once, then every 1.5 s.
        self.assertIn(req.polls, (2, 3))
        status = self.rig.svc.state.requests_to("/v1/remote/2fa/status")
        self.assertEqual(status[0].query, "requestId=" + req.id)

    def test_rejection_and_grant_without_token(self):
        # "APPROVED" without a grant token keeps the wait going; "REJECTED" ends it.
        self.rig.svc.rest.script("/v1/remote/2fa/status", {"status": "APPROVED"}, times=2)
        run = self.rig.driver("--approve", "none")
        req = self.rig.approvals.wait_request()
        wait_until(lambda: req.polls >= 1, 10, "a status poll after the scripted ones")
        self.rig.approvals.reject(req)
        report = run.report(30)
        self.assertEqual(end_of(report), "승인 코드가 거부되었거나 횟수를 초과했습니다. 다시 시도해 주세요.")

    def test_push_approves_only_for_its_request_and_offer_is_signed(self):
        self.rig.gw.offline_reply = False
        run = self.rig.driver("--approve", "none", "--close-in", "Connecting")
        req = self.rig.approvals.wait_request()
        conn = self.rig.viewer_connection()
        grant = self.rig.approvals.grant_for(req, grantId=None, durationSec=120)
        self.rig.gw.send(conn, dict(grant, type="2fa_approved", requestId="other"))
        self.rig.gw.send(conn, dict(grant, type="2fa_approved", requestId=req.id, grantToken=None))
        time.sleep(1.0)
        self.assertEqual(conn.messages("rtc_offer"), [])
        self.rig.gw.send(conn, dict(grant, type="2fa_approved", requestId=req.id))
        offer = self.rig.gw.wait_frames(conn, 1, 10, "rtc_offer")[0]
        self.assertEqual(set(offer), {"type", "targetHostId", "grantToken", "sessionId", "dtlsSignature", "sdp"})
        self.assertEqual((offer["targetHostId"], offer["grantToken"], offer["sessionId"]),
                         (HOST_ID, grant["grantToken"], "sess"))
        self.assertEqual(offer["sdp"]["type"], "offer")
        fp = canonical_fingerprints(offer["sdp"]["sdp"])
        self.assertTrue(fp)
        text = "Mirovex-DTLS-Offer-v1|sess|sess|%s|%s|%s" % (HOST_ID, conn.device_id, fp)
        viewer = self.rig.svc.state.devices[conn.device_id]
        nacl.signing.VerifyKey(base64.b64decode(viewer.public_key)).verify(
            text.encode(), base64.b64decode(offer["dtlsSignature"]))
        # The status still reads pending: the push alone approved.
        self.assertEqual(req.status, "PENDING")
        # Window closed while connecting: the hang-up reaches the gateway before the socket goes.
        run.proc.wait(30)
        report = run.report()
        self.assertEqual(end_of(report), "원격 연결을 종료했습니다.", report["output"])
        self.rig.gw.wait_closed(conn, 5)
        self.assertEqual(conn.messages("rtc_hangup"), [{"type": "rtc_hangup", "targetDeviceId": HOST_ID,
                                                        "sessionId": "sess", "reason": "viewer_exit"}])
        phases = [p["state"] for p in report["phases"]]
        self.assertIn({"phase": "Connecting", "detail": "스마트폰 승인 완료 · 대상 컴퓨터를 깨우고 연결 중..."}, phases)


class EndTexts(FlowTest):
    """Gateway messages that end a session once the offer is out."""

    def session_ending_with(self, frames):
        self.rig.gw.offline_reply = False
        run = self.rig.driver("--approve", "push", "--stream-secs", "30")
        conn = self.rig.viewer_connection(after=self.rig.connections_before)
        offer = self.rig.gw.wait_frames(conn, 1, 15, "rtc_offer")[0]
        for f in frames(offer["sessionId"]):
            self.rig.gw.send(conn, f)
        report = run.report(30)
        return report, conn

    def test_gateway_end_texts(self):
        cases = [
            ("hang-up for another session, then one without reason",
             lambda sid: [{"type": "rtc_hangup", "sessionId": sid + "x"}, {"type": "rtc_hangup", "sessionId": sid}],
             "대상 컴퓨터에서 원격 연결을 종료했습니다."),
            ("host busy", lambda sid: [{"type": "rtc_hangup", "sessionId": sid, "reason": "host_busy"}],
             "대상 컴퓨터가 이미 다른 기기와 연결 중입니다."),
            ("error", lambda sid: [{"type": "2fa_approved"}, {"type": "error", "error": "세션 없음"}], "세션 없음"),
            ("error without text", lambda sid: [{"type": "error"}], "시그널링 오류가 발생했습니다."),
            ("host offline", lambda sid: [{"type": "host_offline"}], OFFLINE),
            ("host offline with text", lambda sid: [{"type": "host_offline", "error": "꺼져 있음"}], "꺼져 있음"),
            ("answer from another host, then one with an empty SDP",
             lambda sid: [{"type": "rtc_answer", "sessionId": sid, "fromHostId": "host-9", "sdp": {"sdp": ""}},
                          {"type": "rtc_answer", "sessionId": sid, "fromHostId": HOST_ID, "sdp": {"sdp": ""}}],
             "호스트 보안 인증서 지문이 일치하지 않아 차단했습니다."),
        ]
        for what, frames, end in cases:
            with self.subTest(what):
                report, conn = self.session_ending_with(frames)
                self.assertEqual(end_of(report), end, report["output"])
                # No "rtc_hangup" from the viewer unless the user closed it.
                self.assertEqual(conn.messages("rtc_hangup"), [])


if __name__ == "__main__":
    unittest.main()
