"""tessera's own exchange between tessera peers, over real Reticulum on
loopback: a request and its answer that fit one packet each travel as
single unproved packets; a whole answer too big for one goes as a Resource
to a client that takes it; everything else keeps to the link stream. Every
kind of peer pair works the same: tessera with the exchange on both ends,
either end with it off, and a plain RNS peer on the stack's own buffer."""

import asyncio
import hashlib
import json
import queue
import sys
import threading
import time
from types import SimpleNamespace

import pytest

from conftest import PEERS
from tessera.client import HttpClient

sys.path.insert(0, str(PEERS))
from bodies import make_body  # noqa: E402

CONTEXT = 0x2A  # the exchange's packets


class Sent(list):
    """The contexts of the link DATA packets this process sends, an exchange
    frame once however often it was resent (a busy machine may be slower
    than the client's first resend time), and the resends apart."""

    def __init__(self):
        super().__init__()
        self.frames, self.resends = set(), 0

    def note(self, context, frame):
        if context == CONTEXT and frame in self.frames:
            self.resends += 1
            return
        if context == CONTEXT:
            self.frames.add(frame)
        self.append(context)

    def clear(self):
        super().clear()
        self.frames.clear()
        self.resends = 0


@pytest.fixture
def sent(node, monkeypatch):
    RNS = node.rns
    record = Sent()
    original = RNS.Packet.send

    def send(packet):
        if packet.packet_type == RNS.Packet.DATA and isinstance(packet.destination, RNS.Link):
            record.note(packet.context, (packet.destination.link_id, bytes(packet.data)))
        return original(packet)

    monkeypatch.setattr(RNS.Packet, "send", send)
    return record


def run(coroutine):
    return asyncio.run(coroutine)


async def requests(server, client_options, calls):
    results = []
    async with HttpClient(server.hash, server.port, **client_options) as client:
        for method, path, body in calls:
            results.append(await client.request(path, method, body=body))
    return results


TESSERA_CALLS = [
    ("GET", "/count", None),
    ("POST", "/echo", b"small body"),
    ("HEAD", "/blob/100", None),
    ("GET", "/nowhere", None),
    ("GET", "/blob/100000", None),  # too big for a packet: on the stream
    ("POST", "/echo", make_body("random", 100_000)),  # likewise
]
STOCK_CALLS = [
    ("GET", "/blob/text/10", None),
    ("POST", "/", b"small body"),
    ("GET", "/blob/random/100000", None),
    ("POST", "/", make_body("random", 100_000)),
]


def check_tessera(results):
    count, echo, head, missing, big, upload = results
    assert (count.status, echo.status, head.status, missing.status) == (200, 200, 200, 404)
    assert echo.body == b"small body" and not head.body and head.headers["content-length"] == "100"
    assert big.body == bytes(i % 251 for i in range(100_000))
    assert upload.headers["x-sha256"] == hashlib.sha256(make_body("random", 100_000)).hexdigest()


def check_stock(results):
    small, echo, big, upload = results
    assert small.body == make_body("text", 10) and echo.body == b"small body"
    assert big.body == make_body("random", 100_000) and upload.body == make_body("random", 100_000)


@pytest.mark.parametrize(
    "server_kind, client_exchange, packets",
    [
        ("tessera", True, True),
        ("tessera", False, False),
        ("tessera-off", True, False),
        ("stock", True, False),
    ],
)
def test_every_pair_of_peers_answers_alike(start_server, sent, server_kind, client_exchange, packets):
    if server_kind == "stock":
        server = start_server(app="buffer_server.py")
        calls, check = STOCK_CALLS, check_stock
    else:
        server = start_server(app="app_server.py", extra=["--no-exchange"] if server_kind == "tessera-off" else [])
        calls, check = TESSERA_CALLS, check_tessera
    check(run(requests(server, {"exchange": client_exchange}, calls)))
    # Small requests go as packets of the exchange, never else.
    assert (CONTEXT in sent) == packets
    if packets:
        # Every request but the upload; the big answer came on the stream.
        assert sent.count(CONTEXT) == 5, sent


def test_a_link_of_small_exchanges_opens_its_stream_for_a_first_upload(start_server, sent):
    """The server opens a link's stream only as it is needed: here the
    client's first piece of an upload, after small exchanges in packets,
    reaches a link that had no stream until then."""
    server = start_server(app="app_server.py")
    body = make_body("random", 100_000)
    before, upload, after = run(requests(server, {}, [("GET", "/count", None), ("POST", "/echo", body),
                                                      ("GET", "/count", None)]))
    assert (before.status, upload.status, after.status) == (200, 200, 200)
    assert upload.headers["x-sha256"] == hashlib.sha256(body).hexdigest()
    assert sent.count(CONTEXT) == 2, sent  # the small GETs


