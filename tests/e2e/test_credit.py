"""Flow control between tessera peers over real Reticulum on loopback: a
reader that pauses pauses its sender (the server, or the uploading client)
instead of piling the bytes up or losing the link, and peers that do not
take Credit messages get none. The server is tests/peers/large_server.py in
a process of its own; it says it takes them (its announce and the
Tessera-Exchange field), and a client with the exchange off takes none."""

import asyncio
import hashlib
import random
import subprocess
import sys

import pytest
import RNS

from conftest import PEERS
from loopback import Process, client_interface, free_port, server_interface, write_config
from tessera import HttpClient
from tessera.client import TransportError

sys.path.insert(0, str(PEERS))
from bodies import generated  # noqa: E402

MIB = 1024 * 1024


def give_up_time(rtt: float, outstanding: int) -> float:
    """How long the stack's channel waits for the proof of a message before it
    tears the link down: five tries, each 1.5 times longer than the one before."""
    return sum(1.5 ** k for k in range(5)) * max(2.5 * rtt, 0.025) * (outstanding + 1.5)


# A reader pauses longer than a channel whose slow-start window is in flight
# gives its peer: were the pause made by holding proofs back, the link would go.
SLOW_WINDOW = RNS.Channel.Channel.WINDOW_MAX_SLOW
# What the server may produce ahead of a paused reader: the credit window
# (4 MiB at most), what went before the first grant, the client's pipe.
AHEAD = 8 * MIB
SIZE = 32 * MIB


@pytest.fixture
def server(start_server, tmp_path):
    return start_server(app="large_server.py", extra=["--root", str(tmp_path), "--max-request-size", str(MIB)])


@pytest.fixture
def listening_server(tmp_path):
    """large_server.py listening on TCP itself, for command lines: its hash and a configuration reaching it."""
    tcp_port = free_port()
    server = Process([sys.executable, str(PEERS / "large_server.py"), "8080", "--identity", str(tmp_path / "server-id"),
                      "--config", str(write_config(tmp_path / "server", server_interface(tcp_port)))])
    line = server.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
    yield line.split(": ", 1)[1].strip(), write_config(tmp_path / "client", client_interface(tcp_port))
    server.interrupt()


def client_of(server, tmp_path, name="client", exchange=True):
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / f"{name}-id"), request_timeout=60,
                      exchange=exchange)


async def produced(server, tmp_path) -> int:
    async with client_of(server, tmp_path, "watcher") as watcher:
        return int((await watcher.get("/produced")).body)


def test_a_paused_stream_reader_pauses_the_server_and_then_reads_it_all(server, tmp_path):
    async def go():
        client = client_of(server, tmp_path)
        async with client.stream("GET", f"/counted/{SIZE}") as response:
            pause = give_up_time(client._link.rtt, SLOW_WINDOW)
            got = bytearray()
            parts = aiter(response)
            while len(got) < MIB:
                got += await anext(parts)
            await asyncio.sleep(pause)  # the reader takes nothing meanwhile
            ahead = await produced(server, tmp_path)
            async for piece in parts:
                got += piece
        await client.close()
        return bytes(got), ahead, pause

    got, ahead, pause = asyncio.run(go())
    assert ahead <= AHEAD, f"the server produced {ahead} bytes while its reader paused {pause:.1f} s"
    assert got == generated(SIZE)


def test_client_command_line_writing_into_a_full_pipe_pauses_the_server(listening_server, tmp_path):
    destination, config = listening_server

    def command(path):
        return [sys.executable, "-m", "tessera.client", destination, "8080", "GET", path, "--body-only",
                "--config", str(config), "--identity", str(tmp_path / "client-id")]

    client = subprocess.Popen(command(f"/counted/{SIZE}"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
    try:
        got = client.stdout.read(MIB)
        # Paused past the give-up time at any round trip loopback makes (under 10 ms).
        asyncio.run(asyncio.sleep(give_up_time(0.01, SLOW_WINDOW)))
        ahead = int(subprocess.run(command("/produced"), capture_output=True, timeout=60).stdout)
        got += client.stdout.read()
        assert client.wait(60) == 0, client.stderr.read().decode()
    finally:
        if client.poll() is None:
            client.kill()
    assert ahead <= AHEAD
    assert hashlib.sha256(got).digest() == hashlib.sha256(generated(SIZE)).digest()


@pytest.mark.parametrize("credit, path, size, outcome", [
    (True, "/upload-slow", 8 * MIB, 200),            # the uploader waits for the handler
    (False, "/upload-slow", 8 * MIB, TransportError),  # no credit: cut once max_request_size behind, as before
    (True, "/upload-small", 2 * MIB, 413),           # a total over the route's max_size is still refused
], ids=["credit", "no credit", "too large"])
def test_uploads_to_a_slow_streamed_handler(server, tmp_path, credit, path, size, outcome):
    data = random.Random(5).randbytes(size)

    async def go():
        async with client_of(server, tmp_path, exchange=credit) as client:
            return await client.post(path, (data[at:at + MIB] for at in range(0, size, MIB)))

    if outcome is TransportError:
        with pytest.raises(TransportError):
            asyncio.run(go())
        return
    answer = asyncio.run(go())
    assert answer.status == outcome
    if outcome == 200:
        assert answer.headers["x-sha256"] == hashlib.sha256(data).hexdigest()


def test_a_client_told_of_credit_and_a_server_on_the_stack_buffer(start_server, tmp_path, monkeypatch):
    """A server on the stack's buffer says nothing of credit (it grants none),
    and its client gets through without limit."""
    monkeypatch.setenv("TESSERA_STACK_BUFFER", "1")
    stacked = start_server(app="app_server.py", name="stacked")
    monkeypatch.delenv("TESSERA_STACK_BUFFER")
    body = random.Random(3).randbytes(3 * MIB)

    async def go():
        async with client_of(stacked, tmp_path) as client:
            return await client.post("/echo", body)

    answer = asyncio.run(go())
    assert answer.status == 200 and answer.body == body
