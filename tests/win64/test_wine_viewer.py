"""The Windows viewer under Wine against our Linux host, end to end on
loopback: the viewer driver built for Windows (tests/tools) runs whole
sessions (phone approval, offer, PIN, pictures) against "--console" of the
Linux build through the fake service. Every session must show its first
picture within 3 s of the approval. MIROVEX_WINE_VIEWER_RUNS sets the number
of sessions (3 by default)."""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from wine_box import WineBox, tool  # noqa: E402
from viewer_rig import FAST, HOST_NAME, PIN, ViewerRig  # noqa: E402

RUNS = int(os.environ.get("MIROVEX_WINE_VIEWER_RUNS", "3"))
APPROVAL_TO_PICTURE_SECS = 3.0


class WindowsViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = ViewerRig()
        try:
            cls.box = WineBox("viewer")
            code, out, err = cls.box.run(tool("mirovex-state"), "seed", "--http", cls.rig.svc.url, "--ws",
                                         cls.rig.svc.ws_url, "accountId=" + cls.rig.account.id,
                                         "accessToken=" + cls.rig.account.token)
            assert code == 0, out + err
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()
        cls.rig.close()

    def session(self):
        args = ["--host", HOST_NAME, "--approve", "poll", "--pin", PIN, "--stream-secs", "1", "--min-frames", "1"]
        for name, ms in FAST.items():
            args += ["--timing", "%s=%d" % (name, ms)]
        code, out, err = self.box.run(tool("mirovex-viewer-driver"), *args, env={"MIROVEX_LOG": "warn"},
                                      timeout=180)
        reports = [l for l in out.splitlines() if l.startswith("{")]
        self.assertTrue(reports, out + err)
        return json.loads(reports[-1]), out + err

    def test_sessions_reach_the_picture_soon_after_the_approval(self):
        delays = []
        for n in range(RUNS):
            report, output = self.session()
            self.assertIn("firstPictureSecs", report, output)
            self.assertGreater(report["framesDecoded"], 0, output)
            delay = report["firstPictureSecs"] - report["approvedSecs"]
            delays.append(round(delay, 3))
            print("session %d: first picture %.3f s after the approval" % (n + 1, delay), flush=True)
            self.assertLess(delay, APPROVAL_TO_PICTURE_SECS, output)
        print("approval to first picture (s):", delays, flush=True)


if __name__ == "__main__":
    unittest.main()
