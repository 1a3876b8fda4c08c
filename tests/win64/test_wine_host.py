"""The host road of the Windows executable under Wine, end to end on
loopback: paired with a registration code and started with "--console"
against the fake service, an aiortc viewer through the gateway gets a signed
answer, meets the PIN gate (a wrong proof, then the right one), and its key
reaches a window under Wine, clipboard text goes both ways and files (one of
100 MB) land in the download folder with the session going on. Wine has no
desktop duplication, so no picture is sent: the capture keeps retrying with
its log line while the session stays healthy."""
import asyncio
import base64
import hashlib
import json
import os
import random
import sys
import time
import unittest

import aioice.ice
import aioice.stun
import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WineBox, tool, wait_until  # noqa: E402
import aiortc_viewer  # noqa: E402
from aiortc_viewer import PIN_OK_LOG, HostRig, free_udp_port  # noqa: E402
from fake_service import FakeService  # noqa: E402
from mirovex_testlib import LineReader  # noqa: E402

PIN = "123456"
# Typed with white space and in lower case: the code is trimmed and upper-cased
# with the full Unicode mapping ("ß" becomes "SS") before it is claimed.
TYPED_CODE, CODE = "\u3000 bm-straße-12ab \t", "BM-STRASSE-12AB"
PIN_SEALED = "✅ 6-digit Zero-Knowledge PIN sealed inside Windows DPAPI machine vault."
PAIRED = "✅ Paired Windows PC Host to your account!"
CAPTURE_RETRY = "DXGI init waiting for active desktop"
WRONG = "A" * 43 + "="  # a well-formed, wrong proof
BIG_CHUNK = 49152  # the viewer's own chunk size


CONSENT_EXPIRY = 30  # seconds without an answer to any consent check


async def consent_check(pair, request, key, wait):
    """One consent check, sent once, its answer awaited for `wait` seconds
    (the protocol's own `request` gives up on an unresent check after 0.5 s)."""
    protocol = pair.protocol
    request.add_message_integrity(key)
    transaction = aioice.stun.Transaction(request, pair.remote_addr, protocol, retransmissions=0)
    transaction._Transaction__timeout_delay = wait
    protocol.transactions[request.transaction_id] = transaction
    try:
        return await transaction.run()
    finally:
        del protocol.transactions[request.transaction_id]


async def query_consent(self):
    """Consent freshness as the standard has it: a check every 5 s (+-20 %),
    each answered until the next is due, and consent lost 30 s after the last
    answer. aioice's own rule counts a check unanswered within 0.5 s as missed
    and drops the connection after six in a row; during the 100 MB transfer
    under Wine the answers (or this viewer's reading of them) come that late
    at times, so the viewer here follows the standard's rule: the test still
    fails when the host stops answering."""
    answered = time.monotonic()
    while True:
        interval = aioice.ice.CONSENT_INTERVAL * (0.8 + 0.4 * random.random())
        started = time.monotonic()
        for pair in self._nominated.values():
            try:
                await consent_check(pair, self.build_request(pair, nominate=False),
                                    self.remote_password.encode("utf8"), interval)
                answered = time.monotonic()
            except aioice.stun.TransactionError:
                pass
        if time.monotonic() - answered > CONSENT_EXPIRY:
            print("consent lost: no answer for %.1f s" % (time.monotonic() - answered), file=sys.stderr)
            self._query_consent_handle = None
            return await self.close()
        await asyncio.sleep(max(0.0, interval - (time.monotonic() - started)))


aioice.ice.Connection.query_consent = query_consent


class WineHostRig(HostRig):
    """HostRig's viewers against the Windows executable in a Wine prefix."""

    def __init__(self):
        self.svc = FakeService().start()
        self.gw = self.svc.gateway
        try:
            self.box = WineBox("host", display=True)
        except BaseException:
            self.svc.stop()
            raise
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self.account = self.svc.state.add_account()
        self.stun_url = "stun:127.0.0.1:%d" % free_udp_port()
        self._relay_ice_servers()
        self._viewers = []
        self.svc.rest.add_pairing_code(CODE, self.account)
        code, out, err = self.box.run(tool("mirovex-state"), "seed", "--http", self.svc.url, "--ws", self.svc.ws_url)
        assert code == 0, out + err
        code, out, err = self.box.run(EXE, "--pair", TYPED_CODE, "--pin", PIN, "--name", "WINE-HOST")
        lines = out.splitlines()
        assert (code, err, lines[-1]) == (0, "", PAIRED) and PIN_SEALED in lines, (code, out, err)
        code, out, err = self.box.run(tool("mirovex-state"), "dump")
        rec = json.loads(out)
        public = base64.b64decode(rec["privateKeyRawBase64"])
        self.host_public_key = base64.b64encode(bytes(nacl.signing.SigningKey(public).verify_key)).decode()
        # The viewer helpers address the host by this id.
        aiortc_viewer.HOST_ID = rec["deviceId"]
        self.proc = self.box.start(EXE, "--console")
        self.out = LineReader(self.proc)
        self.host_conn = self.gw.wait_online(rec["deviceId"], 60)

    def probe(self, *args):
        return self.box.run(tool("mirovex-wine-probe"), *args, timeout=60)


