"""HttpClient end to end over real Reticulum on loopback: this process is the
client's node, the servers run as their own processes."""

import asyncio
import hashlib
import os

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


def test_server_restart_while_in_use(start_server, tmp_path):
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
    start_server(port=first.port, identity=identity, name="second")
    answer, new_link = asyncio.run(after())
    assert (answer.status, answer.body) == (200, b"Hello world!")
    assert new_link is not None and new_link is not old_link
