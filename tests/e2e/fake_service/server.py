"""Runs the fake service's aiohttp application on its own event loop thread."""
import asyncio
import importlib
import socket
import threading
import time

from aiohttp import web

from .state import FakeState, RecordedRequest


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeService:
    """with FakeService() as svc: svc.url (REST base), svc.ws_url (gateway URL),
    svc.stun_url (its STUN server, once started), svc.state (FakeState),
    svc.call(coro_fn, ...) runs a coroutine on the service's loop and returns
    its result."""

    def __init__(self):
        self.state = FakeState()
        self.port = _free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.ws_url = "ws://127.0.0.1:%d/ws/remote" % self.port
        self.loop = asyncio.new_event_loop()
        self.app = web.Application(middlewares=[self._record_middleware], client_max_size=64 * 1024 * 1024)
        self.app["state"] = self.state
        self.app["service"] = self
        # Each part of the fake registers its routes if it exists.
        for name in ("rest", "gateway", "approvals", "stun"):
            try:
                mod = importlib.import_module("." + name, __package__)
            except ModuleNotFoundError as e:
                if e.name != __package__ + "." + name:
                    raise
                continue
            mod.register(self.app, self.state, self)
        self._runner = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._started = threading.Event()

    @web.middleware
    async def _record_middleware(self, request, handler):
        body = await request.read() if request.can_read_body else b""
        self.state.record(RecordedRequest(request.method, request.path, request.query_string,
                                          dict(request.headers), body, time.time()))
        return await handler(request)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self._runner = web.AppRunner(self.app, handle_signals=False)
        self.loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", self.port)
        self.loop.run_until_complete(site.start())
        self._started.set()
        self.loop.run_forever()
        self.loop.run_until_complete(self._runner.cleanup())
        self.loop.close()

    def start(self):
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("fake service did not start")
        return self

    @property
    def stun_url(self):
        return self.stun.url

    def call(self, coro_fn, *args, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro_fn(*args), self.loop).result(timeout)

    def stop(self):
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(15)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
