"""REST routes of the fake service: browser sign-in with its polls,
registration codes, device registration (the signed registration text is
checked with the key being registered) and the device list.

Tests steer it through service.rest (RestControls): pairing codes, the account
a browser sign-in completes with and on which poll, and scripted answers
(any status and body, raw bytes, a delay) for chosen requests."""
import asyncio
import base64
import binascii
import dataclasses
import hashlib
import json
import time
import urllib.parse
from typing import Any, Callable, Optional

import nacl.exceptions
import nacl.signing
from aiohttp import web

WEB_SESSION = "/v1/remote/auth/web-session"
POLL = "/v1/remote/auth/poll"
PAIRING_CLAIM = "/v1/remote/pairing/claim"
REGISTER = "/v1/remote/devices/register"
DEVICES = "/v1/remote/devices"

REGISTER_KEYS = {"appVersion", "deviceName", "ed25519PublicKey", "osVersion", "platform", "role", "signature",
                 "timestamp"}
TIMESTAMP_WINDOW = 300
HOST_ONLY_ERROR = "insufficient scope: a registration-code token is host-only"


def compact(obj):
    """The compact, key-sorted JSON the program sends, as bytes."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def poll_challenge(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


def registration_text(account_id, role, public_key, timestamp):
    fingerprint = hashlib.sha256(public_key).hexdigest()
    return "Mirovex-Reg-v1:%s:windows:%s:%s:%d" % (account_id, role, fingerprint, timestamp)


@dataclasses.dataclass
class Scripted:
    path: str
    status: int
    body: Optional[bytes]          # None: after the delay, answer as usual
    delay: float
    when: Optional[Callable[[Any], bool]]
    times: Optional[int]
    arrivals: list = dataclasses.field(default_factory=list)  # time.monotonic() of each request it took


@dataclasses.dataclass
class SignInSession:
    id: str
    provider: str
    challenge: str
    polls: int = 0


class RestControls:
    def __init__(self, service, state):
        self.service = service
        self.state = state
        self.pairing_codes = {}        # code -> Account; each code is claimed once
        self.sign_in_account = None    # the account a browser sign-in completes with (None: a new one)
        self.complete_on_poll = 2      # the poll that answers COMPLETED
        self.launch_url = None         # None: a URL on the fake itself
        self.sessions = {}             # challenge -> SignInSession
        self._scripts = []

    def add_pairing_code(self, code, account):
        with self.state.lock:
            self.pairing_codes[code] = account

    def script(self, path, body=None, status=200, raw=None, delay=0.0, when=None, times=None):
        """Answers the next requests to `path` (those whose JSON body satisfies
        `when`, at most `times` of them) with `status` and `body` (JSON) or
        `raw` (bytes), after `delay` seconds. With neither body nor raw, the
        request is only delayed and then answered as usual. Returns the
        script, whose `arrivals` tell when its requests came."""
        payload = raw if raw is not None else (compact(body) if body is not None else None)
        scripted = Scripted(path, status, payload, delay, when, times)
        with self.state.lock:
            self._scripts.append(scripted)
        return scripted

    async def answer(self, path, body):
        """The scripted answer for a request to `path` (after its delay), or
        None when the route answers as usual."""
        scripted = self.take(path, body)
        if scripted and scripted.delay:
            await asyncio.sleep(scripted.delay)
        if scripted and scripted.body is not None:
            return web.Response(status=scripted.status, body=scripted.body, content_type="application/json")
        return None

    def take(self, path, body):
        with self.state.lock:
            for s in self._scripts:
                if s.path == path and (s.when is None or s.when(body)) and (s.times is None or s.times > 0):
                    if s.times is not None:
                        s.times -= 1
                    s.arrivals.append(time.monotonic())
                    return s
            return None


def _json_response(obj, status=200):
    return web.Response(status=status, body=compact(obj), content_type="application/json")


def _fail(status, text):
    return _json_response({"ok": False, "error": text}, status)


def _strict_b64(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw if base64.b64encode(raw).decode() == text else None


def bearer_grant(state, request):
    """(account, host_only) of the request's bearer token, or None."""
    auth = request.headers.get("Authorization", "")
    if not auth.startswith("Bearer "):
        return None
    return state.token_grant(auth[len("Bearer "):])


