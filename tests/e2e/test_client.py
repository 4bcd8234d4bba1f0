"""HttpClient end to end over real Reticulum on loopback: this process is the
client's node, the servers run as their own processes."""

import asyncio
import contextlib
import hashlib
import os
import threading
import time

import pytest

from conftest import wait_for
from tessera.client import HttpClient, TransportError
from tessera.types import HttpResponse


def client_for(server, tmp_path, **options) -> HttpClient:
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id" / "identity"), **options)


@pytest.fixture
def app(start_server):
    return start_server(app="app_server.py", name="app")


def test_hundred_sequential_requests_share_one_link(app, tmp_path):
    async def exchanges():
        async with client_for(app, tmp_path) as client:
            link = client._link
            bodies = [(await client.get("/count", {"X-N": str(n)})).body for n in range(100)]
            return bodies, client._link is link

    bodies, same_link = asyncio.run(exchanges())
    assert bodies == [str(n).encode() for n in range(100)]
    assert same_link


def test_large_bodies_both_ways_and_a_chunked_answer(app, tmp_path):
    size = 256 * 1024
    upload = os.urandom(size)

    async def exchanges():
        async with client_for(app, tmp_path, request_timeout=300) as client:
            echoed = await client.post("/echo", upload)
            chunked = await client.get(f"/blob/{size}", {"X-Chunked": "1"})
            return echoed, chunked

    echoed, chunked = asyncio.run(exchanges())
    assert echoed.status == 200 and echoed.headers["x-sha256"] == hashlib.sha256(upload).hexdigest()
    assert echoed.body == upload
    assert chunked.headers["transfer-encoding"] == "chunked"
    assert chunked.body == bytes(i % 251 for i in range(size))


@contextlib.contextmanager
def announces_of(node, destination_hash: bytes):
    """An event set when this node takes an announce of the destination into its path table."""
    heard = threading.Event()
    wanted = destination_hash

    class Handler:
        aspect_filter = None
        receive_path_responses = True

        def received_announce(self, destination_hash, announced_identity, app_data):
            if destination_hash == wanted:
                heard.set()

    handler = Handler()
    node.rns.Transport.register_announce_handler(handler)
    try:
        yield heard
    finally:
        node.rns.Transport.deregister_announce_handler(handler)


def test_server_restart_while_in_use(node, start_server, tmp_path):
    identity = tmp_path / "server-id" / "identity"
    first = start_server(identity=identity, name="first")
    client = client_for(first, tmp_path)

    async def before():
        await client.connect()
        return await client.get("/one")

    async def after():
        answer = await client.get("/two")
        link = client._link
        await client.close()
        return answer, link

    assert asyncio.run(before()).body == b"Hello world!"
    old_link = client._link
    assert first.interrupt() == 0
    # Stopping the server ends its links; the client hears of it.
    wait_for(lambda: not client.is_connected, 15.0, "the client to see its link close")
    with announces_of(node, first.hash) as heard:
        start_server(port=first.port, identity=identity, name="second")
        # The stack takes a new announce only if it was emitted in a later
        # second than the path it knows; a path request brings a fresh one.
        for _ in range(15):
            if heard.wait(1.0):
                break
            node.rns.Transport.request_path(first.hash)
        assert heard.is_set(), "the restarted server's announce never arrived"
    answer, new_link = asyncio.run(after())
    assert (answer.status, answer.body) == (200, b"Hello world!")
    assert new_link is not None and new_link is not old_link


# ---- waits suspend the task, never the loop ----

@pytest.fixture
def scripted(start_server):
    return start_server(app="scripted_server.py", name="scripted")


def test_requests_on_two_clients_run_at_once(scripted, tmp_path):
    """Each answer waits on the server until both requests are in: one
    client's wait blocking the other would leave each alone."""
    async def both():
        async with client_for(scripted, tmp_path) as one, client_for(scripted, tmp_path) as two:
            return await asyncio.gather(one.get("/meet/2"), two.get("/meet/2"))

    assert [a.body for a in asyncio.run(both())] == [b"met", b"met"]


