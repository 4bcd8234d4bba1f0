"""HttpServer without a network: the route table, dispatch, and against the
small fake stack the lifecycle, link handling, the bound on workers and the
announces."""

import asyncio
import bz2
import collections
import gc
import os
import stat
import threading
import time
import weakref

import pytest
import tessera

from conftest import wait_for
from probe import split_response
from tessera.server import HttpServer, await_in_sync
from tessera.types import HttpRequest, HttpResponse


def answer_of(server, request):
    result = server._handle_request("L", request)
    return result


def named(name):
    def handler(request):
        return HttpResponse(200, body=name.encode())
    return handler


def body_of(response):
    return response.body.decode()


# ---- route table and dispatch ----

ROUTES = [
    # (registrations in order, request method, request path, expected handler name)
    ([("GET", "/api/*", "pattern"), ("GET", "/api/data", "exact")], "GET", "/api/data", "exact"),
    ([("post", "/x", "x")], "POST", "/x", "x"),
    ([("post", "/x", "x")], "post", "/x", "x"),
    ([("POST", "/submit", "submit")], "GET", "/submit", "submit"),
    ([("DELETE", "/files/*", "files")], "GET", "/files/a", "files"),
    ([("GET", "/a*", "first"), ("GET", "/a/b*", "second")], "GET", "/a/b/c", "first"),
    ([("GET", "/api/*", "pattern")], "GET", "/api/*", "pattern"),
    ([("GET", "/data", "data")], "GET", "/data/", None),
    ([("GET", "/data", "data")], "GET", "/DATA", None),
    # Routes match the path: the target without its query, percent-decoded.
    ([("GET", "/data", "data")], "GET", "/data?x=1", "data"),
    ([("GET", "/data", "data")], "GET", "/data?", "data"),
    ([("GET", "/files/*", "files")], "GET", "/files/a.txt?x=/y", "files"),
    ([("GET", "/a b", "spaced")], "GET", "/a%20b", "spaced"),
    ([("GET", "/admin", "admin"), ("GET", "/*", "rest")], "GET", "/%61dmin", "admin"),
    ([("GET", "/data", "data")], "GET", "/data%3Fx", None),
]


@pytest.mark.parametrize("routes, method, path, expected", ROUTES)
def test_dispatch_picks_the_handler(routes, method, path, expected):
    server = HttpServer(8080)
    for route_method, route_path, name in routes:
        server.add_handler(route_path, named(name), route_method)
    response = answer_of(server, HttpRequest(method, path))
    if expected is None:
        assert (response.status, response.reason, response.body) == (404, "Not Found", b"Not Found")
    else:
        assert body_of(response) == expected


def test_registering_again_replaces_the_handler_but_keeps_its_place():
    server = HttpServer(8080)
    server.add_handler("/a*", named("old"))
    server.add_handler("/a/b*", named("later"))
    server.add_handler("/a*", named("new"))
    assert list(server._handlers) == [("GET", "/a*"), ("GET", "/a/b*")]
    assert body_of(answer_of(server, HttpRequest("PUT", "/a/b/c"))) == "new"


def test_route_decorator_returns_the_handler_and_upper_cases_the_method():
    server = HttpServer(8080)
    handler = named("h")
    register = server.route("/r", method="post")
    assert register.__name__ == "decorator"
    assert register(handler) is handler
    assert server.route("/s")(handler) is handler
    assert server._handlers == {("POST", "/r"): handler, ("GET", "/s"): handler}


def test_default_handler_comes_after_exact_and_pattern():
    server = HttpServer(8080)
    server.add_handler("/known", named("known"))
    server.set_default_handler(named("default"))
    assert body_of(answer_of(server, HttpRequest("GET", "/known"))) == "known"
    assert body_of(answer_of(server, HttpRequest("DELETE", "/other"))) == "default"


def test_awaitable_result_is_returned_unrun():
    ran = []

    async def handler(request):
        ran.append(request)
        return HttpResponse(202)

    server = HttpServer(8080)
    server.add_handler("/a", handler)
    result = answer_of(server, HttpRequest("GET", "/a"))
    assert ran == []
    assert asyncio.run(result).status == 202


@pytest.mark.parametrize("pattern, path, matches", [
    ("/api/*", "/api/", True), ("/api/*", "/api/a/b", True), ("/api/*", "/api", False),
    ("/api/*", "/apix", False), ("/api*", "/apix", True), ("/api*", "/ap", False),
    ("*", "", True), ("*", "/anything", True), ("/a*/b", "/a*/b", True), ("/a*/b", "/ax/b", False),
    ("/data", "/data", True), ("/data", "/data/", False),
])
def test_match_pattern(pattern, path, matches):
    assert HttpServer(1)._match_pattern(pattern, path) is matches


