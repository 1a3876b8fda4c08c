"""TLS trust of the Windows executable under Wine: REST and wss accept
exactly the compiled-in roots. A loopback TLS proxy in front of the fake
service presents a certificate of a test CA; the CA named by SSL_CERT_FILE
(which the Linux build's system store honours) is not trusted, the same CA
added through the test seam is."""
import os
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_box import EXE, WineBox, tool  # noqa: E402
from fake_service import FakeService  # noqa: E402
from test_gateway import TlsProxy, make_certificates  # noqa: E402

# OpenSSL's words through Asio, and libcurl's.
VERIFY_FAILED = "certificate verify failed|SSL certificate problem"


class CompiledInRoots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when this set-up fails, and each whatever the others did.
        cls.certs = tempfile.mkdtemp(prefix="mirovex-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.certs, ignore_errors=True)
        make_certificates(cls.certs, ["127.0.0.1"])
        cls.svc = FakeService().start()
        cls.addClassCleanup(cls.svc.stop)
        cls.proxy = TlsProxy(cls.svc.port, os.path.join(cls.certs, "server.pem"), os.path.join(cls.certs, "server.key"))
        cls.addClassCleanup(cls.proxy.stop)
        cls.box = WineBox("tls")
        cls.addClassCleanup(cls.box.close)
        cls.ca = "Z:" + os.path.join(cls.certs, "ca.pem").replace("/", "\\")
        cls.system_ca = {"SSL_CERT_FILE": os.path.join(cls.certs, "ca.pem")}

    def probe(self, *args, root=False):
        extra = ["--test-root", self.ca] if root else []
        code, out, err = self.box.run(tool("mirovex-tls-probe"), *extra, *args, env=self.system_ca)
        return code, out + err

    def test_rest_and_wss_trust_only_the_compiled_in_roots(self):
        rest = ("rest", "https://127.0.0.1:%d/v1/remote/devices" % self.proxy.port)
        wss = ("wss", "127.0.0.1", str(self.proxy.port))
        for args in (rest, wss):
            with self.subTest(args[0]):
                code, out = self.probe(*args)
                self.assertEqual(code, 1, out)
                self.assertRegex(out, VERIFY_FAILED)
                code, out = self.probe(*args, root=True)
                self.assertEqual(code, 0, out)
                self.assertTrue(out.startswith("ok"), out)

    def test_program_refuses_a_server_outside_the_compiled_in_roots(self):
        code, out, err = self.box.run(tool("mirovex-state"), "seed", "--http", "https://127.0.0.1:%d" % self.proxy.port)
        self.assertEqual(code, 0, err)
        code, out, err = self.box.run(EXE, "--pair", "BM-0000-0000-0000", env=self.system_ca)
        self.assertEqual(code, 1, out + err)
        self.assertRegex(err, VERIFY_FAILED)


if __name__ == "__main__":
    unittest.main()
