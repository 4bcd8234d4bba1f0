"""HttpClient against the small fake stack: the failures a real network
can't produce on demand (no path, an unknown server, a link that never comes
up, a read that raises, a stream that ends, a late answer, a link that closes
in the middle of an exchange)."""

import asyncio
import gc
import random
import threading
import time
import weakref

import pytest

from fakestack import FakeDestination, FakeIdentity, FakeLink
from tessera.client import HttpClient, TransportError
from tessera.types import HttpParserError

SERVER = bytes.fromhex("00112233445566778899aabbccddeeff")
HOST = b"Host: 00112233445566778899aabbccddeeff.rns\r\n"


def run(coroutine):
    return asyncio.run(coroutine)


def response(body: bytes, status: str = "200 OK", extra: str = "") -> bytes:
    return f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n{extra}\r\n".encode() + body


def request_complete(data: bytes) -> bool:
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(rest) >= int(value)
    return True


class Peer:
    """The server's end of every fake link: collects the requests the client
    sends on stream 0 and plays the next scripted answer for each. An answer
    is bytes (one delivery), a list of bytes (one delivery each), or a
    function of the link. Answers come on threads of their own, as the
    stack's receive thread is not the sender's."""

    def __init__(self, stack):
        self.requests: list[bytes] = []
        self.answers: list = []
        self.links: list[FakeLink] = []
        self.pending: dict[int, bytearray] = {}
        peer = self
        base = stack.Link

        class Link(base):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                peer.links.append(self)
                self.channel.on_sent = lambda message: peer.wrote(self, message.data)

        stack.Link = Link

    def wrote(self, link, data):
        buffer = self.pending.setdefault(id(link), bytearray())
        buffer += data
        if not request_complete(bytes(buffer)):
            return
        self.requests.append(bytes(buffer))
        buffer.clear()
        answer = self.answers.pop(0) if self.answers else None
        if answer is None:
            return
        if callable(answer):
            threading.Thread(target=answer, args=(link,)).start()
            return
        chunks = [answer] if isinstance(answer, bytes) else answer
        threading.Thread(target=lambda: [link.deliver(c, 1) for c in chunks]).start()


@pytest.fixture
def peer(fake_stack):
    return Peer(fake_stack)


@pytest.fixture
def client(fake_stack, peer, tmp_path):
    fake_stack.Transport.paths.add(SERVER)
    fake_stack.known[SERVER] = server = FakeIdentity()

    class Destination(FakeDestination):
        """Named as Reticulum names it: the server's identity and port 80 make SERVER."""

        def __init__(self, identity, *args):
            super().__init__(identity, *args)
            self.hexhash = SERVER.hex() if identity is server and args[-1] == "80" else "ee" * 16

    fake_stack.Destination = Destination
    return HttpClient(SERVER.hex(), 80, identity_path=str(tmp_path / "id" / "identity"),
                      connect_timeout=5.0, request_timeout=10.0)


def test_constructor_takes_hex_text_or_bytes(tmp_path):
    by_text = HttpClient(" 00112233 445566778899AABBCCDDEEFF", 80)
    by_bytes = HttpClient(SERVER, 80, identity_path=str(tmp_path / "x"))
    assert by_text._destination_hash == by_bytes._destination_hash == SERVER
    assert by_text._identity_path == HttpClient._default_identity_path()
    assert (by_text._link, by_text._identity, by_text.is_connected) == (None, None, False)
    assert HttpClient(f" <{SERVER.hex()}> ", 80)._destination_hash == SERVER