def test_await_in_sync_runs_on_a_new_loop_and_passes_errors():
    async def value():
        return 42

    async def boom():
        raise KeyError("inner")

    assert await_in_sync(value()) == 42
    with pytest.raises(KeyError, match="inner"):
        await_in_sync(boom())


# ---- lifecycle and link handling against the fake stack ----

@pytest.fixture
def server(fake_stack, tmp_path):
    s = HttpServer(80, identity_path=str(tmp_path / "ids" / "identity"), read_timeout=0.3)
    yield s
    asyncio.run(s.stop())
    tessera._flush_log()  # its lines go to this test's output, not a later one's


def connect(server, stack):
    link = stack.Link()
    server._on_link(link)
    return link


def parsed_answers(link):
    data = bytearray(link.sent())
    out = []
    while (parsed := split_response(data)) is not None:
        response, used = parsed
        del data[:used]
        out.append(response)
    return out, bytes(data)


def answers(link, count=1):
    """The answers sent on the link, once at least `count` are (the server's workers write them)."""
    wait_for(lambda: len(parsed_answers(link)[0]) >= count, 5, f"{count} answers")
    out, rest = parsed_answers(link)
    assert not rest, f"unparsed answer bytes {rest!r}"
    return out


def test_lifecycle_states_and_destination(server, fake_stack):
    assert (server.is_running, server.destination_hash) == (False, None)
    asyncio.run(server.start())
    first = server._destination
    assert server.is_running
    assert (first.direction, first.kind, first.app_name, first.aspects) == (
        fake_stack.Destination.IN, fake_stack.Destination.SINGLE, "HTTP", ("80",))
    assert (first.accepting, first.announces) == (True, 1)
    link = fake_stack.Link()
    first.link_established(link)
    assert link in server._links
    hexhash = server.destination_hash
    asyncio.run(server.stop())
    assert (server.is_running, server.destination_hash, first.accepting) == (False, hexhash, False)
    asyncio.run(server.start())
    assert server.is_running
    assert fake_stack.Transport.deregistered == [first]
    assert server._destination is not first


def test_identity_file_is_created_private_and_reused(server, tmp_path):
    asyncio.run(server.start())
    path = tmp_path / "ids" / "identity"
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    before = path.read_text()
    asyncio.run(server.start())
    assert path.read_text() == before


def logged(capsys):
    """What the server logged so far: lines reach standard output from a writer thread."""
    tessera._flush_log()
    return capsys.readouterr()


@pytest.mark.parametrize("given", [None, ""])
def test_default_identity_path(given, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert HttpServer(1, identity_path=given)._identity_path == str(tmp_path / ".tessera" / "identity")
    assert HttpServer(1, identity_path="~/x")._identity_path == "~/x"


def test_link_while_stopped_is_torn_down(server, fake_stack, capsys):
    link = connect(server, fake_stack)
    assert link.teardowns == 1 and server._links == {}
    assert "Connected:" not in logged(capsys).out


def test_requests_are_reassembled_answered_in_order_and_logged(server, fake_stack, capsys):
    server.add_handler("/echo", lambda r: HttpResponse(200, body=r.body), "POST")
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    request = b"POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + b"x" * 1000
    for i in range(0, len(request), 300):
        link.deliver(request[i:i + 300])
    link.deliver(b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n")
    got = answers(link, 3)
    assert [(s, b) for s, _, b in got] == [(200, b"x" * 1000), (404, b"Not Found"), (404, b"Not Found")]
    out = logged(capsys).out.splitlines()
    assert out[0] == f"Connected: {link}"
    assert [line.rsplit(" ", 1)[0] for line in out[1:]] == [  # the durations vary
        f"{link} POST /echo 200 1000", f"{link} GET /a 404 9", f"{link} GET /b 404 9"]
    assert server._links == {link: (link, server._links[link][1])}


def test_malformed_request_gets_one_400_and_the_link_ends(server, fake_stack):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"NOT HTTP AT ALL\r\n\r\n")
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")  # after the 400 nothing is read
    wait_for(lambda: link.status == link.CLOSED, 5, "the link to close")
    ((status, _, body),) = answers(link)
    assert status == 400 and body and body.decode().isprintable()
    assert server._links == {}


def test_handler_errors_and_awaitables(server, fake_stack):
    def boom(request):
        raise RuntimeError("it broke")

    async def later(request):
        await asyncio.sleep(0)
        return HttpResponse(201, body=b"later")

    server.add_handler("/boom", boom)
    server.add_handler("/later", later)
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"GET /boom HTTP/1.1\r\n\r\n")
    link.deliver(b"GET /later HTTP/1.1\r\n\r\n")
    assert [(s, b) for s, _, b in answers(link, 2)] == [(500, b"it broke"), (201, b"later")]
    assert bytes(link.sent()).startswith(b"HTTP/1.1 500 Internal Server Error\r\n")


