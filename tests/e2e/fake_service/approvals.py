"""Phone approval of the fake service: "/v1/remote/2fa/create" and
"/v1/remote/2fa/status", approval by a status poll or by a "2fa_approved"
push on the viewer's gateway connection, and an admin interface over HTTP
for tools that run outside the test process (the viewer driver, the demo).

Tests steer it through service.approvals (Approvals): approve or reject a
request, change or drop grant fields, approve on its own after a delay.
Scripted answers of any kind (delays, missing fields) go through
service.rest.script as for every other REST route.

Admin routes (JSON bodies, loopback only like the whole fake):
  POST /admin/2fa/approve {"requestId"?, "via": "poll"|"push", "grant"?: {...}}
  POST /admin/2fa/reject {"requestId"?}
  GET  /admin/2fa/requests
Without "requestId" the latest request is meant."""
import asyncio
import dataclasses
import json
import secrets
from typing import Any, Dict, Optional

from .rest import _json_response as _json, bearer_grant

CREATE = "/v1/remote/2fa/create"
STATUS = "/v1/remote/2fa/status"


@dataclasses.dataclass
class ApprovalRequest:
    id: str
    short_code: str
    account_id: str
    host_device_id: str
    viewer_device_id: str
    status: str = "PENDING"           # PENDING, APPROVED (visible to polls), REJECTED
    grant: Optional[Dict[str, Any]] = None
    polls: int = 0


class Approvals:
    def __init__(self, service, state):
        self.service = service
        self.state = state
        self.requests = []
        self.duration_sec = 3600
        self.ice_servers = None          # None: no "iceServers" in grants
        self.auto = None                 # None, "poll" or "push": approve every request on its own
        self.auto_delay = 0.0

    # ---- for tests (any thread) ----------------------------------------------

    def latest(self):
        with self.state.lock:
            return self.requests[-1] if self.requests else None

    def wait_request(self, timeout=15, count=1):
        self.state.wait_for(lambda: len(self.requests) >= count, timeout)
        return self.requests[count - 1]

    def grant_for(self, req, **overrides):
        """The grant fields the service would give; overrides replace them (None drops one)."""
        with self.state.lock:
            host = self.state.devices.get(req.host_device_id)
        grant = {"grantToken": "gt-" + secrets.token_hex(8), "grantId": "grant-" + secrets.token_hex(6),
                 "durationSec": self.duration_sec,
                 "host": {"publicKey": host.public_key if host else "",
                          "keyFingerprint": host.key_fingerprint if host else ""}}
        if self.ice_servers is not None:
            grant["iceServers"] = self.ice_servers
        for k, v in overrides.items():
            if v is None:
                grant.pop(k, None)
            else:
                grant[k] = v
        return grant

    def approve(self, req=None, via="poll", **overrides):
        """Approves the request (default: the latest): its next status poll
        answers APPROVED ("poll"), or the viewer's gateway connection gets
        "2fa_approved" now ("push", the status stays PENDING)."""
        req = req or self.latest()
        grant = self.grant_for(req, **overrides)
        with self.state.lock:
            req.grant = grant
            if via == "poll":
                req.status = "APPROVED"
        self.state.notify()
        if via == "push":
            self.service.gateway.push(req.viewer_device_id,
                                      dict(grant, type="2fa_approved", requestId=req.id))
        return grant

    def reject(self, req=None):
        req = req or self.latest()
        with self.state.lock:
            req.status = "REJECTED"
        self.state.notify()

    def _find(self, request_id):
        with self.state.lock:
            if request_id is None:
                return self.requests[-1] if self.requests else None
            return next((r for r in self.requests if r.id == request_id), None)


def register(app, state, service):
    approvals = Approvals(service, state)
    service.approvals = approvals
    rest = service.rest

    def account_of(request):
        grant = bearer_grant(state, request)
        return grant[0] if grant else None

    scripted = rest.answer

    async def create(request):
        raw = await request.read()
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            return _json({"ok": False, "error": "invalid JSON"}, 400)
        answer = await scripted(CREATE, body)
        if answer is not None:
            return answer
        account = account_of(request)
        if account is None:
            return _json({"ok": False, "error": "unauthorized"}, 401)
        if not isinstance(body, dict) or set(body) != {"hostDeviceId", "viewerDeviceId"} or \
                not all(isinstance(v, str) for v in body.values()):
            return _json({"ok": False, "error": "expected hostDeviceId and viewerDeviceId"}, 400)
        with state.lock:
            host = state.devices.get(body["hostDeviceId"])
            viewer = state.devices.get(body["viewerDeviceId"])
            if not host or host.account_id != account.id or host.role != "host":
                return _json({"ok": False, "error": "대상 컴퓨터를 찾을 수 없습니다."}, 404)
            if not viewer or viewer.account_id != account.id or viewer.role != "viewer":
                return _json({"ok": False, "error": "뷰어 기기를 찾을 수 없습니다."}, 404)
            req = ApprovalRequest(state.new_id("req"), "%06d" % secrets.randbelow(1000000), account.id,
                                  host.id, viewer.id)
            approvals.requests.append(req)
        state.notify()
        if approvals.auto:
            async def later():
                await asyncio.sleep(approvals.auto_delay)
                await asyncio.to_thread(approvals.approve, req, approvals.auto)
            asyncio.get_running_loop().create_task(later())
        return _json({"ok": True, "requestId": req.id, "shortCode": req.short_code})

    async def status(request):
        answer = await scripted(STATUS, None)
        if answer is not None:
            return answer
        account = account_of(request)
        if account is None:
            return _json({"ok": False, "error": "unauthorized"}, 401)
        req = approvals._find(request.query.get("requestId", ""))
        if req is None or req.account_id != account.id:
            return _json({"ok": False, "status": "EXPIRED"})
        with state.lock:
            req.polls += 1
            if req.status == "APPROVED":
                return _json(dict(req.grant, ok=True, status="APPROVED"))
            return _json({"ok": True, "status": req.status})

    async def admin_approve(request):
        body = await request.json()
        req = approvals._find(body.get("requestId"))
        if req is None:
            return _json({"ok": False, "error": "no such request"}, 404)
        grant = await asyncio.to_thread(approvals.approve, req, body.get("via", "poll"), **body.get("grant", {}))
        return _json({"ok": True, "requestId": req.id, "grant": grant})

    async def admin_reject(request):
        body = await request.json()
        req = approvals._find(body.get("requestId"))
        if req is None:
            return _json({"ok": False, "error": "no such request"}, 404)
        approvals.reject(req)
        return _json({"ok": True, "requestId": req.id})

    async def admin_requests(request):
        with state.lock:
            return _json({"requests": [{"requestId": r.id, "shortCode": r.short_code, "status": r.status,
                                        "hostDeviceId": r.host_device_id, "viewerDeviceId": r.viewer_device_id,
                                        "polls": r.polls} for r in approvals.requests]})

    app.router.add_post(CREATE, create)
    app.router.add_get(STATUS, status)
    app.router.add_post("/admin/2fa/approve", admin_approve)
    app.router.add_post("/admin/2fa/reject", admin_reject)
    app.router.add_get("/admin/2fa/requests", admin_requests)