@pytest.mark.parametrize("destination, port, message", [
    ("00zz" * 8, 80, "destination hash is not hexadecimal: '" + "00zz" * 8 + "'"),
    ("<00ff>", 80, r"destination hash must be 16 bytes \(32 hexadecimal digits\), not 2"),
    (SERVER + b"\0", 80, r"destination hash must be 16 bytes \(32 hexadecimal digits\), not 17"),
    (SERVER, 65536, "port must be between 0 and 65535, not 65536"),
    (SERVER, -1, "port must be between 0 and 65535, not -1"),
])
def test_bad_destinations_and_ports_are_refused_at_once(destination, port, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        HttpClient(destination, port)


def test_a_port_whose_destination_is_not_the_hash_opens_no_link(client, peer):
    other = HttpClient(SERVER, 81, identity_path=client._identity_path)
    with pytest.raises(TransportError, match=f"^Destination <{SERVER.hex()}> does not match port 81$"):
        run(other.get("/"))
    assert peer.links == []


# ---- connecting ----

# A path is asked for only when none is known, and asked again while it
# does not come (a request or its answer may be lost on a radio link).
@pytest.mark.parametrize("has_path, known, message, path_requests", [
    (False, True, "Timeout waiting for path to server", 3),
    (True, False, "Could not recall server identity", 0),
])
def test_connect_fails_without_path_or_identity(client, fake_stack, peer, has_path, known, message, path_requests):
    if not has_path:
        fake_stack.Transport.paths.clear()
    if not known:
        fake_stack.known.clear()
    client._connect_timeout = 0.3
    with pytest.raises(TransportError, match=f"^{message}$"):
        run(client.connect())
    assert fake_stack.Transport.path_requests == path_requests
    assert (client._link, peer.links) == (None, [])
    assert client._identity is not None  # loaded before the path step, kept for the next try


class NeverUp(FakeLink):
    def __init__(self, destination=None, established_callback=None):
        super().__init__(destination, established_callback, establish=False)
        self.status = FakeLink.PENDING


class RefusedLink(NeverUp):
    """Ended by the far side before it ever came up."""

    def set_link_closed_callback(self, callback):
        super().set_link_closed_callback(callback)
        threading.Thread(target=self.teardown).start()


@pytest.mark.parametrize("link_type, timeout", [(NeverUp, 0.2), (RefusedLink, 30.0)])
def test_link_that_does_not_come_up_is_a_connection_timeout(client, fake_stack, peer, link_type, timeout):
    tries = []
    fake_stack.Link = lambda *args: tries.append(link_type(*args)) or tries[-1]
    client._connect_timeout = timeout
    with pytest.raises(TransportError, match="^Connection timeout$"):
        run(client.connect())
    assert (client._link, client.is_connected) == (None, False)
    # Tried three times, each try's link torn down before the next.
    assert len(tries) == 3 and all(link.status == FakeLink.CLOSED for link in tries)
    assert fake_stack.Transport.path_requests == 0


@pytest.mark.parametrize("link_type, timeout", [(NeverUp, 0.2), (RefusedLink, 30.0)])
def test_a_link_that_comes_up_on_a_later_try_connects(client, fake_stack, peer, link_type, timeout):
    tries = []
    up = fake_stack.Link  # the peer's

    def link(*args):
        tries.append((link_type if len(tries) < 2 else up)(*args))
        return tries[-1]

    fake_stack.Link = link
    client._connect_timeout = timeout
    peer.answers.append(response(b"up"))
    assert run(client.get("/")).body == b"up"
    assert len(tries) == 3 and client.is_connected and tries[-1].status == FakeLink.ACTIVE


def test_connect_again_replaces_the_link_and_close_is_idempotent(client, peer):
    run(client.connect())
    first = client._link
    run(client.connect())
    assert first.status == FakeLink.CLOSED and first.teardowns == 1
    second = client._link
    assert second is not first and client.is_connected
    run(client.close())
    run(client.close())
    assert (second.teardowns, client._link, client.is_connected) == (1, None, False)
    assert client._identity is not None


def test_context_manager_closes_when_its_body_raises(client, peer):
    async def body():
        async with client as entered:
            assert entered is client and client.is_connected
            raise KeyError("from the body")

    with pytest.raises(KeyError, match="from the body"):
        run(body())
    assert peer.links[0].teardowns == 1 and not client.is_connected


# ---- exchanges ----

@pytest.mark.parametrize("call, sent", [
    (lambda c: c.get("/g"), b"GET /g HTTP/1.1\r\n" + HOST + b"\r\n"),
    (lambda c: c.delete("/d", {"X-A": "1"}), b"DELETE /d HTTP/1.1\r\n" + HOST + b"X-A: 1\r\n\r\n"),
    (lambda c: c.post("/p", b"abc"), b"POST /p HTTP/1.1\r\n" + HOST + b"Content-Length: 3\r\n\r\nabc"),
    (lambda c: c.put("/u", None, {"X-B": "2"}), b"PUT /u HTTP/1.1\r\n" + HOST + b"X-B: 2\r\n\r\n"),
    (lambda c: c.request("/l", "get"), b"get /l HTTP/1.1\r\n" + HOST + b"\r\n"),
    (lambda c: c.get("/h", {"hOsT": "elsewhere"}), b"GET /h HTTP/1.1\r\nhOsT: elsewhere\r\n\r\n"),
])
def test_shortcuts_send_their_request_and_return_the_parsed_answer(client, peer, call, sent):
    peer.answers.append(response(b"hi", extra="X-Y: z\r\n"))
    answer = run(call(client))
    assert peer.requests == [sent]
    assert (answer.status, answer.headers, answer.body) == (200, {"content-length": "2", "x-y": "z"}, b"hi")


def test_one_buffer_serves_every_request_and_answers_are_reassembled(client, peer, fake_stack):
    whole = response(b"x" * 1000)
    chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    peer.answers += [[whole[:10], whole[10:500], whole[500:]], [chunked[:50], chunked[50:]],
                     response(b"", extra="X-Len: 99\r\n")]

    async def exchanges():
        first = await client.get("/a")
        second = await client.get("/b")
        head = await client.request("/c", "HEAD")
        return first, second, head

    first, second, head = run(exchanges())
    assert first.body == b"x" * 1000 and second.body == b"abcde"
    assert head.status == 200 and not head.body
    assert len(peer.links) == 1 and len(peer.links[0].channel.handlers) == 1


def test_send_request_returns_the_raw_answer(client, peer):
    answer = response(b"raw")
    peer.answers.append([answer[:7], answer[7:]])
    run(client.connect())
    assert run(client._send_request(b"GET / HTTP/1.1\r\n\r\n")) == answer


def test_request_timeout_drops_the_link_and_a_late_answer_goes_nowhere(client, peer):
    held = []
    peer.answers += [held.append, response(b"fresh")]
    client._request_timeout = 0.2
    with pytest.raises(TransportError, match="^Request timeout$"):
        run(client.get("/slow"))
    late_link = held[0]
    assert late_link.status == FakeLink.CLOSED and client._link is None
    late_link.deliver(response(b"late"), 1)
    assert run(client.get("/next")).body == b"fresh"
    assert len(peer.links) == 2


@pytest.mark.parametrize("traffic", [True, False])
def test_request_timeout_counts_from_the_links_last_traffic(client, peer, traffic):
    """Pieces (or proofs) on the link keep a request alive past its time-out; silence ends it."""

    def slow(link):
        until = time.time() + 1.5
        while time.time() < until:
            if traffic:
                link.last_proof = time.time()
            time.sleep(0.02)
        link.deliver(response(b"slow"), 1)

    peer.answers.append(slow)
    client._request_timeout = 0.5
    if traffic:
        assert run(client.get("/")).body == b"slow"
    else:
        with pytest.raises(TransportError, match="^Request timeout$"):
            run(client.get("/"))


def test_failing_read_is_request_failed_with_its_cause(client, peer, monkeypatch):
    """Only the stack's own reader can fail a read: the link runs on the stack's buffer."""
    monkeypatch.setenv("TESSERA_STACK_BUFFER", "1")
    boom = OSError("reader exploded")

    def failing_read(count):
        raise boom

    def fail(link):
        (handler,) = link.channel.handlers
        handler.__self__.read = failing_read  # the stack's RawChannelReader
        link.deliver(b"x", 1)

    peer.answers.append(fail)
    with pytest.raises(TransportError, match="^Request failed: reader exploded$") as caught:
        run(client.get("/"))
    assert caught.value.__cause__ is boom
    assert peer.links[0].status == FakeLink.CLOSED


def test_stream_that_ends_without_an_answer(client, peer):
    def end(link):
        link.deliver(b"", 1, eof=True)

    peer.answers.append(end)
    with pytest.raises(TransportError, match="^No response received$"):
        run(client.get("/"))


# A GET whose link ends before any of its answer is sent again (tested end to
# end); one that got part of its answer, or a POST, is not.
@pytest.mark.parametrize("part, method", [(b"", "POST"), (b"HTTP/1.1 200 OK\r\nContent-Le", "GET")])
def test_link_closed_while_waiting_fails_at_once_and_next_request_reconnects(client, peer, part, method):
    def close(link):
        if part:
            link.deliver(part, 1)
        link.teardown()

    peer.answers += [close, response(b"again")]
    with pytest.raises(TransportError, match="^Connection closed$"):
        run(client.request("/", method, None, b"x" if method == "POST" else None))  # well inside the 10 s time-out
    assert (client._link, client.is_connected) == (None, False)
    assert run(client.get("/")).body == b"again"
    assert len(peer.links) == 2


def test_link_closed_while_sending(client, peer, fake_stack):
    base = fake_stack.Link

    class ClosingLink(base):
        """Ends as its first piece is sent."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.channel.on_sent = lambda message: self.teardown()

    fake_stack.Link = ClosingLink
    with pytest.raises(TransportError, match="^Connection closed$"):
        run(client.post("/", random.Random(1).randbytes(5000)))  # incompressible: several pieces
    assert client._link is None


@pytest.mark.parametrize("answer, error, message", [
    (response(b"y" * 5000), TransportError, "^Response too large$"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n", TransportError, "^Response too large$"),
    (b"NOT HTTP AT ALL\r\n\r\n", HttpParserError, None),
])
def test_bad_answers_end_the_link(client, peer, answer, error, message):
    client._max_response_size = 1024
    peer.answers.append(answer)
    with pytest.raises(error, match=message):
        run(client.get("/"))
    assert peer.links[0].status == FakeLink.CLOSED and client._link is None


@pytest.mark.parametrize("answer, status, body", [
    ([b"HTTP/1.1 100 Continue\r\n\r\n", response(b"final")], 200, b"final"),
    ([b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 100 Co", b"ntinue\r\n\r\n" + response(b"x")], 200, b"x"),
    ([b"HTTP/1.1 204 No Content\r\nContent-Length: 999999\r\n\r\n"], 204, None),
    ([b"HTTP/1.1 304 Not Modified\r\nContent-Length: 999999\r\n\r\n"], 304, None),
])
def test_interim_answers_are_skipped_and_bodiless_answers_keep_the_link(client, peer, answer, status, body):
    client._max_response_size = 1024
    peer.answers += [answer, response(b"next")]

    async def exchanges():
        first = await client.get("/")
        second = await client.get("/")
        return first, second

    first, second = run(exchanges())
    assert (first.status, first.body) == (status, body)
    assert second.body == b"next" and len(peer.links) == 1


def test_a_protocol_switch_ends_the_link(client, peer):
    peer.answers.append(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")
    with pytest.raises(TransportError, match="^Protocol switch not supported$"):
        run(client.get("/"))
    assert peer.links[0].status == FakeLink.CLOSED and client._link is None


def test_a_request_that_cannot_be_written_fails_before_connecting(client, peer):
    from tessera.types import HttpSerializerError

    with pytest.raises(HttpSerializerError):
        run(client.get("/", {"X-Forged": "1\r\nX-Admin: yes"}))
    assert peer.links == []


def test_first_request_connects_and_its_failure_is_the_connect_error(client, fake_stack):
    with pytest.raises(TransportError, match="^Not connected$"):
        run(client._send_request(b"GET / HTTP/1.1\r\n\r\n"))
    fake_stack.known.clear()
    with pytest.raises(TransportError, match="^Could not recall server identity$"):
        run(client.get("/"))


def test_second_request_while_one_waits_is_refused(client, peer):
    waiting = threading.Event()
    peer.answers.append(lambda link: waiting.set())
    results = []
    first = threading.Thread(target=lambda: results.append(run(client.get("/first"))))
    first.start()
    assert waiting.wait(10)
    with pytest.raises(RuntimeError, match="another request is in progress"):
        run(client.get("/second"))
    peer.links[0].deliver(response(b"first"), 1)
    first.join(10)
    assert [r.body for r in results] == [b"first"]


def test_an_answer_before_the_body_is_sent_ends_the_upload(client, peer, fake_stack):
    base = fake_stack.Link

    class NarrowLink(base):
        """A channel window that stays shut after two pieces: the peer acknowledges nothing."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.channel.acknowledging, self.channel.window = False, 2

    fake_stack.Link = NarrowLink
    body = b"b" * 100_000

    async def upload():
        task = asyncio.ensure_future(client.post("/", body))
        while not peer.links or not peer.links[0].sent(0):
            await asyncio.sleep(0.01)  # the loop runs while the sender waits for the window
        peer.links[0].deliver(response(b"too big", "413 Content Too Large"), 1)
        return await task

    answer = run(upload())
    assert (answer.status, answer.body) == (413, b"too big")
    link = peer.links[0]
    assert link.status == FakeLink.CLOSED and client._link is None  # its stream is out of step
    assert len(link.sent(0)) < len(body)


def test_without_an_event_loop_a_request_blocks_until_answered(client, peer):
    peer.answers.append(response(b"no loop"))
    op = client.get("/")
    with pytest.raises(StopIteration) as stop:
        op.send(None)
    assert stop.value.value.body == b"no loop"


class Sentinel:
    pass


def test_a_client_in_a_reference_cycle_is_collected(client, fake_stack, tmp_path):
    other = HttpClient(SERVER, 80, identity_path=str(tmp_path / "other"))
    sentinel = Sentinel()
    other._load_or_create_identity().cycle = (other, sentinel)  # client -> identity -> client
    alive = weakref.ref(sentinel)
    del other, sentinel
    gc.collect()
    assert alive() is None


def test_an_operation_waiting_in_a_reference_cycle_is_collected(client, peer, fake_stack):
    peer.answers.append(lambda link: None)  # never answered
    loop = asyncio.new_event_loop()
    other = HttpClient(SERVER, 80, identity_path=client._identity_path)
    loop.run_until_complete(other.connect())

    async def start():
        op = other.get("/")
        op.send(None)  # on to the wait for the answer
        return op

    op = loop.run_until_complete(start())
    sentinel = Sentinel()
    other._identity.cycle = (op, sentinel)  # operation -> client -> identity -> operation
    alive = weakref.ref(sentinel)
    del op, other, sentinel
    gc.collect()
    loop.close()
    assert alive() is None
