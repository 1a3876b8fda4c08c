"""In-memory accounts, devices and the request log of the fake service."""
import dataclasses
import threading
import time
from typing import Dict, List, Optional, Tuple


@dataclasses.dataclass
class Account:
    id: str
    token: str
    display_name: str = "테스트 사용자"
    host_only: bool = False


@dataclasses.dataclass
class Device:
    id: str
    account_id: str
    role: str                  # "host" or "viewer"
    name: str = ""
    platform: str = "windows"
    public_key: str = ""       # standard Base64 of the Ed25519 public key
    key_fingerprint: str = ""
    os_version: str = ""
    online: bool = False


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    headers: Dict[str, str]
    body: bytes
    time: float


class FakeState:
    """Shared by the REST routes and the gateway; guarded by one lock because
    tests read and change it from their own thread."""

    def __init__(self):
        self.lock = threading.RLock()
        self.accounts: Dict[str, Account] = {}
        self.devices: Dict[str, Device] = {}
        self.requests: List[RecordedRequest] = []
        # Tokens issued besides each account's own: token -> (account id, host-only).
        self.tokens: Dict[str, Tuple[str, bool]] = {}
        self._next = 0
        self.changed = threading.Condition(self.lock)

    def new_id(self, prefix):
        with self.lock:
            self._next += 1
            return "%s-%d" % (prefix, self._next)

    def add_account(self, token=None, display_name="테스트 사용자", host_only=False, account_id=None):
        with self.lock:
            acc = Account(account_id or self.new_id("acc"), token or self.new_id("tok"), display_name, host_only)
            self.accounts[acc.id] = acc
            return acc

    def account_by_token(self, token) -> Optional[Account]:
        grant = self.token_grant(token)
        return grant[0] if grant else None

    def issue_token(self, account, host_only=False):
        """A further token of `account`; a registration code issues a host-only one."""
        with self.lock:
            token = self.new_id("tok")
            self.tokens[token] = (account.id, host_only)
            return token

    def token_grant(self, token):
        """(account, host-only) for a known token, else None."""
        with self.lock:
            for a in self.accounts.values():
                if a.token == token:
                    return a, a.host_only
            if token in self.tokens:
                account_id, host_only = self.tokens[token]
                account = self.accounts.get(account_id)
                return (account, host_only) if account else None
            return None

    def add_device(self, **fields):
        with self.lock:
            dev = Device(id=fields.pop("id", None) or self.new_id("dev"), **fields)
            self.devices[dev.id] = dev
            return dev

    def record(self, req: RecordedRequest):
        with self.lock:
            self.requests.append(req)
            self.changed.notify_all()

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.requests if r.path == path]

    def wait_for(self, predicate, timeout):
        """Waits until predicate() (called under the lock) is true."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("fake service: condition not met")
                self.changed.wait(left)

    def notify(self):
        with self.changed:
            self.changed.notify_all()
