"""HttpClient end to end over real Reticulum on loopback: this process is the
client's node, the servers run as their own processes."""

import asyncio
import contextlib
import hashlib
import os
import threading

import pytest

from conftest import wait_for
from tessera.client import HttpClient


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
