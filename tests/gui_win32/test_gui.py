"""The standalone GUI (no arguments) against the fake web service, driven
through the stand-in window system's socket: commands with their notices,
flags and busy states, the refresher's device-list reload, and the second
start that brings the first window to the front."""
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from fake_service import FakeService  # noqa: E402
from fake_service.rest import DEVICES, POLL, REGISTER  # noqa: E402
from mirovex_testlib import Sandbox  # noqa: E402

WM_CLOSE = 0x0010
WM_APP_TRAY_NOTIFY = 0x8002
WM_RBUTTONUP = 0x0205
WM_LBUTTONDOWN = 0x0201


class StandinWindow:
    """A top-level window of a running program, reached through the stand-in
    window system's socket for its class."""

    def __init__(self, box, proc, class_name, timeout=20):
        self.box = box
        self.proc = proc
        self.sock = box.path("standin", "windows", class_name + ".sock")
        self.wait(lambda s: s is not None, timeout, "the window of class " + class_name)

    def request(self, **req):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(15)
            s.connect(self.sock)
            s.sendall((json.dumps(req) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def state(self):
        try:
            answer = self.request(op="state")
        except OSError:
            return None
        return answer["state"] if answer.get("ok") else None

    def wait(self, predicate, timeout, what):
        start = time.monotonic()
        last = None
        while time.monotonic() - start < timeout:
            last = self.state()
            if predicate(last):
                return last
            if self.proc.poll() is not None:
                raise AssertionError("the GUI ended with %s" % self.proc.returncode)
            time.sleep(0.1)
        raise AssertionError("timed out waiting for %s; last state: %s" % (what, json.dumps(last, ensure_ascii=False)[:3000]))

    def click(self, control_id):
        assert self.request(op="click", id=control_id)["ok"], control_id

    def click_when_enabled(self, control_id, timeout=20, unless=lambda: False):
        """Clicks a button once it takes the click: a command the worker has
        yet to start may disable it between a state read and a click. No click
        is needed once `unless()` holds (that command did the click's work)."""
        start = time.monotonic()
        while not unless() and not self.request(op="click", id=control_id)["ok"]:
            if time.monotonic() - start > timeout:
                raise AssertionError("button %d stayed unclickable" % control_id)
            time.sleep(0.1)

    def type(self, control_id, text):
        assert self.request(op="type", id=control_id, text=text)["ok"], control_id

    def post(self, message, wparam=0, lparam=0):
        assert self.request(op="post", message=message, wparam=wparam, lparam=lparam)["ok"]


class Gui(StandinWindow):
    """A running standalone GUI and its main window."""

    def __init__(self, box, env=None):
        super().__init__(box, box.start(env=env), "MirovexStandaloneWindow")


def texts(state):
    return [op["text"] for op in (state or {}).get("paint") or [] if op["op"] == "text"]


def text_op(state, text):
    for op in (state or {}).get("paint") or []:
        if op["op"] == "text" and op["text"] == text:
            return op
    return None


def control(state, control_id):
    return next(c for c in state["controls"] if c["id"] == control_id)


def notice_is(text, error):
    colour = "#FECACA" if error else "#A7F3D0"
    return lambda s: (text_op(s, text) or {}).get("color") == colour


class StandaloneGui(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def seed(self, account=None, **fields):
        values = dict(fields)
        if account:
            values.update(accountId=account.id, accessToken=account.token, displayName=account.display_name)
        return self.box.seed(*["%s=%s" % kv for kv in values.items()], http=self.svc.url, ws=self.svc.ws_url)

    def test_second_start_exits_and_brings_the_first_window_back(self):
        self.seed()
        gui = Gui(self.box)
        self.assertEqual(gui.state()["title"], "Mirovex (미로벡스) · 통합 원격 데스크톱 (뷰어 + 호스트)")
        gui.post(WM_CLOSE)
        gui.wait(lambda s: not s["visible"], 10, "the window hidden in the tray")
        code, out, err = self.box.run(timeout=30)
        self.assertEqual((code, out, err), (0, "", ""))
        state = gui.wait(lambda s: s["visible"] and s["foreground"], 10, "the first window in front")
        self.assertEqual([t["balloon"] for t in state["tray_history"]],
                         [None, "Mirovex가 트레이에서 계속 대기합니다"])

    def test_browser_sign_in_to_completion_and_to_expiry(self):
        self.seed()
        self.svc.rest.complete_on_poll = 3
        gui = Gui(self.box)
        self.assertIn("아직 연결된 계정이 없습니다. 아래 버튼으로 간편하게 로그인하세요.", texts(gui.state()))
        gui.type(201, "  안방 PC ")
        gui.click(205)
        busy = gui.wait(notice_is("열린 웹 브라우저에서 Google 로그인을 완료해 주세요...", False), 10, "the started notice")
        for button in (204, 205, 206, 208):
            self.assertFalse(control(busy, button)["enabled"], button)
        self.assertTrue(control(busy, 203)["enabled"])
        done = gui.wait(notice_is("✓ Google 로그인 완료! 원격 허용 및 다른 컴퓨터 제어가 모두 준비되었습니다.", False),
                        30, "the finished notice")
        self.assertEqual(len(self.svc.state.requests_to(POLL)), 3)
        self.assertTrue(control(done, 205)["enabled"])
        self.assertIn("✓ 연결된 계정: 테스트 사용자 (원격 허용 + 뷰어 활성화됨)", texts(done))
        rec = self.box.dump()
        self.assertEqual(rec["deviceName"], "안방 PC")
        self.assertEqual([json.loads(r.body)["role"] for r in self.svc.state.requests_to(REGISTER)], ["host", "viewer"])

        self.svc.rest.script(POLL, {"ok": False, "status": "EXPIRED"}, times=1)
        gui.click(204)
        gui.wait(notice_is("브라우저 인증 대기 시간이 만료되었습니다.", True), 30, "the expiry in red")
        self.assertTrue(control(gui.state(), 204)["enabled"])

    def test_registration_code_then_host_only_viewer_tab(self):
        self.seed()
        account = self.svc.state.add_account(display_name="김민수")
        self.svc.rest.add_pairing_code("BM-AAAA-BBBB-CCCC", account)
        gui = Gui(self.box)
        gui.type(207, "BM-ZZZZ-ZZZZ-ZZZZ")
        gui.click(208)
        gui.wait(notice_is("유효하지 않거나 만료된 등록 코드입니다.", True), 20, "the refusal")
        self.assertEqual(control(gui.state(), 207)["text"], "")
        gui.type(207, " bm-aaaa-bbbb-cccc ")
        gui.click(208)
        state = gui.wait(notice_is("✓ 내 계정에 이 Windows PC(원격 허용)가 등록되었습니다!", False), 20, "the acceptance")
        self.assertIn("✓ 연결된 계정: 김민수 (등록 코드 연결 · 원격 허용 전용)", texts(state))
        self.assertTrue(self.box.dump()["authIsHostOnly"])
        before = len(self.svc.state.requests_to(DEVICES))
        gui.click(220)
        state = gui.wait(lambda s: "등록 코드(BM-...)는 '이 PC 원격 허용' 전용입니다" in texts(s), 10, "the host-only box")
        self.assertTrue(control(state, 223)["visible"])
        time.sleep(0.5)
        self.assertEqual(len(self.svc.state.requests_to(DEVICES)), before)

    def test_pin_name_unlink_and_device_list(self):
        account = self.svc.state.add_account(display_name="김민수")
        self.seed(account, deviceId="host-1")
        for i, online in enumerate([False, True, True]):
            self.svc.state.add_device(account_id=account.id, role="host", name="PC-%d" % i, online=online,
                                      platform="macos" if i == 2 else "windows")
        gui = Gui(self.box)
        # A record with an account but no PIN opens on the host tab and still loads the list.
        self.svc.state.wait_for(lambda: self.svc.state.requests_to(DEVICES), 10)
        self.assertTrue(control(gui.state(), 201)["visible"])
        gui.type(202, "123456")
        gui.click(203)
        state = gui.wait(notice_is("✓ 6자리 비밀번호가 이 PC에 안전하게 저장되었습니다.", False), 30, "the PIN notice")
        self.assertEqual(control(state, 202)["text"], "")
        self.assertIn("✓ 6자리 비밀번호 설정 완료 (변경하려면 새 숫자 6자리를 입력 후 저장하세요)", texts(state))
        self.assertTrue(self.box.dump()["pinSaltBase64"])
        registers = len(self.svc.state.requests_to(REGISTER))
        gui.type(201, "서재 PC")
        gui.click(203)
        gui.wait(notice_is("컴퓨터 이름이 저장되었습니다.", False), 30, "the name notice")
        self.assertEqual(self.box.dump()["deviceName"], "서재 PC")
        roles = [json.loads(r.body)["role"] for r in self.svc.state.requests_to(REGISTER)[registers:]]
        self.assertEqual(roles, ["host", "viewer"])
        # Both boxes empty: the name stays, both roles are registered again
        # and the same notice is shown.
        registers = len(self.svc.state.requests_to(REGISTER))
        gui.type(201, "")
        gui.click(203)
        self.svc.state.wait_for(lambda: len(self.svc.state.requests_to(REGISTER)) >= registers + 2, 30)
        roles = [json.loads(r.body)["role"] for r in self.svc.state.requests_to(REGISTER)[registers:]]
        self.assertEqual(roles, ["host", "viewer"])
        gui.wait(notice_is("컴퓨터 이름이 저장되었습니다.", False), 30, "the name notice")
        self.assertEqual(self.box.dump()["deviceName"], "서재 PC")

        lists = len(self.svc.state.requests_to(DEVICES))
        gui.click(220)
        state = gui.wait(lambda s: "PC-2" in texts(s), 20, "the device list")
        names = [t for t in texts(state) if t.startswith("PC-")]
        self.assertEqual(names, ["PC-1", "PC-2", "PC-0"])  # online first
        self.assertIn("🍎 macOS", texts(state))
        self.assertEqual(texts(state).count("원격 접속"), 2)

        # A refusal naming the scope marks the record host-only and shows the
        # error. The reload that opening the tab queued is served first (its
        # request has arrived and the button, disabled while it ran, takes
        # clicks again), so the refusal meets the click's own reload.
        self.svc.state.wait_for(lambda: len(self.svc.state.requests_to(DEVICES)) > lists, 20)
        gui.wait(lambda s: control(s, 222)["enabled"] and control(s, 222)["text"] == "목록 새로고침", 20,
                 "the list loaded")
        refusal = self.svc.rest.script(DEVICES, {"ok": False, "error": "viewer scope required"}, status=403, times=1)
        gui.click(222)
        gui.wait(notice_is("등록 코드로 연결된 상태입니다. 다른 컴퓨터를 제어하려면 카카오·Google·Apple로 로그인해 주세요.", True),
                 20, "the refusal")
        self.assertEqual(len(refusal.arrivals), 1)
        self.assertTrue(self.box.dump()["authIsHostOnly"])
        gui.wait(lambda s: "등록 코드(BM-...)는 '이 PC 원격 허용' 전용입니다" in texts(s), 10, "the host-only box")

        gui.click(221)
        gui.click(209)
        state = gui.wait(notice_is("이 PC의 계정 연동이 해제되었습니다.", False), 20, "the unlink notice")
        self.assertFalse(control(state, 209)["visible"])
        self.assertIsNone(self.box.dump()["accessToken"])

    def test_refresher_reloads_the_device_list(self):
        account = self.svc.state.add_account()
        self.seed(account, deviceId="host-1")
        gui = Gui(self.box)
        gui.click(220)
        # The start's and the click's loads have both been answered before
        # the device is added: only a later, unasked reload can show it.
        self.svc.state.wait_for(lambda: len(self.svc.state.requests_to(DEVICES)) >= 2, 20)
        gui.wait(lambda s: "원격으로 연결할 다른 컴퓨터가 아직 없습니다" in texts(s) and control(s, 222)["enabled"]
                 and control(s, 222)["text"] == "목록 새로고침", 20, "the empty list")
        loads = len(self.svc.state.requests_to(DEVICES))
        start = time.monotonic()
        self.svc.state.add_device(account_id=account.id, role="host", name="새 노트북", online=True)
        gui.wait(lambda s: "새 노트북" in texts(s), 40, "the reloaded list")
        self.assertLess(time.monotonic() - start, 35)
        self.assertGreater(len(self.svc.state.requests_to(DEVICES)), loads)

    def test_tray_menu_and_quit(self):
        self.seed()
        gui = Gui(self.box)
        gui.post(WM_APP_TRAY_NOTIFY, 0, WM_RBUTTONUP)
        state = gui.wait(lambda s: s["menu"], 10, "the tray menu")
        self.assertEqual(state["menu"], [[301, "Mirovex 열기 (뷰어 + 호스트)"], None, [303, "Mirovex 완전히 종료"]])
        self.assertTrue(gui.request(op="menu", id=303)["ok"])
        self.assertEqual(gui.proc.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