def test_the_server_says_it_speaks_the_exchange(node, start_server, sent, monkeypatch):
    """In its announce (a capability bit and the context), and in a field of
    the first answer on each link's stream, for a client that never heard
    the announce: that client takes the exchange from its next request."""
    from RNS.vendor import umsgpack

    on, off = start_server(app="app_server.py"), start_server(app="app_server.py", extra=["--no-exchange"])
    # Capabilities: the exchange (1), the link stream's credit (2), answers as a Resource (4).
    assert umsgpack.unpackb(node.rns.Identity.recall_app_data(on.hash))[4:] == [7, CONTEXT]
    assert umsgpack.unpackb(node.rns.Identity.recall_app_data(off.hash))[4:] == []

    monkeypatch.setattr(node.rns.Identity, "recall_app_data", staticmethod(lambda destination_hash: None))
    calls = [("GET", "/count", None)] * 3
    first, second, third = run(requests(on, {}, calls))
    assert first.headers["tessera-exchange"] == f"{CONTEXT}; credit; resource"
    assert "tessera-exchange" not in second.headers and "tessera-exchange" not in third.headers
    assert sent.count(CONTEXT) == 2
    sent.clear()
    (plain,) = run(requests(off, {}, calls[:1]))
    assert "tessera-exchange" not in plain.headers and sent.count(CONTEXT) == 0


def test_a_post_repeated_by_the_client_runs_its_handler_once(start_server, node, monkeypatch):
    """Answers lost on the way back: the client sends the request again (a
    fresh packet each time), and the server answers from what it kept."""
    RNS = node.rns
    server = start_server(app="app_server.py")
    lost = {"left": 2}
    original = RNS.Link.decrypt

    def decrypt(link, data):
        plaintext = original(link, data)
        # The answers to the client's POST (frames of kind 2 whose compact head,
        # ended by a zero byte, carries the body "1"), lost twice.
        if plaintext and plaintext[:1] == b"\x02" and plaintext.endswith(b"\x001") and lost["left"]:
            lost["left"] -= 1
            return None
        return plaintext

    monkeypatch.setattr(RNS.Link, "decrypt", decrypt)

    async def go():
        async with HttpClient(server.hash, server.port) as client:
            once = await client.post("/tally", b"only-once")
            tally = await client.get("/tally")
        return once, tally

    once, tally = run(go())
    assert lost["left"] == 0 and once.body == b"1"
    assert json.loads(tally.body) == {"only-once": 1}


def test_a_post_slower_than_the_client_resends_runs_once(start_server, sent):
    """The client resends while the handler works (its first resend comes
    after at most half a second on loopback); the server says the request is
    in progress rather than run it again, and the one answer comes once it
    is ready."""
    server = start_server(app="app_server.py")

    async def go():
        async with HttpClient(server.hash, server.port) as client:
            slow = await client.post("/tally", b"slow-one", headers={"X-Delay": "2"})
            tally = await client.get("/tally")
        return slow, tally

    slow, tally = run(go())
    assert slow.status == 200 and slow.body == b"1"
    assert json.loads(tally.body) == {"slow-one": 1}
    assert sent.count(CONTEXT) == 2 and sent.resends >= 1  # the POST (resent), then the GET


@pytest.fixture
def slower_path(node, monkeypatch):
    """Packets into this process arrive `late.seconds` after they came
    (0 at first), in order, as on a path whose round trip grew."""
    RNS = node.rns
    original = RNS.Transport.inbound
    arrived = queue.Queue()
    late = SimpleNamespace(seconds=0.0)

    def inbound(raw, interface=None, *args, **kwargs):
        arrived.put((time.monotonic() + late.seconds, raw, interface, args, kwargs))

    def deliver():
        while (item := arrived.get()) is not None:
            due, raw, interface, args, kwargs = item
            time.sleep(max(0.0, due - time.monotonic()))
            original(raw, interface, *args, **kwargs)

    thread = threading.Thread(target=deliver, daemon=True)
    thread.start()
    monkeypatch.setattr(RNS.Transport, "inbound", staticmethod(inbound))
    yield late
    monkeypatch.undo()
    arrived.put(None)
    thread.join()


def test_a_round_trip_grown_past_the_resend_time_costs_few_resends(start_server, sent, slower_path):
    """The answers of a link come 0.7 s later from some request on, past the
    resend time its fast exchanges gave: a request resent is not measured,
    so the client keeps its doubled resend time until one that was not
    resent measures the new round trip, rather than resend every request."""
    server = start_server(app="app_server.py")

    async def go():
        async with HttpClient(server.hash, server.port) as client:
            for _ in range(3):
                await client.get("/count")
            slower_path.seconds = 0.7
            return [await client.get("/count") for _ in range(10)]

    assert [answer.status for answer in run(go())] == [200] * 10
    assert sent.count(CONTEXT) == 13 and sent.resends <= 4, sent.resends


