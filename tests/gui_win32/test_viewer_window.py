"""The viewer window end to end: the standalone GUI signed in to the fake
service, our own console host as a second device of the account. A click on
the host's card opens the viewer window; its session reaches the PIN pad,
digits clicked and typed on the pad submit the proof, the window paints the
host's desktop; a click and a key reach the host's input journal; closing the
window hangs up and leaves the main window working; quitting from the tray
with a viewer window open takes every window off the screen, then hangs its
session up before the process ends. With
the GUI as the host, its cut button ends a live session."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from fake_service.rest import DEVICES  # noqa: E402
from mirovex_testlib import LineReader  # noqa: E402
from test_gui import (WM_APP_TRAY_NOTIFY, WM_RBUTTONUP, Gui, StandinWindow, control, notice_is,  # noqa: E402
                      text_op, texts)
from test_viewer_session import BARS, HUNG_UP, TOLERANCE  # noqa: E402
from viewer_rig import HOST_NAME, PIN, ViewerRig, wait_until  # noqa: E402

WIDTH, HEIGHT = 1280, 720
WM_CLOSE = 0x0010
WM_KEYDOWN = 0x0100
WM_KEYUP = 0x0101
WM_LBUTTONDOWN = 0x0201
WM_LBUTTONUP = 0x0202
VIEWER_CLASS = "MirovexViewerWindow"
PIN_TITLE = "🔒 컴퓨터 6자리 전용 비밀번호 입력"
# Scan codes of the PIN's digits and of the A key.
DIGIT_SCAN = {"4": 0x05, "5": 0x06, "6": 0x07}
SCAN_A = 0x1E
VK_ESCAPE, SCAN_ESCAPE = 0x1B, 0x01


def centre(rect):
    return (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2


def point_lparam(x, y):
    return (y & 0xFFFF) << 16 | (x & 0xFFFF)


def key_lparam(scan, down):
    return 1 | scan << 16 | (0 if down else 3 << 30)


def picture_op(state):
    return next((op for op in (state or {}).get("paint") or [] if op["op"] == "picture"), None)


class ViewerWindowEndToEnd(unittest.TestCase):
    def setUp(self):
        self.rig = ViewerRig(screen=(WIDTH, HEIGHT))
        self.addCleanup(self.rig.close)
        self.rig.approvals.auto = "poll"

    def journal(self):
        try:
            with open(self.rig.host_journal) as f:
                return [tuple(r) for line in f if line.strip() for r in json.loads(line)["records"]]
        except FileNotFoundError:
            return []

    def start_signed_in_gui(self):
        """The standalone GUI of an account with a display name (so it lists
        hosts), and a reader of its output. The stand-in window system
        journals its windows' visibility and its waits to self.gui_journal."""
        rig = self.rig
        rig.viewer_box.seed("accountId=" + rig.account.id, "accessToken=" + rig.account.token,
                            "displayName=" + rig.account.display_name, http=rig.svc.url, ws=rig.svc.ws_url)
        self.gui_journal = rig.viewer_box.path("gui-journal.jsonl")
        gui = Gui(rig.viewer_box, env={"MIROVEX_STANDIN_CLIPBOARD": rig.viewer_clipboard,
                                       "MIROVEX_STANDIN_GUI_JOURNAL": self.gui_journal})
        return gui, LineReader(gui.proc)

    def gui_events(self):
        with open(self.gui_journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def open_from_card(self, gui):
        """Clicks the host card's connect button; the viewer window that opens."""
        main = gui.wait(lambda s: text_op(s, HOST_NAME) and text_op(s, "원격 접속"), 30, "the host's card")
        gui.post(WM_LBUTTONDOWN, 0, point_lparam(*centre(text_op(main, "원격 접속")["rect"])))
        return StandinWindow(self.rig.viewer_box, gui.proc, VIEWER_CLASS, timeout=20)

    def test_card_click_to_picture_input_and_close(self):
        rig = self.rig
        gui, out = self.start_signed_in_gui()

        # 1. The host's card in the device list opens the viewer window.
        gui.click(220)
        viewer = self.open_from_card(gui)
        self.assertEqual(viewer.state()["title"], "Mirovex 원격 제어 — HOST-PC (Windows)")

        # 2. Approval answered by the service, then the PIN pad: three digits
        # clicked, three typed; the sixth submits the proof.
        pad = viewer.wait(lambda s: PIN_TITLE in texts(s), 90, "the PIN pad")
        self.assertEqual(rig.approvals.latest().status, "APPROVED")
        for digit in PIN[:3]:
            viewer.post(WM_LBUTTONDOWN, 0, point_lparam(*centre(text_op(pad, digit)["rect"])))
        viewer.wait(lambda s: sum(op["op"] == "round" and op["fill"] == "#22D3EE" for op in s["paint"]) == 3,
                    10, "three filled slots")
        for digit in PIN[3:]:
            viewer.post(WM_KEYDOWN, ord(digit), key_lparam(DIGIT_SCAN[digit], True))
        state = viewer.wait(lambda s: (picture_op(s) or {}).get("width") == WIDTH, 60, "the streamed picture")
        picture = picture_op(state)
        self.assertEqual((picture["width"], picture["height"]), (WIDTH, HEIGHT))
        rig.host_log("PIN verified", 10)

        # The picture shows the host's desktop: its colour bars.
        y = HEIGHT * 3 // 8
        points = [[(2 * i + 1) * WIDTH // 16, y] for i in range(len(BARS))]
        pixels = viewer.request(op="pixels", points=points)["pixels"]
        for i, (colour, px) in enumerate(zip(BARS, pixels)):
            rgb = tuple(int(px[k:k + 2], 16) for k in (1, 3, 5))
            self.assertTrue(all(abs(a - b) <= TOLERANCE for a, b in zip(rgb, colour)), "bar %d: %s" % (i, px))

        # 3. A click at a quarter across and three quarters down the picture,
        # and the A key, reach the host.
        left, top, right, bottom = picture["rect"]
        x, y = left + (right - left) // 4, top + 3 * (bottom - top) // 4
        expected = ((x - left) / (right - left) * 65535, (y - top) / (bottom - top) * 65535)
        viewer.post(WM_LBUTTONDOWN, 0, point_lparam(x, y))
        viewer.post(WM_LBUTTONUP, 0, point_lparam(x, y))
        viewer.post(WM_KEYDOWN, ord("A"), key_lparam(SCAN_A, True))
        viewer.post(WM_KEYUP, ord("A"), key_lparam(SCAN_A, False))

        def seen(records):
            buttons = {r[3] & 0x6 for r in records if r[0] == "mouse"
                       and all(abs(a - b) <= 2 * 65535 / WIDTH for a, b in zip(r[4:6], expected))}
            keys = {r[3] for r in records if r[0] == "keyboard" and r[2] == SCAN_A}
            return buttons >= {0x2, 0x4} and keys >= {0x8, 0xA}
        wait_until(lambda: seen(self.journal()), 20, "the click and the key in the host's journal")

        # 4. Closing the window hangs up; the main window keeps working.
        viewer.post(WM_CLOSE)
        rig.host_log(HUNG_UP, 20)
        self.assertTrue(any(json.loads(t).get("type") == "rtc_hangup" for t in rig.host_conn.sent))
        wait_until(lambda: viewer.state() is None, 10, "the viewer window gone")
        self.assertIsNone(gui.proc.poll(), out.text())
        lists = len(rig.svc.state.requests_to(DEVICES))
        gui.click_when_enabled(222)
        wait_until(lambda: len(rig.svc.state.requests_to(DEVICES)) > lists, 20, "a device list reload")

        # A second window for the same host reaches the PIN pad; Escape there closes it.
        hangups = len(rig.host_out.lines)
        again = self.open_from_card(gui)
        again.wait(lambda s: PIN_TITLE in texts(s), 90, "the PIN pad of the second window")
        again.post(WM_KEYDOWN, VK_ESCAPE, key_lparam(SCAN_ESCAPE, True))
        wait_until(lambda: again.state() is None, 10, "the second window gone")
        rig.host_out.wait_for(HUNG_UP, 20, start=hangups)
        self.assertIsNone(gui.proc.poll(), out.text())

    def test_quit_from_the_tray_hangs_up_the_open_session_first(self):
        rig = self.rig
        gui, out = self.start_signed_in_gui()
        gui.click(220)
        viewer = self.open_from_card(gui)
        viewer.wait(lambda s: PIN_TITLE in texts(s), 90, "the PIN pad")
        lines = len(rig.host_out.lines)
        gui.post(WM_APP_TRAY_NOTIFY, 0, WM_RBUTTONUP)
        gui.wait(lambda s: s["menu"], 10, "the tray menu")
        self.assertTrue(gui.request(op="menu", id=303)["ok"])
        self.assertEqual(gui.proc.wait(20), 0, out.text())
        # The host heard the viewer's own hang-up, not a dropped connection.
        rig.host_out.wait_for(HUNG_UP, 20, start=lines)
        self.assertTrue(any(json.loads(t).get("type") == "rtc_hangup" for t in rig.host_conn.sent))

        # Nothing was left on the screen while the process waited: by its
        # first wait (the hang-ups') the main window was gone and the viewer
        # window, still open, hidden.
        events = self.gui_events()
        waits = [i for i, e in enumerate(events) if e["event"] == "wait"]
        self.assertTrue(waits, events)
        on_screen, ends = set(), {}
        for e in events[:waits[0]]:
            if e["event"] == "shown":
                on_screen.add(e["window"])
            elif e["event"] in ("hidden", "destroyed"):
                on_screen.discard(e["window"])
                ends[e["class"]] = e["event"]
        self.assertEqual(on_screen, set(), events)
        self.assertEqual(ends, {"MirovexStandaloneWindow": "destroyed", VIEWER_CLASS: "hidden"}, events)


class GuiHostCut(unittest.TestCase):
    def test_cut_button_ends_a_live_session(self):
        rig = ViewerRig(host_args=())
        self.addCleanup(rig.close)
        host = StandinWindow(rig.host_box, rig.host_proc, "MirovexStandaloneWindow")
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "60")
        run.wait_line("first picture decoded", 90)
        # The window follows the host status: the cut button shows.
        host.wait(lambda s: control(s, 210)["visible"], 20, "the cut button")
        host.click(210)
        host.wait(notice_is("진행 중이던 원격 화면 연결을 즉시 끊었습니다.", False), 20, "the cut notice")
        host.wait(lambda s: not control(s, 210)["visible"], 20, "the cut button gone")
        # The host closed the session and told the viewer so; the viewer's
        # session ended long before its 60 s.
        hangups = rig.host_conn.messages("rtc_hangup")
        self.assertEqual([h.get("reason") for h in hangups], ["host_cut"])
        report = run.report(30)
        self.assertEqual(run.phases(report)[-1], "Ended", report["output"])
        # The host stays online for the next viewer.
        self.assertIsNone(rig.host_proc.poll())
        self.assertTrue(rig.host_conn.open)


if __name__ == "__main__":
    unittest.main()