def register(app, state, service):
    rest = RestControls(service, state)
    service.rest = rest

    def route(method, path, handler, want_json):
        async def wrapped(request):
            raw = await request.read()
            body = None
            if want_json:
                if request.headers.get("Content-Type") != "application/json":
                    return _fail(415, "expected application/json")
                try:
                    body = json.loads(raw.decode("utf-8"))
                except (UnicodeDecodeError, json.JSONDecodeError):
                    return _fail(400, "invalid JSON")
                if not isinstance(body, dict):
                    return _fail(400, "expected a JSON object")
            answer = await rest.answer(path, body)
            if answer is not None:
                return answer
            return await handler(request, body)
        app.router.add_route(method, path, wrapped)

    def grant_of(request):
        return bearer_grant(state, request)

    def account_answer(account, token, **extra):
        return _json_response(dict(ok=True, accessToken=token,
                                   account={"accountId": account.id, "displayName": account.display_name}, **extra))

    async def web_session(request, body):
        if set(body) != {"pollChallenge", "provider"} or not all(isinstance(v, str) for v in body.values()):
            return _fail(400, "expected pollChallenge and provider")
        sid = state.new_id("signin")
        with state.lock:
            rest.sessions[body["pollChallenge"]] = SignInSession(sid, body["provider"], body["pollChallenge"])
            url = rest.launch_url or "%s/oauth/%s?session=%s" % (
                service.url, urllib.parse.quote(body["provider"], safe=""), sid)
        return _json_response({"ok": True, "launchUrl": url, "sessionId": sid})

    async def poll(request, body):
        verifier = body.get("pollVerifier")
        if set(body) != {"pollVerifier"} or not isinstance(verifier, str):
            return _fail(400, "expected pollVerifier")
        with state.lock:
            session = rest.sessions.get(poll_challenge(verifier))
            if not session:
                return _json_response({"ok": False, "status": "EXPIRED", "error": "unknown or expired sign-in"})
            session.polls += 1
            if session.polls < rest.complete_on_poll:
                return _json_response({"ok": True, "status": "PENDING"})
            del rest.sessions[session.challenge]
            account = rest.sign_in_account or state.add_account()
        return account_answer(account, account.token, status="COMPLETED")

    async def pairing_claim(request, body):
        code = body.get("pairingCode")
        if set(body) != {"pairingCode"} or not isinstance(code, str):
            return _fail(400, "expected pairingCode")
        with state.lock:
            account = rest.pairing_codes.pop(code, None)
        if not account:
            return _fail(404, "유효하지 않거나 만료된 등록 코드입니다.")
        return account_answer(account, state.issue_token(account, host_only=True))

    async def register_device(request, body):
        grant = grant_of(request)
        if not grant:
            return _fail(401, "unauthorized")
        account, host_only = grant
        if set(body) != REGISTER_KEYS:
            return _fail(400, "registration fields: %s" % sorted(body))
        ts = body["timestamp"]
        if not all(isinstance(body[k], str) for k in REGISTER_KEYS - {"timestamp"}) or \
                not isinstance(ts, int) or isinstance(ts, bool):
            return _fail(400, "registration field types")
        role = body["role"]
        if role not in ("host", "viewer") or body["platform"] != "windows":
            return _fail(400, "role or platform")
        public_key = _strict_b64(body["ed25519PublicKey"])
        signature = _strict_b64(body["signature"])
        if not public_key or len(public_key) != 32 or not signature or len(signature) != 64:
            return _fail(400, "key or signature encoding")
        if abs(ts - time.time()) > TIMESTAMP_WINDOW:
            return _fail(400, "stale timestamp")
        try:
            nacl.signing.VerifyKey(public_key).verify(
                registration_text(account.id, role, public_key, ts).encode(), signature)
        except nacl.exceptions.BadSignatureError:
            return _fail(400, "registration signature does not verify")
        if role == "viewer" and host_only:
            return _fail(403, HOST_ONLY_ERROR)
        with state.lock:
            device = next((d for d in state.devices.values() if d.account_id == account.id and d.role == role
                           and d.public_key == body["ed25519PublicKey"]), None)
            if device is None:
                device = state.add_device(account_id=account.id, role=role, public_key=body["ed25519PublicKey"])
            device.name = body["deviceName"]
            device.platform = body["platform"]
            device.os_version = body["osVersion"]
            device.key_fingerprint = hashlib.sha256(public_key).hexdigest()
        state.notify()
        return _json_response({"ok": True, "device": {"deviceId": device.id, "role": role}})

    async def device_list(request, body):
        grant = grant_of(request)
        if not grant:
            return _fail(401, "unauthorized")
        account, host_only = grant
        if host_only:
            return _fail(403, HOST_ONLY_ERROR)
        with state.lock:
            hosts = [{"deviceId": d.id, "deviceName": d.name, "platform": d.platform, "publicKey": d.public_key,
                      "keyFingerprint": d.key_fingerprint, "osVersion": d.os_version, "isOnline": d.online}
                     for d in state.devices.values() if d.account_id == account.id and d.role == "host"]
        return _json_response({"ok": True, "hosts": hosts})

    route("POST", WEB_SESSION, web_session, True)
    route("POST", POLL, poll, True)
    route("POST", PAIRING_CLAIM, pairing_claim, True)
    route("POST", REGISTER, register_device, True)
    route("GET", DEVICES, device_list, False)