@pytest.fixture
def radio_mtu(node, monkeypatch):
    """Links this process opens keep the stack's base MTU (500 bytes, as on
    a LoRa-class radio) instead of the TCP interface's large one."""
    monkeypatch.setattr(node.rns.Reticulum, "link_mtu_discovery", staticmethod(lambda: False))


@pytest.fixture
def resources(node, monkeypatch):
    """The Resources this process accepted: (request id, size) of each."""
    RNS = node.rns
    accepted = []
    original = RNS.Resource.accept

    def accept(packet, *args, **kwargs):
        advertised = RNS.ResourceAdvertisement.unpack(packet.plaintext)
        accepted.append((advertised.q, advertised.d))
        return original(packet, *args, **kwargs)

    monkeypatch.setattr(RNS.Resource, "accept", staticmethod(accept))
    return accepted


@pytest.fixture
def old_client(node, monkeypatch):
    """Makes this process's client send REQUEST frames as a client from
    before answers as a Resource did: without the flag that says it takes one."""
    RNS = node.rns
    original = RNS.Packet.__init__

    def init(packet, destination, data, *args, context=RNS.Packet.NONE, **kwargs):
        if context == CONTEXT and data[:1] == b"\x81":
            data = b"\x01" + data[1:]
        original(packet, destination, data, *args, context=context, **kwargs)

    monkeypatch.setattr(RNS.Packet, "__init__", init)


@pytest.mark.parametrize("size", [10 * 1024, 200 * 1024])
@pytest.mark.parametrize("flag", ["takes", "old"])
def test_an_answer_too_big_for_a_packet_comes_whole(request, start_server, sent, resources, radio_mtu, size, flag):
    """Between tessera peers, as one Resource marked with the request's id
    (the request's packet is its only packet of the exchange: the Resource
    acknowledges it); to a client that does not say it takes one, on the
    stream."""
    if flag == "old":
        request.getfixturevalue("old_client")
    server = start_server(app="app_server.py")
    first, second = run(requests(server, {}, [("GET", f"/blob/{size}", None)] * 2))
    for answer in (first, second):
        assert answer.status == 200 and answer.body == bytes(i % 251 for i in range(size))
    assert sent.count(CONTEXT) == 2
    if flag == "takes":
        # ANSWER_AS_RESOURCE (5) for request ids 0 and 1, compact form (1).
        assert [q for q, _ in resources] == [b"\x05\x00\x00\x01", b"\x05\x00\x01\x01"]
    else:
        assert resources == []


def test_a_failed_resource_fails_the_request_as_a_lost_link(start_server, node, resources, radio_mtu, monkeypatch):
    """The Resource of an answer fails at the client: a GET is sent again on
    a new link and answered; a POST is not sent again."""
    RNS = node.rns
    server = start_server(app="app_server.py")
    accept = RNS.Resource.accept
    fail = {"next": False}

    def failing(packet, *args, **kwargs):
        resource = accept(packet, *args, **kwargs)
        if fail["next"]:
            fail["next"] = False
            resource.cancel()
        return resource

    monkeypatch.setattr(RNS.Resource, "accept", staticmethod(failing))

    async def go():
        async with HttpClient(server.hash, server.port) as client:
            fail["next"] = True
            got = await client.get("/blob/20000")
            fail["next"] = True
            with pytest.raises(Exception) as failed:
                await client.post("/blob/20000", b"small body")
            return got, failed.value

    got, error = run(go())
    assert got.body == bytes(i % 251 for i in range(20_000)) and len(resources) == 3
    assert type(error).__name__ == "TransportError" and str(error) == "Connection closed"


def test_a_resource_the_client_did_not_ask_for_is_refused(start_server, node, resources, radio_mtu, monkeypatch):
    """The first answer's advertisement arrives marked with another request:
    the client refuses it, the server ends the link, and the GET is sent
    again on a new one."""
    RNS = node.rns
    server = start_server(app="app_server.py")
    unpack = RNS.ResourceAdvertisement.unpack
    marks = []

    def misread(plaintext):
        advertised = unpack(plaintext)
        if not marks or marks[0] == advertised.h:
            marks[:1] = [advertised.h]
            advertised.q = b"\x05\x00\x09\x01"  # ANSWER_AS_RESOURCE of request 9, never sent
        return advertised

    monkeypatch.setattr(RNS.ResourceAdvertisement, "unpack", staticmethod(misread))
    (got,) = run(requests(server, {}, [("GET", "/blob/20000", None)]))
    assert got.body == bytes(i % 251 for i in range(20_000))
    assert len(resources) == 1 and resources[0][0] == b"\x05\x00\x00\x01"
