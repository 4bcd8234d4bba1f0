"""Shared fixtures: the pytest process is a node of a private loopback
Reticulum network, and every server under test runs as its own process;
the small fake stack stands in for the network in the unit tier.

The tiers are folders (tests/README.md says which test goes where); each
folder's tests carry its marker, so `-m "not system"` leaves out the tier
that needs third-party programs and `make test-fast` runs tests/unit alone."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).parent
ROOT = TESTS.parent
PEERS = TESTS / "peers"
APPS = TESTS / "apps"
sys.path.insert(0, str(ROOT / "tools"))

from loopback import Node, Server, SharedInstance, free_port, wait_for  # noqa: E402,F401
from webservers import Nginx, Uvicorn  # noqa: E402


# The tiers whose tests carry a marker of the folder's name (registered in pyproject.toml).
SLOW_TIERS = ("e2e", "system")
# What only a network gives: a unit test asking for one belongs in e2e/.
NETWORK_FIXTURES = {"node", "start_server", "shared_instance", "nginx", "upstream_app"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        tier = item.path.relative_to(TESTS).parts[0]
        if tier in SLOW_TIERS:
            item.add_marker(getattr(pytest.mark, tier))
        elif tier == "unit" and NETWORK_FIXTURES & set(item.fixturenames):
            raise pytest.UsageError(f"{item.nodeid} uses {sorted(NETWORK_FIXTURES & set(item.fixturenames))}: "
                                    "tests over a network go in tests/e2e or tests/system")


@pytest.fixture(scope="session")
def node(tmp_path_factory) -> Node:
    return Node(tmp_path_factory.mktemp("rns"))


@pytest.fixture(scope="module")
def shared_instance(tmp_path_factory) -> SharedInstance:
    """rnsd holding the shared instance of a private configuration: programs
    given its `config` attach to it as local clients."""
    rnsd = SharedInstance(tmp_path_factory.mktemp("rnsd"))
    yield rnsd
    rnsd.interrupt()


@pytest.fixture
def start_server(node, tmp_path):
    """Starts server processes: the command-line server, or a test app from tests/peers."""
    started: list[Server] = []

    def start(port: int | None = None, app: str | None = None, identity: Path | None = None,
              extra: list[str] | None = None, name: str = "server") -> Server:
        port = port or free_port() % 60000 + 1
        identity = identity or tmp_path / f"{name}-id" / "identity"
        if app:
            args = [sys.executable, str(PEERS / app), str(port)]
        else:
            args = [sys.executable, "-m", "tessera.server", str(port)]
        args += ["--identity", str(identity)] + (extra or [])
        server = Server(node, tmp_path / f"{name}-{len(started)}", args, port)
        started.append(server)
        return server

    yield start
    for server in started:
        server.interrupt()


@pytest.fixture
def fake_stack():
    import tessera
    from fakestack import FakeStack

    stack = FakeStack()
    previous = tessera._set_stack(stack)
    yield stack
    tessera._set_stack(previous)


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    """nginx on a free port; put files in `nginx.root` to serve them."""
    tmp = tmp_path_factory.mktemp("nginx")
    root = tmp / "www"
    root.mkdir()
    server = Nginx(tmp / "run", root)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def upstream_app(tmp_path_factory):
    """tests/peers/upstream_app.py under uvicorn on a free port."""
    server = Uvicorn(tmp_path_factory.mktemp("uvicorn"), "upstream_app:app", PEERS)
    yield server
    server.stop()