def test_link_ends_once_its_last_answer_is_delivered(server, fake_stack):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.channel.acknowledging = False

    class Ring(collections.deque):
        looks = 0

        def __len__(self):
            Ring.looks += 1
            return super().__len__()

    link.channel._tx_ring = Ring()
    link.deliver(b"NOT HTTP AT ALL\r\n\r\n")
    assert [s for s, _, _ in answers(link)] == [400]
    wait_for(lambda: Ring.looks >= 3, 5, "the server to look for the delivery")
    assert link.status != link.CLOSED
    link.channel.acknowledge()
    wait_for(lambda: link.status == link.CLOSED, 5, "the link to close")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


async def raises_later(request):
    await asyncio.sleep(0)
    raise ValueError("gone wrong later")


@pytest.mark.parametrize("handler, text", [
    (lambda r: None, b"handler returned NoneType, not HttpResponse"),
    (lambda r: "a str", b"handler returned str, not HttpResponse"),
    (raises_later, b"gone wrong later"),
    (lambda r: HttpResponse(200, headers={"X-Bad": Unprintable()}, body=b"never sent"), b"Answer cannot be written"),
    (lambda r: HttpResponse(200, headers={"X-Evil": "a\r\nX-Forged: 1"}, body=b"never sent"),
     b"Answer cannot be written"),
], ids=["none", "str", "async raises", "unwritable value", "forged header"])
def test_handler_failures_are_answered_500_and_logged(server, fake_stack, capsys, handler, text):
    server.set_default_handler(handler)
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    assert [(s, b) for s, _, b in answers(link, 2)] == [(500, text)] * 2
    assert b"never sent" not in link.sent()
    assert sum(" Error: " in line for line in logged(capsys).out.splitlines()) == 2


@pytest.mark.parametrize("response, wire", [
    (HttpResponse(200), b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
    (HttpResponse(204, body=b"surplus"), b"HTTP/1.1 204 No Content\r\n\r\n"),
], ids=["no body", "204"])
def test_answers_are_framed(server, fake_stack, response, wire):
    server.set_default_handler(lambda r: response)
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    wait_for(lambda: link.sent(), 5, "the answer")
    assert link.sent() == wire


def test_failed_write_removes_and_tears_down_the_link(server, fake_stack):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.channel.fail = OSError("radio gone")
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    wait_for(lambda: link.status == link.CLOSED, 5, "the link to close")
    assert server._links == {}
    link.channel.fail = None
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")  # after removal: nothing read, nothing sent
    assert link.sent() == b""


def test_stop_tears_down_every_link(server, fake_stack):
    asyncio.run(server.start())
    links = [connect(server, fake_stack) for _ in range(3)]
    asyncio.run(server.stop())
    assert server._links == {} and all(link.teardowns == 1 for link in links)
    server._on_close(fake_stack.Link())  # unknown link: nothing happens


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /" + b"a" * 70000, 413),
    (b"POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", 413),
    (b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", 408),
])
def test_oversized_and_stalled_requests_end_the_link(server, fake_stack, request_bytes, status):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(request_bytes)
    wait_for(lambda: link.status == link.CLOSED, 5, "the link to close")
    ((got, _, body),) = answers(link)
    assert got == status and body
    assert server._links == {}


@pytest.mark.parametrize("piece, answered", [
    (bz2.compress(b"GET / HTTP/1.1\r\n\r\n"), True),
    (b"BZh91AY&SY not bz2 after all", False),
    (bz2.compress(b"GET /" + b"a" * 20000), False),  # inflates past the 16 KiB a piece may carry
], ids=["bz2", "corrupt", "too large inflated"])
def test_compressed_pieces_are_read_and_bad_ones_end_the_link(server, fake_stack, piece, answered):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(piece, compressed=True)
    if answered:
        assert [s for s, _, _ in answers(link)] == [404]
    else:
        wait_for(lambda: link.status == link.CLOSED, 5, "the link to close")
        assert link.sent() == b"" and server._links == {}


def test_slow_upload_is_not_timed_out_while_bytes_keep_coming(server, fake_stack):
    server.set_default_handler(lambda r: HttpResponse(200, body=str(len(r.body)).encode()))
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n")
    for _ in range(8):
        # The upload trickles: longer in all than the read time-out, never idle that long.
        time.sleep(0.1)
        link.deliver(b"x")
    assert [(s, b) for s, _, b in answers(link)] == [(200, b"8")]


