"""tessera's own link stream against the stack's own buffer, both ways, over
real Reticulum on loopback: a plain RNS peer using the stack's stream
reader and writer talks to tessera's server, and tessera's client talks to a
plain RNS server using RNS.Buffer. Bodies compressible and not, of every
size class around a piece (16,295 bytes carried, 16,384 at most inflated)."""

import asyncio
import hashlib
import sys
import threading
import time

import pytest

from conftest import PEERS
from probe import split_response
from tessera.client import HttpClient

sys.path.insert(0, str(PEERS))
from bodies import make_body  # noqa: E402

# Tiny; around a piece of the link (its channel carries 16,295 data bytes on
# TCP) and around the largest inflated piece (16,384); many pieces.
SIZES = [1, 16_200, 16_295, 16_384, 16_500, 200_000]


class StockPeer:
    """A plain RNS program on the stack's own stream classes (RNS.Buffer's
    raw reader on stream 1, raw writer on stream 0), counting the compressed
    pieces it reads."""

    def __init__(self, node, server):
        RNS = node.rns
        self.RNS = RNS
        identity = RNS.Identity.recall(server.hash)
        destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP",
                                      str(server.port))
        up = threading.Event()
        self.link = RNS.Link(destination, established_callback=lambda link: up.set())
        assert up.wait(15), "link not established"
        self.cond = threading.Condition()
        self.data = bytearray()
        channel = self.link.get_channel()
        self.reader = RNS.RawChannelReader(1, channel)
        self.reader.add_ready_callback(self._ready)
        self.writer = RNS.RawChannelWriter(0, channel)

    def _ready(self, ready):
        with self.cond:
            self.data.extend(self.reader.read(max(ready, 1)) or b"")
            self.cond.notify_all()

    def send(self, data: bytes, timeout: float = 60) -> None:
        # The stack's writer takes up to 16 KiB a call, compressing when it can.
        view, deadline = memoryview(data), time.monotonic() + timeout
        while view:
            sent = self.writer.write(view)
            view = view[sent:]
            if not sent:
                assert time.monotonic() < deadline and self.link.status != self.RNS.Link.CLOSED, "send stalled"
                time.sleep(0.002)

    def response(self, timeout: float = 60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while (parsed := split_response(self.data)) is None:
                assert self.cond.wait(max(0.0, deadline - time.monotonic())), f"no answer; have {len(self.data)} bytes"
        (status, headers, body), used = parsed
        del self.data[:used]
        return status, headers, body


@pytest.fixture
def compressed_pieces(node):
    """Counts the compressed pieces this process's stack readers unpack."""
    module = sys.modules[node.rns.RawChannelReader.__module__]
    original = module.StreamDataMessage.unpack
    count = [0]

    def unpack(self, raw):
        original(self, raw)
        count[0] += self.compressed

    module.StreamDataMessage.unpack = unpack
    yield count
    module.StreamDataMessage.unpack = original


def module_server(node, tmp_path_factory, script: str, name: str):
    """A peer of tests/peers serving the module's tests, on its own identity."""
    from loopback import Server, free_port

    port = free_port() % 60000 + 1
    root = tmp_path_factory.mktemp(name)
    return Server(node, root, [sys.executable, str(PEERS / script), str(port), "--identity", str(root / "id")], port)


@pytest.fixture(scope="module")
def tessera_app(node, tmp_path_factory):
    server = module_server(node, tmp_path_factory, "app_server.py", "interop-app")
    yield server
    server.interrupt()


@pytest.fixture(scope="module")
def buffer_server(node, tmp_path_factory):
    server = module_server(node, tmp_path_factory, "buffer_server.py", "interop-buffer")
    yield server
    server.kill()


@pytest.mark.parametrize("kind", ["random", "text"])
def test_stock_peer_to_tessera_server(node, tessera_app, compressed_pieces, kind):
    peer = StockPeer(node, tessera_app)
    try:
        for size in SIZES:
            body = make_body(kind, size)
            # Up: the stack's writer cuts and compresses; tessera's reader reassembles.
            peer.send(f"POST /echo HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode() + body)
            status, headers, echoed = peer.response()
            assert status == 200 and headers["x-sha256"] == hashlib.sha256(body).hexdigest(), size
            # Down: tessera's writer, the stack's reader.
            assert echoed == body, size
        # tessera compresses only what shrinks: the text's large echoes, not random bytes.
        assert (compressed_pieces[0] > 0) == (kind == "text")
        # A pattern whose bytes are evenly spread still compresses (repeats).
        peer.send(b"GET /blob/200000 HTTP/1.1\r\n\r\n")
        before = compressed_pieces[0]
        status, _, blob = peer.response()
        assert status == 200 and blob == bytes(i % 251 for i in range(200_000))
        assert compressed_pieces[0] > before
    finally:
        peer.link.teardown()


def test_stock_peer_is_granted_no_credit_however_much_it_carries(node, tessera_app):
    """tessera's stream grants credit only to a peer that sent one: an unknown
    message type would stall the stack's channel for good."""
    peer = StockPeer(node, tessera_app)
    try:
        body = make_body("random", 3 * 1024 * 1024)  # past the credit window both ways
        peer.send(f"POST /echo HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        status, _, echoed = peer.response()
        assert status == 200 and echoed == body
    finally:
        peer.link.teardown()


@pytest.mark.parametrize("kind", ["random", "text"])
def test_tessera_client_to_stock_server(node, buffer_server, tmp_path, kind):
    async def exchanges():
        client = HttpClient(buffer_server.hexhash, buffer_server.port,
                            identity_path=str(tmp_path / "client-id"), request_timeout=60)
        results = []
        async with client:
            for size in SIZES:
                body = make_body(kind, size)
                up = await client.post("/echo", body)
                down = await client.get(f"/blob/{kind}/{size}")
                results.append((size, body, up, down))
        return results

    results = asyncio.run(exchanges())
    for size, body, up, down in results:
        assert up.status == 200 and up.headers["x-sha256"] == hashlib.sha256(body).hexdigest(), size
        assert up.body == body, size
        assert down.status == 200 and down.body == make_body(kind, size), size
    # The client compresses what shrinks: large text, never random bytes.
    assert (int(results[-1][3].headers["x-compressed"]) > 0) == (kind == "text")


def test_both_ends_on_the_stack_buffer_when_asked(node, start_server, tmp_path, monkeypatch):
    """TESSERA_STACK_BUFFER=1 puts a link back on the stack's own buffer, at either end."""
    server = start_server(app="app_server.py", name="app")
    monkeypatch.setenv("TESSERA_STACK_BUFFER", "1")
    stacked = start_server(app="app_server.py", name="stacked")
    body = make_body("text", 40_000)

    async def exchange(target):
        async with HttpClient(target.hexhash, target.port, identity_path=str(tmp_path / "client-id")) as client:
            return await client.post("/echo", body)

    for target in (server, stacked):
        answer = asyncio.run(exchange(target))
        assert answer.status == 200 and answer.body == body
