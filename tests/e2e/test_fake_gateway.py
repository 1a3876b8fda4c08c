"""The fake service's gateway: a message relayed to a device whose socket
has just gone (reset or closed, its handler not yet done) is dropped, and the
sender's connection goes on, as with the real service."""
import asyncio
import base64
import hashlib
import json
import os
import sys
import time
import unittest

import aiohttp
import nacl.signing

sys.path.insert(0, os.path.dirname(__file__))
from fake_service import FakeService  # noqa: E402
from fake_service.gateway import compact, login_text  # noqa: E402


class Relay(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.account = self.svc.state.add_account()

    def device(self, role):
        key = nacl.signing.SigningKey.generate()
        public = bytes(key.verify_key)
        d = self.svc.state.add_device(account_id=self.account.id, role=role, name=role,
                                      public_key=base64.b64encode(public).decode(),
                                      key_fingerprint=hashlib.sha256(public).hexdigest())
        return d, key

    async def login(self, http, device, key):
        ws = await http.ws_connect(self.svc.ws_url)
        hello = json.loads((await ws.receive()).data)
        ts = int(time.time())
        signature = base64.b64encode(key.sign(login_text(hello["nonce"], device.id, ts).encode()).signature)
        await ws.send_str(compact({"type": "auth", "accessToken": self.account.token, "deviceId": device.id,
                                   "timestamp": ts, "signature": signature.decode()}))
        self.assertEqual(json.loads((await ws.receive()).data)["type"], "auth_ok")
        return ws, self.svc.gateway.connections[-1]

    def test_a_relay_to_a_socket_just_gone_leaves_the_sender_connected(self):
        host, host_key = self.device("host")
        viewer, viewer_key = self.device("viewer")
        ice = compact({"type": "rtc_ice", "targetDeviceId": viewer.id, "sessionId": "s1", "candidate": {}})

        async def scenario():
            async with aiohttp.ClientSession() as http:
                sender, sender_conn = await self.login(http, host, host_key)
                for end in ("abort", "close"):
                    for attempt in range(5):
                        gone, _ = await self.login(http, viewer, viewer_key)
                        getattr(gone._response.connection.transport, end)()
                        for _ in range(20):  # some arrive before the gateway has seen the end
                            await sender.send_str(ice)
                        await asyncio.sleep(0.2)
                        self.assertTrue(sender_conn.open, "%s, attempt %d" % (end, attempt))
                        await gone.close()
                # The sender's messages still reach a device that is there.
                there, there_conn = await self.login(http, viewer, viewer_key)
                await sender.send_str(ice)
                m = json.loads((await there.receive(timeout=5)).data)
                self.assertEqual((m["type"], m["fromDeviceId"]), ("rtc_ice", host.id))
                await there.close()
                await sender.close()
        asyncio.run(scenario())


if __name__ == "__main__":
    unittest.main()
