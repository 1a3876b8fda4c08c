"""Where the viewer takes the host's key when its device-list entry lists
neither key nor fingerprint: only from a status answer of the service, never
from the gateway's "2fa_approved" push. Our viewer against our own console
host, the device list answered without the entry's key."""
import base64
import hashlib
import os
import sys
import unittest

import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from viewer_rig import HOST_ID, HOST_NAME, PIN, ViewerRig, wait_until  # noqa: E402

SIGNATURE_FAILED = "호스트 Ed25519 공개키 서명 검증에 실패했습니다."
# The first poll at once, the next only after the test is over.
ONE_POLL = {"approval_poll": 600000}


class UnlistedKey(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig()
        self.addCleanup(self.rig.close)
        self.rig.svc.rest.script("/v1/remote/devices", {"ok": True, "hosts": [
            {"deviceId": HOST_ID, "deviceName": HOST_NAME, "platform": "windows", "publicKey": "",
             "keyFingerprint": "", "osVersion": "", "isOnline": True}]}, times=1)
        foreign = bytes(nacl.signing.SigningKey.generate().verify_key)
        self.foreign_host = {"publicKey": base64.b64encode(foreign).decode(),
                             "keyFingerprint": hashlib.sha256(foreign).hexdigest()}

    def first_poll_done(self):
        req = self.rig.approvals.wait_request()
        wait_until(lambda: req.polls >= 1, 15, "the first status poll")
        return req

    def test_push_with_a_foreign_key_sends_no_offer(self):
        run = self.rig.driver("--approve", "none", "--pin", PIN, "--stream-secs", "5", timings=ONE_POLL)
        req = self.first_poll_done()
        conn = self.rig.viewer_connection(after=self.rig.connections_before)
        # The push names a peer of the gateway's; the status still reads pending.
        self.rig.approvals.approve(req, via="push", host=self.foreign_host)
        report = run.report(60)
        self.assertEqual(report["end"], SIGNATURE_FAILED, report["output"])
        self.assertEqual(conn.messages("rtc_offer"), [])
        self.assertEqual(req.polls, 2, "one status request after the push")
        self.assertNotIn("PinEntry", run.phases(report))

    def test_push_then_a_status_answer_with_the_genuine_key_connects(self):
        run = self.rig.driver("--approve", "none", "--pin", PIN, "--stream-secs", "1", timings=ONE_POLL)
        req = self.first_poll_done()
        genuine = self.rig.approvals.grant_for(req)
        with self.rig.svc.state.lock:
            req.grant, req.status = genuine, "APPROVED"
        self.rig.gw.push(req.viewer_device_id,
                         dict(genuine, type="2fa_approved", requestId=req.id, host=self.foreign_host))
        report = run.report(120)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], report["output"])
        self.assertGreater(report["framesDecoded"], 0)
        self.assertEqual(req.polls, 2, "the push approved; one status request gave the key")

    def test_poll_approval_with_the_genuine_key_connects(self):
        run = self.rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "1")
        report = run.report(120)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], report["output"])
        self.assertGreater(report["framesDecoded"], 0)


if __name__ == "__main__":
    unittest.main()
