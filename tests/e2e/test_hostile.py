"""Hostile peers over real Reticulum on loopback: each gets a clear answer or
error, nothing hangs past its time-out, and the server goes on serving."""

import asyncio
import os
import threading

import pytest

from probe import Probe, split_response
from tessera.client import HttpClient, TransportError
from tessera.types import HttpParserError, HttpRequest


@pytest.fixture
def app(start_server):
    # A short read time-out, so a stalled request is answered quickly.
    return start_server(app="app_server.py", name="app", extra=["--read-timeout", "1"])


def still_serving(node, server):
    probe = Probe(node, server.hash, server.port)
    assert probe.exchange(b"GET /count HTTP/1.1\r\nX-N: ok\r\n\r\n")[::2] == (200, b"ok")
    probe.close()


def send_ignoring_teardown(probe, data):
    try:
        probe.send(data)
    except ConnectionError:
        pass  # the server may end the link before it has it all


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /" + b"a" * (1024 * 1024), 413),
    (b"GET / HTTP/1.1\r\nX-Big: " + b"b" * (1024 * 1024), 413),
    (b"POST /echo HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", 413),
    (b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf of it", 408),
], ids=["request line", "header line", "content-length", "stalled"])
def test_server_answers_and_ends_the_link(node, app, request_bytes, status):
    probe = Probe(node, app.hash, app.port)
    send_ignoring_teardown(probe, request_bytes)
    ((got, _, body),) = probe.responses(1, timeout=60)
    assert got == status and body
    assert probe.closed.wait(15), "the link stays open"
    still_serving(node, app)


SMUGGLED = b"GET /count HTTP/1.1\r\nX-N: smuggled\r\n\r\n"


@pytest.mark.parametrize("pieces", [
    [b"\x16\x03\x01 definitely not http\r\n\r\n"],
    [b"POST /echo HTTP/1.1\r\nContent-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n" % len(SMUGGLED)
     + SMUGGLED],
    [b"\x16\x03\x01 not http " + b"x" * 500] * 8,
    # What a loose reader takes: chunk data not followed by CRLF, a space
    # inside a field name, a TAB in the target, no version.
    [b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n"],
    [b"GET /count HTTP/1.1\r\nX N: 1\r\n\r\n"],
    [b"GET /co\tunt HTTP/1.1\r\n\r\n"],
    [b"GET /count\r\n\r\n"],
], ids=["not http", "smuggled request", "garbage in pieces", "loose chunk end", "space in a field name",
        "tab in the target", "no version"])
def test_unreadable_request_gets_one_400_and_the_link_ends(node, app, pieces):
    with pytest.raises(HttpParserError) as parsed:  # the linked llhttp's own words, whatever its version
        HttpRequest.parse(b"".join(pieces))
    probe = Probe(node, app.hash, app.port)
    for piece in pieces:
        send_ignoring_teardown(probe, piece)
    ((status, _, body),) = probe.responses(1)
    assert status == 400 and str(parsed.value).encode() in body, body
    assert probe.closed.wait(15), "the link stays open"
    with probe.cond:
        assert probe.data == b"", "more than one answer"
    still_serving(node, app)


def test_pipelining_past_the_bound_gets_503_and_the_link_ends(node, start_server):
    # Queued and partial request bytes on a link stay under 64 KiB plus the
    # header limit; a slow first answer lets 1 MiB of requests pile up behind it.
    app = start_server(app="app_server.py", name="bounded", extra=["--max-request-size", str(64 * 1024)])
    probe = Probe(node, app.hash, app.port)
    body = os.urandom(32 * 1024)
    sink = f"POST /sink HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    send_ignoring_teardown(probe, b"GET /slow/3 HTTP/1.1\r\n\r\n" + sink * 32)
    assert probe.closed.wait(60), "the link stays open"
    with probe.cond:
        data = bytearray(probe.data)
    statuses = []
    while (parsed := split_response(data)) is not None:
        statuses.append(parsed[0][0])
        del data[:parsed[1]]
    assert statuses[0] == 200 and statuses[-1] == 503 and set(statuses[1:-1]) <= {200}, statuses
    assert len(statuses) < 1 + 32 and data == b""
    still_serving(node, app)


def test_many_uploading_links_do_not_starve_a_small_request(node, start_server):
    # The default read time-out: twenty uploads at once may leave a link idle for a while.
    app = start_server(app="app_server.py", name="busy")
    body = os.urandom(64 * 1024)
    request = f"POST /echo HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    probes = [Probe(node, app.hash, app.port) for _ in range(20)]
    results = [None] * len(probes)

    def upload(n):
        results[n] = probes[n].exchange(request, timeout=240)

    threads = [threading.Thread(target=upload, args=(n,)) for n in range(len(probes))]
    for t in threads:
        t.start()
    still_serving(node, app)
    for t in threads:
        t.join()
    assert all(r is not None and r[0] == 200 and r[2] == body for r in results)


@pytest.fixture
def hostile(start_server):
    return start_server(app="hostile_server.py", name="hostile")


@pytest.mark.parametrize("path, error, message", [
    ("/garbage", HttpParserError, None),
    ("/loose-chunk", HttpParserError, None),
    ("/endless", TransportError, "Request timeout"),
    ("/chunked", TransportError, "Response too large"),
])
def test_client_facing_a_hostile_server(hostile, tmp_path, path, error, message):
    async def ask():
        client = HttpClient(hostile.hexhash, hostile.port, identity_path=str(tmp_path / "id"),
                            request_timeout=3, max_response_size=256 * 1024)
        try:
            await client.get(path)
        finally:
            await client.close()

    with pytest.raises(error) as raised:
        asyncio.run(ask())
    if message:
        assert str(raised.value) == message
