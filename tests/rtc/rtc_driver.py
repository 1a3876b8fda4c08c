"""Drives rtc_test_peer (our own peer in a process of its own) from asyncio.

Each driver process reads JSON commands on stdin and writes JSON events on
stdout; events are kept until a test waits for them. Every process is killed
when its test ends, whatever happened.
"""

import asyncio
import json
import os
import signal
import sys
import time

SKIP = 77


def driver_path():
    build = os.environ.get("MIROVEX_BUILD_DIR")
    path = os.path.join(build, "tests", "rtc", "rtc_test_peer") if build else ""
    if not path or not os.access(path, os.X_OK):
        print("rtc_test_peer is not built; skipping", file=sys.stderr)
        sys.exit(SKIP)
    return path


class Driver:
    def __init__(self, name, proc):
        self.name = name
        self.proc = proc
        self.events = []
        self.changed = asyncio.Condition()
        self.hooks = []
        self.reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def start(cls, name, role, **options):
        env = dict(os.environ)
        env.setdefault("MIROVEX_ICE_ADDRESSES", "127.0.0.1")
        proc = await asyncio.create_subprocess_exec(
            driver_path(), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env,
            limit=16 * 1024 * 1024)
        d = cls(name, proc)
        await d.send({"cmd": "init", "role": role, **options})
        return d

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            try:
                event = json.loads(line)
            except ValueError:  # a log line (MIROVEX_LOG shares standard output)
                print(f"[{self.name}] {line.decode(errors='replace').rstrip()}", file=sys.stderr)
                continue
            if event.get("event") == "error":
                print(f"[{self.name}] error: {event.get('message')}", file=sys.stderr)
            if os.environ.get("RTC_DRIVER_TRACE"):
                print(f"[{self.name}] {time.strftime('%H:%M:%S')} {line.decode()[:120].rstrip()}", file=sys.stderr)
            for hook in self.hooks:
                try:
                    await hook(event)
                except (ConnectionError, BrokenPipeError) as e:  # the other peer is gone
                    print(f"[{self.name}] hook: {e!r}", file=sys.stderr)
            async with self.changed:
                self.events.append(event)
                self.changed.notify_all()
        code = await self.proc.wait()
        if code != 0:  # a crash or a signal from outside shows here
            print(f"[{self.name}] {time.strftime('%H:%M:%S')} exited with {code}", file=sys.stderr)
        async with self.changed:
            self.events.append({"event": "exit", "code": code})
            self.changed.notify_all()

    async def send(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        await self.proc.stdin.drain()

    async def wait(self, name, timeout=15, where=lambda e: True):
        """The first unconsumed event called `name` that satisfies `where`."""
        async def find():
            async with self.changed:
                while True:
                    for i, e in enumerate(self.events):
                        if e.get("event") == name and where(e):
                            return self.events.pop(i)
                        if e.get("event") == "exit" and name != "exit":
                            raise AssertionError(f"{self.name} exited while waiting for {name}")
                    await self.changed.wait()
        try:
            return await asyncio.wait_for(find(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{self.name}: no '{name}' event within {timeout} s") from None

    async def wait_state(self, state, timeout=15):
        return await self.wait("state", timeout, lambda e: e["state"] == state)

    def seen(self, name, where=lambda e: True):
        return [e for e in self.events if e.get("event") == name and where(e)]

    def stop(self):
        """Freezes the process (SIGSTOP): to its peer it falls silent, and
        when continued it finds that time has passed without a word."""
        self._signal(signal.SIGSTOP)

    def cont(self):
        self._signal(signal.SIGCONT)

    def _signal(self, sig):
        # Once reaped, the id may belong to another process.
        if self.proc.returncode is not None:
            raise AssertionError(f"{self.name} exited with {self.proc.returncode}")
        os.kill(self.proc.pid, sig)

    async def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
        await self.proc.wait()

    async def close(self, timeout=10):
        if self.proc.returncode is None:
            try:
                await self.send({"cmd": "close"})
                await asyncio.wait_for(self.proc.wait(), timeout)
            except (asyncio.TimeoutError, ConnectionError):
                pass
        await self.kill()
        self.reader.cancel()


def relay_candidates(source, target, remote_ready):
    """Forwards `source`'s trickled candidates to `target` once
    `remote_ready` (an asyncio.Event) says target has its remote description."""
    held = []

    async def hook(event):
        if event.get("event") != "candidate":
            return
        if not remote_ready.is_set():
            held.append(event["candidate"])
            return
        await target.send({"cmd": "candidate", "candidate": event["candidate"]})

    async def flush():
        await remote_ready.wait()
        for c in held:
            await target.send({"cmd": "candidate", "candidate": c})
        held.clear()

    source.hooks.append(hook)
    return asyncio.get_running_loop().create_task(flush())


async def connected_pair(viewer_options=None, host_options=None):
    """A viewer (the offerer, receiving video, with a "control" channel) and
    a host (sending video), started and connected; the channel is open."""
    viewer = host = None
    try:
        viewer = await Driver.start("viewer", "viewer", **(viewer_options or {}))
        host = await Driver.start("host", "host", **(host_options or {}))
        host_ready, viewer_ready = asyncio.Event(), asyncio.Event()
        relays = [relay_candidates(viewer, host, host_ready), relay_candidates(host, viewer, viewer_ready)]
        await viewer.send({"cmd": "offer"})
        offer = await viewer.wait("description")
        await host.send({"cmd": "remote", "type": "offer", "sdp": offer["sdp"]})
        answer = await host.wait("description")
        host_ready.set()
        await viewer.send({"cmd": "remote", "type": "answer", "sdp": answer["sdp"]})
        viewer_ready.set()
        await viewer.wait_state("connected")
        await host.wait_state("connected")
        await viewer.wait("channel_open")
        for r in relays:
            r.cancel()
        return viewer, host
    except BaseException:
        for d in (viewer, host):
            if d:
                await d.close()
        raise


def run(main, timeout):
    """Runs a test coroutine with an overall time-out; exit code 1 on failure."""
    async def bounded():
        await asyncio.wait_for(main(), timeout)
    try:
        asyncio.run(bounded())
    except (AssertionError, asyncio.TimeoutError) as e:
        print(f"FAILED: {e!r}", file=sys.stderr)
        sys.exit(1)
    print("OK")