class HostRoad(unittest.TestCase):
    def setUp(self):
        self.rig = WineHostRig()
        self.addCleanup(self.rig.close)

    def test_host_road_under_wine(self):
        rig = self.rig

        async def scenario():
            viewer = await rig.viewer("Wine Phone")
            s = await viewer.offer()
            await s.answered(30)
            await s.challenge(30)
            s.send({"type": "pin_response", "proof": WRONG, "scheme": "scram_v2", "desktopViewer": True})
            failed = await s.next("pin_failed", 10)
            self.assertEqual(failed["attemptsRemaining"], 4)
            s.nonce = failed["nonce"]
            mark = rig.log_count()
            await s.pass_pin(PIN)
            await rig.wait_log(PIN_OK_LOG, 10, mark)

            # A key into a focused window of another process under Wine.
            keys = rig.box.start(tool("mirovex-wine-probe"), "keys", "30")
            key_lines = LineReader(keys)
            await asyncio.to_thread(key_lines.wait_for, "ready", 30)
            s.send({"type": "key", "code": "KeyA"})
            self.assertEqual(await s.ping(1), {"type": "pong", "ts": 1})
            # Scan code 0x1E (Wine leaves the virtual key 0); the probe ends lines in "\r\n".
            await asyncio.to_thread(key_lines.wait_for, lambda l: l.startswith("down ") and l.rstrip().endswith(" 30"), 15)
            await asyncio.to_thread(key_lines.wait_for, lambda l: l.startswith("up ") and l.rstrip().endswith(" 30"), 15)
            keys.terminate()

            # Clipboard text both ways.
            s.send({"type": "clipboard_set", "text": "안녕 from the viewer"})
            self.assertEqual(await s.ping(2), {"type": "pong", "ts": 2})
            got = await asyncio.to_thread(wait_until, lambda: rig.probe("clipboard-get")[1] == "안녕 from the viewer", 20)
            self.assertTrue(got, rig.probe("clipboard-get"))
            self.assertEqual(rig.probe("clipboard-set", "복사 on Windows")[0], 0)
            self.assertEqual(await s.next("clipboard_sync", 20), {"type": "clipboard_sync", "text": "복사 on Windows"})

            # A file into the download folder.
            data = os.urandom(100_000)
            s.send({"type": "file_start", "transferId": "t1", "fileName": "C:\\fakepath\\report.bin",
                    "totalBytes": len(data)})
            for i in range(0, len(data), 16384):
                s.send({"type": "file_chunk", "transferId": "t1", "data": base64.b64encode(data[i:i + 16384]).decode()})
            s.send({"type": "file_end", "transferId": "t1"})
            result = await s.next("file_result", 60)
            self.assertEqual(result["error"], None, result)
            self.assertTrue(result["savedPath"].lower().endswith("\\downloads\\mirovex\\report.bin"), result)
            saved = os.path.join(rig.box.path("Downloads"), "Mirovex", "report.bin")
            with open(saved, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

            # A 100 MB file: the whole transfer keeps the host's ICE thread
            # reading; its consent checks must still go out, so the session
            # lives on after the file is saved.
            big = os.urandom(1 << 20) * 100
            digest = hashlib.sha256(big).digest()
            s.send({"type": "file_start", "transferId": "big", "fileName": "big.bin", "totalBytes": len(big)})
            for i in range(0, len(big), BIG_CHUNK):
                s.send({"type": "file_chunk", "transferId": "big",
                        "data": base64.b64encode(big[i:i + BIG_CHUNK]).decode()})
                # The channel drains as the host reads; a connection that
                # went down never drains, so the test says so instead of
                # waiting out its whole time limit.
                stalled = time.monotonic() + 60
                while s.channel.bufferedAmount > 8 * BIG_CHUNK:
                    self.assertEqual(s.pc.connectionState, "connected", "the connection went down at %d of %d bytes"
                                     % (i, len(big)))
                    self.assertLess(time.monotonic(), stalled, "the host read nothing for 60 s at %d of %d bytes"
                                    % (i, len(big)))
                    await asyncio.sleep(0.005)
            s.send({"type": "file_end", "transferId": "big"})
            result = await s.next("file_result", 300)
            self.assertEqual(result["error"], None, result)
            self.assertTrue(result["savedPath"].lower().endswith("\\downloads\\mirovex\\big.bin"), result)
            with open(os.path.join(rig.box.path("Downloads"), "Mirovex", "big.bin"), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), digest)
            del big
            # The session answers on for a while after the transfer.
            for ts in range(10, 13):
                self.assertEqual(await s.ping(ts), {"type": "pong", "ts": ts})
                await asyncio.sleep(2)

            # No pictures under Wine: the capture retries, the session lives on.
            first = await rig.wait_log(CAPTURE_RETRY, 20, mark)
            await rig.wait_log(CAPTURE_RETRY, 20, first + 1)
            self.assertEqual(await s.ping(3), {"type": "pong", "ts": 3})
            self.assertEqual(s.pc.connectionState, "connected")
            self.assertIsNone(self.rig.proc.poll())
        rig.run(scenario(), timeout=400)


if __name__ == "__main__":
    unittest.main()