def test_other_tasks_run_while_a_request_waits(scripted, tmp_path):
    async def with_ticker():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.02)
                ticks += 1

        task = asyncio.create_task(ticker())
        answer = await client_for(scripted, tmp_path).get("/slow/1")
        task.cancel()
        return answer, ticks

    answer, ticks = asyncio.run(with_ticker())
    assert answer.body == b"/slow/1" and ticks >= 10


def test_a_timed_out_request_tears_its_link_down_and_the_next_one_reconnects(scripted, tmp_path):
    client = client_for(scripted, tmp_path, request_timeout=60)

    async def exchanges():
        await client.connect()
        first_link = client._link
        started = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.get("/slow/1"), 0.3)
        waited = time.monotonic() - started
        assert client._link is None and not client.is_connected
        # Still waiting when the cancelled request's answer is due: it must not take this one's place.
        answer = await client.get("/slow/1.5")
        link = client._link
        await client.close()
        return waited, answer, first_link, link

    waited, answer, first_link, link = asyncio.run(exchanges())
    assert waited < 30  # not the request time-out
    assert answer.body == b"/slow/1.5"
    assert link is not None and link is not first_link


@pytest.mark.parametrize("method, streamed, retried", [
    ("GET", False, True), ("PUT", False, True), ("POST", False, False), ("GET", True, True)])
def test_a_link_that_ends_before_any_answer_is_retried_for_idempotent_requests(scripted, tmp_path, method, streamed,
                                                                                retried):
    client = client_for(scripted, tmp_path)
    path = f"/drop-once/{method}-{streamed}"
    body = b"x" if method != "GET" else None

    async def exchange():
        try:
            if streamed:
                async with client.stream(method, path) as response:
                    return HttpResponse(response.status, body=b"".join([piece async for piece in response]))
            return await client.request(path, method, None, body)
        except TransportError as error:
            return str(error)
        finally:
            await client.close()

    outcome = asyncio.run(exchange())
    scripted.expect_stderr(lambda l: l == f"request {method} {path}", 30, "the first request")
    if retried:
        assert outcome.status == 200 and outcome.body == path.encode()
        # The server took it in twice: once on the link it dropped, once on a new one.
        scripted.expect_stderr(lambda l: l == f"request {method} {path}", 30, "the request sent again")
    else:
        assert outcome == "Connection closed"


def test_a_port_that_does_not_match_the_destination_fails_at_once(app, tmp_path):
    client = HttpClient(app.hexhash, app.port + 1, identity_path=str(tmp_path / "client-id" / "identity"),
                        connect_timeout=120)
    with pytest.raises(TransportError, match=f"^Destination <{app.hexhash}> does not match port {app.port + 1}$"):
        asyncio.run(client.get("/"))
    assert client._link is None


def test_requests_name_their_host(scripted, tmp_path):
    async def exchange():
        async with client_for(scripted, tmp_path) as client:
            return await client.get("/echo-head")

    head = asyncio.run(exchange()).body.decode().split("\r\n")
    assert head[1] == f"Host: {scripted.hexhash}.rns:{scripted.port}"


def test_head_interim_and_bodiless_answers_on_one_link(scripted, tmp_path):
    async def exchanges():
        async with client_for(scripted, tmp_path, max_response_size=1024) as client:
            link = client._link
            answers = [await client.request(path, method) for method, path in
                       [("HEAD", "/head"), ("GET", "/head"), ("GET", "/continue"), ("GET", "/no-content"),
                        ("GET", "/head")]]
            return answers, client._link is link

    (head, get, after_interim, no_content, last), same_link = asyncio.run(exchanges())
    assert (head.status, head.headers["content-length"], head.body or b"") == (200, "5", b"")
    assert (get.status, get.body) == (200, b"hello")
    assert (after_interim.status, after_interim.body) == (200, b"done")
    assert (no_content.status, no_content.body or b"") == (204, b"")
    assert (last.status, last.body, same_link) == (200, b"hello", True)


def test_an_upload_over_the_limit_gets_its_413(start_server, tmp_path):
    limit = 64 * 1024
    app = start_server(app="app_server.py", name="small", extra=["--max-request-size", str(limit)])

    async def upload():
        async with client_for(app, tmp_path, request_timeout=120) as client:
            return await client.post("/sink", os.urandom(16 * limit))

    answer = asyncio.run(upload())
    assert answer.status == 413
