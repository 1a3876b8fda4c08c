"""End-to-end tests of input injection through the console host: control
messages from an aiortc viewer after "pin_ok", checked against the stand-in's
journal of SendInput calls, and the release of a held key when the viewer's
connection drops."""
import asyncio
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from aiortc_viewer import HostRig  # noqa: E402


def key(scan, flags):
    return ("keyboard", 0, scan, flags, 0, 0, 0)


def mouse(dx, dy, data, flags):
    return ("mouse", 0, 0, flags, dx, dy, data)


def unicode_text(text):
    units = text.encode("utf-16-le")
    records = []
    for i in range(0, len(units), 2):
        unit = int.from_bytes(units[i:i + 2], "little")
        records += [key(unit, 0x4), key(unit, 0x6)]
    return [records]


# Message, then the SendInput calls it makes (each a list of records).
CASES = [
    ({"type": "key", "code": "KeyC", "ctrl": True, "meta": True},
     [[key(0x1D, 0x8)], [key(0x5B, 0x9)], [key(0x2E, 0x8)], [key(0x2E, 0xA)], [key(0x5B, 0xB)], [key(0x1D, 0xA)]]),
    ({"type": "key", "code": "Unknown", "keyCode": 124}, [[key(0x4D, 0x9)], [key(0x4D, 0xB)]]),
    ({"type": "mouse", "action": "click", "button": "left", "clicks": 7, "x": 0.5, "y": 0.5},
     [[mouse(32768, 32768, 0, 0xC003), mouse(32768, 32768, 0, 0xC005)] * 3]),
    ({"type": "mouse", "action": "click", "button": "right", "x": 0.25, "y": 0.75},
     [[mouse(16384, 49151, 0, 0xC009), mouse(16384, 49151, 0, 0xC011)]]),
    ({"type": "mouse", "x": 1.5, "y": -3}, [[mouse(65535, 0, 0, 0xC001)]]),
    ({"type": "mouse", "action": "move"}, [[mouse(32768, 32768, 0, 0xC001)]]),
    ({"type": "scroll", "x": 0.5, "y": 0.5, "dx": 0, "dy": -0.3, "isPixel": True}, [[mouse(0, 0, -1, 0x0800)]]),
    ({"type": "scroll", "dx": 0, "dy": 0}, []),
    ({"type": "text", "text": "a😀𝄞"}, unicode_text("a😀𝄞")),
    ({"type": "macro", "name": "task_manager"},
     [[key(0x1D, 0x8)], [key(0x2A, 0x8)], [key(0x01, 0x8)], [key(0x01, 0xA)], [key(0x2A, 0xA)], [key(0x1D, 0xA)]]),
    ({"type": "toggle_ime"}, [[("keyboard", 0x15, 0, 0, 0, 0, 0), ("keyboard", 0x15, 0, 0x2, 0, 0, 0)]]),
    ({"type": "set_quality", "fps": 60, "maxBitrateKbps": 14000, "maxSide": 2560, "showsCursor": False}, []),
    ({"type": "key", "code": "ArrowUp", "action": "down"}, [[key(0x48, 0x9)]]),
    ({"type": "release_all_keys"}, [[key(0x48, 0xB)]]),
]


class Input(unittest.TestCase):
    def setUp(self):
        self.rig = HostRig(screen=(1280, 720))
        self.addCleanup(self.rig.close)

    async def connected(self, name):
        viewer = await self.rig.viewer(name)
        s = await viewer.offer()
        await s.answered()
        await s.pass_pin()
        return s

    async def calls_for(self, s, message, tag):
        """The SendInput calls that one message made (a ping behind it marks its end)."""
        before = len(self.rig.input_calls())
        s.send(message)
        self.assertEqual(await s.ping(tag), {"type": "pong", "ts": tag})
        return self.rig.input_calls()[before:]

    def test_control_messages_become_send_input_calls(self):
        async def scenario():
            s = await self.connected("Input Phone")
            self.assertEqual(self.rig.input_calls(), [])
            for n, (message, expected) in enumerate(CASES):
                with self.subTest(message=message):
                    self.assertEqual(await self.calls_for(s, message, n), expected)
        self.rig.run(scenario())

    def test_key_held_when_the_connection_drops_is_released(self):
        async def scenario():
            s = await self.connected("Vanishing Phone")
            calls = await self.calls_for(s, {"type": "key", "code": "ShiftLeft", "action": "down"}, 1)
            self.assertEqual(calls, [[key(0x2A, 0x8)]])
            mark = self.rig.log_count()
            s.drop()
            await self.rig.wait_log("WebRTC P2P state (Vanishing Phone): disconnected", 20, mark)
            for _ in range(50):
                if self.rig.input_calls()[-1:] == [[key(0x2A, 0xA)]]:
                    break
                await asyncio.sleep(0.1)
            self.assertEqual(self.rig.input_calls()[-1:], [[key(0x2A, 0xA)]])
        self.rig.run(scenario())


class TwoMonitors(unittest.TestCase):
    """The captured output is the right one of two monitors: 640 x 480 at
    (640, 0) within a virtual desktop of 1280 x 480."""

    def setUp(self):
        self.rig = HostRig(screen=(640, 480), env={"MIROVEX_STANDIN_VIRTUAL_DESKTOP": "1280x480",
                                                   "MIROVEX_STANDIN_OUTPUT_ORIGIN": "640,0"})
        self.addCleanup(self.rig.close)

    def cursor(self):
        with open(self.rig.journal_path) as f:
            return json.loads(f.readlines()[-1])["cursor"]

    def test_a_click_at_the_pictures_centre_lands_at_the_outputs_centre(self):
        async def scenario():
            rig = self.rig
            s = await rig.verified_session("Desk Phone")
            await rig.wait_log("DXGI Output Duplication initialized (640x480)", 10)
            for n, (x, y, want) in enumerate([(0.5, 0.5, (960, 240)), (0, 0, (640, 0)), (1, 1, (1279, 479))]):
                s.send({"type": "mouse", "action": "click", "x": x, "y": y})
                self.assertEqual(await s.ping(n), {"type": "pong", "ts": n})
                got = self.cursor()
                self.assertLessEqual(abs(got[0] - want[0]), 1, (x, y, got))
                self.assertLessEqual(abs(got[1] - want[1]), 1, (x, y, got))
        self.rig.run(scenario())


if __name__ == "__main__":
    unittest.main()
