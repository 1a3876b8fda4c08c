"""The Windows executable started without arguments under Wine with a display
of its own: the main window appears, signed in to the fake service, and shows
the account's computers from the device list; its header shows the
executable's icon and the host tab's empty PIN box its cue banner (pixel
probes of the screenshots); 500 paints leave the process's GDI object count
where it was. The screenshots are kept as build/win64/shots/main_window.png
and host_tab.png."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WIN64_DIR, WineBox, tool, wait_until  # noqa: E402
from fake_service import FakeService  # noqa: E402
from fake_service.rest import DEVICES  # noqa: E402

SHOTS = os.path.join(WIN64_DIR, "shots")
SHOT = os.path.join(SHOTS, "main_window.png")
HOST_TAB_SHOT = os.path.join(SHOTS, "host_tab.png")
MAIN_CLASS = "MirovexStandaloneWindow"
WM_COMMAND = 0x0111
IDC_TAB_HOST = 221
# Client rectangles at 96 DPI: the header icon and the PIN box (its border inside).
ICON = (36, 26, 42, 42)
PIN_BOX = (132 + 3, 294 + 3, 222 - 6, 32 - 6)
# Wine's trace of GDI handles: "allocated|freed TYPE HANDLE COUNT/65536"; a
# free line shows the count before the handle goes.
GDI_TRACE = re.compile(r"gdi:(alloc|free)_gdi_handle (allocated|freed) \S+ \S+ (\d+)/\d+")


def colours(png):
    """The number of distinct colours in a picture (ImageMagick)."""
    p = subprocess.run(["identify", "-format", "%k", png], capture_output=True, timeout=60)
    return int(p.stdout.decode() or 0) if p.returncode == 0 else 0


def pixels(png, x, y, w, h):
    """(r, g, b) of each pixel of a rectangle of a picture (ImageMagick)."""
    p = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "txt:-"],
                       capture_output=True, timeout=60)
    out = []
    for line in p.stdout.decode().splitlines():
        m = re.search(r"#([0-9A-Fa-f]{6})", line)
        if m and not line.startswith("#"):
            v = int(m.group(1), 16)
            out.append((v >> 16, (v >> 8) & 0xFF, v & 0xFF))
    return out


class GdiCount:
    """Follows the GUI process's output: the live GDI object count and the
    number of objects made, from Wine's GDI trace; other lines are kept."""

    def __init__(self, proc):
        self.live = None
        self.made = 0
        self.other = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True).start()

    def _pump(self, stream):
        try:
            self._read(stream)
        except (OSError, ValueError):
            pass  # the pipe closed under the reader when the box ended the process

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace")
            m = GDI_TRACE.search(line)
            with self.lock:
                if not m:
                    if len(self.other) < 200:
                        self.other.append(line.rstrip())
                    continue
                count = int(m.group(3))
                if m.group(2) == "allocated":
                    self.live = count
                    self.made += 1
                else:
                    self.live = count - 1

    def read(self):
        with self.lock:
            return self.live, self.made


class MainWindowUnderWine(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.box = WineBox("gui", display=True)
        self.addCleanup(self.box.close)

    def screenshot(self, path=SHOT):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        p = subprocess.run(["import", "-display", self.box.env["DISPLAY"], "-window", "root", path],
                           capture_output=True, timeout=60)
        return p.returncode == 0 and os.path.exists(path)

    def probe(self, *args):
        code, out, err = self.box.run(tool("mirovex-wine-probe"), *args)
        self.assertEqual(code, 0, "probe %s: %s" % (args, out + err))
        return out

    def client_pixels(self, png, rect):
        x, y = (int(v) for v in self.probe("window", MAIN_CLASS).split()[:2])
        return pixels(png, x + rect[0], y + rect[1], rect[2], rect[3])

    def settled_count(self, gdi):
        """The live count once it has not changed for a second."""
        last = None
        for _ in range(30):
            time.sleep(1)
            now = gdi.read()[0]
            if now is not None and now == last:
                return now
            last = now
        self.fail("the GDI count did not settle (last %s)" % last)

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
        # The Korean name arrived whole through the tool's command line.
        code, out, err = self.box.run(tool("mirovex-state"), "dump")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(json.loads(out)["displayName"], "김민수")

        gui = self.box.start(EXE, env={"WINEDEBUG": "-all,trace+gdi"})
        gdi = GdiCount(gui)
        start = time.monotonic()
        self.assertTrue(wait_until(lambda: self.svc.state.requests_to(DEVICES) or gui.poll() is not None, 120),
                        "the GUI never asked for the device list")
        self.assertIsNone(gui.poll(), "\n".join(gdi.other))
        # The list's answer painted: the picture settles into many colours
        # (text on cards), not the empty screen's one.
        self.assertTrue(wait_until(lambda: self.screenshot() and colours(SHOT) > 50, 60, step=1.0),
                        "no window on the display; last picture: %s" % SHOT)
        time.sleep(2)
        self.assertTrue(self.screenshot())
        print("main window after %.1f s: %s" % (time.monotonic() - start, SHOT))

        # The header's icon is the executable's own: blue with a white screen.
        icon = self.client_pixels(SHOT, ICON)
        blue = sum(1 for r, g, b in icon if b > 180 and r < 90 and g < 160)
        white = sum(1 for r, g, b in icon if min(r, g, b) > 220)
        self.assertGreater(blue, 200, "blue pixels of the header icon in %s" % SHOT)
        self.assertGreater(white, 30, "white pixels of the header icon in %s" % SHOT)

        # 500 paints of the window and its buttons: the process's GDI object
        # count (Wine's trace; GetGuiResources answers 0 under Wine) ends
        # where it began, and the paints really made their objects.
        live_before = self.settled_count(gdi)
        made_before = gdi.read()[1]
        before, after = (int(v) for v in self.probe("paint", MAIN_CLASS, "500").split()[1:3])
        live_after = self.settled_count(gdi)
        made = gdi.read()[1] - made_before
        print("GDI objects: %d before 500 paints, %d after, %d made meanwhile; GetGuiResources %d -> %d"
              % (live_before, live_after, made, before, after))
        self.assertGreaterEqual(made, 500 * 4, "paints made too few objects: were they done?")
        self.assertEqual(live_after, live_before)
        self.assertEqual(after, before)

        # The host tab: the empty PIN box shows its cue banner, which needs
        # the manifest's Common Controls 6.
        self.probe("post", MAIN_CLASS, str(WM_COMMAND), str(IDC_TAB_HOST), "0")
        time.sleep(2)
        self.assertTrue(self.screenshot(HOST_TAB_SHOT))
        box = self.client_pixels(HOST_TAB_SHOT, PIN_BOX)
        cue = sum(1 for r, g, b in box if r > 60 and g > 60 and b > 60)
        self.assertGreater(cue, 30, "cue text pixels in the PIN box of %s" % HOST_TAB_SHOT)
        self.assertIsNone(gui.poll())


if __name__ == "__main__":
    unittest.main()