@pytest.mark.parametrize("end", ["peer closes", "server stops"])
def test_ended_links_are_released(server, fake_stack, end):
    asyncio.run(server.start())
    link = connect(server, fake_stack)
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    ref = weakref.ref(link)
    if end == "peer closes":
        link.teardown()
    else:
        asyncio.run(server.stop())
    del link
    # Once its worker has let go of it (the answer is written on a worker).
    wait_for(lambda: gc.collect() is not None and ref() is None, 5, "the link to be freed")


def test_unwritable_log_does_not_stop_answers(server, fake_stack, monkeypatch):
    class BrokenPipe:
        def write(self, text):
            raise BrokenPipeError(32, "Broken pipe")

        def flush(self):
            raise BrokenPipeError(32, "Broken pipe")

    asyncio.run(server.start())
    monkeypatch.setattr("sys.stdout", BrokenPipe())
    link = connect(server, fake_stack)
    link.deliver(b"GET / HTTP/1.1\r\n\r\n")
    assert [s for s, _, _ in answers(link)] == [404]


@pytest.mark.parametrize("port", [-1, 65536, 2**70])
def test_port_out_of_range_is_refused(port):
    with pytest.raises(ValueError, match="port must be between 0 and 65535"):
        HttpServer(port)


def test_link_that_arrives_while_stop_runs_is_torn_down(server, fake_stack):
    asyncio.run(server.start())

    class LinkDuringStop(fake_stack.Link):
        def set_link_closed_callback(self, callback):
            super().set_link_closed_callback(callback)
            asyncio.run(server.stop())  # stop runs between the running test and the table

    link = LinkDuringStop()
    server._on_link(link)
    assert link.status == link.CLOSED and server._links == {}


def test_bytes_ready_as_the_link_is_set_up_are_answered(server, fake_stack):
    asyncio.run(server.start())
    link = fake_stack.Link()
    add = link.channel.add_message_handler

    def add_and_deliver(handler):
        add(handler)
        link.deliver(b"GET / HTTP/1.1\r\n\r\n")  # a piece at once, before the ready callback is on

    link.channel.add_message_handler = add_and_deliver
    server._on_link(link)
    assert [s for s, _, _ in answers(link)] == [404]


def test_workers_stay_bounded_whatever_the_links(fake_stack, tmp_path):
    """A hundred links whose handlers all wait: tessera starts no more than its
    bound of workers (the rest queue), and every link is answered once they go on."""
    gate = threading.Event()
    server = HttpServer(80, identity_path=str(tmp_path / "id"))
    server.set_default_handler(lambda request: (gate.wait(30), HttpResponse(200, body=b"through"))[1])
    asyncio.run(server.start())
    workers = lambda: sum(t.name == "tessera worker" for t in threading.enumerate())
    links = []
    try:
        for _ in range(100):
            link = fake_stack.Link()
            server._on_link(link)
            link.deliver(b"GET / HTTP/1.1\r\n\r\n")
            links.append(link)
        wait_for(lambda: workers() == 64, 15, "the workers to reach their bound")
        most = 0
        for _ in range(5):  # it stays there while the handlers wait
            most = max(most, workers())
            time.sleep(0.1)
        assert most == 64
    finally:
        gate.set()
    wait_for(lambda: all(link.sent().endswith(b"through") for link in links), 30, "every answer")
    asyncio.run(server.stop())


# ---- announces ----

@pytest.fixture
def timed_announces(fake_stack):
    """The fake stack's destinations (all of one hash, as one identity's are)
    note the wall-clock time of each announce."""
    times = []

    class Destination(fake_stack.Destination):
        def __init__(self, *args):
            super().__init__(*args)
            self.hexhash = "ab" * 16

        def announce(self, app_data=None):
            times.append(time.time())

    fake_stack.Destination = Destination
    return times


def test_restart_announces_in_a_later_second(timed_announces, tmp_path):
    # Nodes drop an announce from the second they already hold: a restart
    # must announce in a later one.
    server = HttpServer(8080, identity_path=str(tmp_path / "id"))
    asyncio.run(server.start())
    asyncio.run(server.stop())
    asyncio.run(server.start())
    asyncio.run(server.stop())
    first, second = timed_announces
    assert int(second) > int(first)


def test_announces_again_at_its_interval(timed_announces, tmp_path):
    server = HttpServer(8080, identity_path=str(tmp_path / "id"), announce_interval=1)
    asyncio.run(server.start())
    try:
        wait_for(lambda: len(timed_announces) >= 3, 10, "announces")
    finally:
        asyncio.run(server.stop())
    assert all(int(b) > int(a) for a, b in zip(timed_announces, timed_announces[1:]))


def test_server_in_a_reference_cycle_is_collected():
    server = HttpServer(1)
    server.add_handler("/", lambda request: HttpResponse(200, body=str(server).encode()))
    ref = weakref.ref(server)
    del server
    gc.collect()
    assert ref() is None
