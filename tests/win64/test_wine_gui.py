"""The Windows executable started without arguments under Wine with a display
of its own: the main window appears, signed in to the fake service, and shows
the account's computers from the device list. The screenshot is kept as
build/win64/shots/main_window.png."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WIN64_DIR, WineBox, tool, wait_until  # noqa: E402
from fake_service import FakeService  # noqa: E402
from fake_service.rest import DEVICES  # noqa: E402

SHOT = os.path.join(WIN64_DIR, "shots", "main_window.png")


def colours(png):
    """The number of distinct colours in a picture (ImageMagick)."""
    p = subprocess.run(["identify", "-format", "%k", png], capture_output=True, timeout=60)
    return int(p.stdout.decode() or 0) if p.returncode == 0 else 0


class MainWindowUnderWine(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.box = WineBox("gui", display=True)
        self.addCleanup(self.box.close)

    def screenshot(self):
        os.makedirs(os.path.dirname(SHOT), exist_ok=True)
        p = subprocess.run(["import", "-display", self.box.env["DISPLAY"], "-window", "root", SHOT],
                           capture_output=True, timeout=60)
        return p.returncode == 0 and os.path.exists(SHOT)

    def test_main_window_shows_the_device_list(self):
        account = self.svc.state.add_account(display_name="김민수")
        for name, online in [("서재 PC", True), ("회사 노트북", False)]:
            self.svc.state.add_device(account_id=account.id, role="host", name=name, online=online,
                                      platform="windows")
        # A PIN set, so the window opens on the viewer tab with the list.
        code, out, err = self.box.run(EXE, "--set-pin", "123456")
        self.assertEqual(code, 0, out + err)
        code, out, err = self.box.run(tool("mirovex-state"), "seed", "--http", self.svc.url, "--ws", self.svc.ws_url,
                                      "accountId=" + account.id, "accessToken=" + account.token,
                                      "displayName=" + account.display_name, "deviceId=host-1")
        self.assertEqual(code, 0, out + err)

        gui = self.box.start(EXE)
        start = time.monotonic()
        self.assertTrue(wait_until(lambda: self.svc.state.requests_to(DEVICES) or gui.poll() is not None, 120),
                        "the GUI never asked for the device list")
        self.assertIsNone(gui.poll(), gui.stdout.read().decode("utf-8", "replace") if gui.poll() is not None else "")
        # The list's answer painted: the picture settles into many colours
        # (text on cards), not the empty screen's one.
        self.assertTrue(wait_until(lambda: self.screenshot() and colours(SHOT) > 50, 60, step=1.0),
                        "no window on the display; last picture: %s" % SHOT)
        time.sleep(2)
        self.assertTrue(self.screenshot())
        print("main window after %.1f s: %s" % (time.monotonic() - start, SHOT))


if __name__ == "__main__":
    unittest.main()
