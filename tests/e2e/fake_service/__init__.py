"""The project's own fake of the web service: REST paths and the signaling
gateway, on 127.0.0.1 with a free port, from in-memory accounts and devices.
Every request is recorded so tests can assert on the exact bytes sent."""
from .server import FakeService  # noqa: F401
from .state import Account, Device, FakeState  # noqa: F401
