"""How the server keeps its links, end to end over real Reticulum: async
handlers on the server's own loop, handlers that wait while other links go
on, the idle time-out, dead links and live idle ones (unit/test_server.py
has the bound on tessera's threads, against the fake stack)."""

import asyncio
import json
import sys

import pytest

from conftest import PEERS
from loopback import Process, client_interface, free_port, server_interface, write_config
from probe import Probe
from tessera import HttpClient


@pytest.fixture
def workers_server(start_server):
    return start_server(app="workers_server.py", name="workers")


def client_for(server, tmp_path, n=0) -> HttpClient:
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / f"client-{n}"))


async def get_on_links(server, tmp_path, path, links):
    """GET `path` on `links` links at once (one client each)."""
    clients = [client_for(server, tmp_path, n) for n in range(links)]
    try:
        for client in clients:
            await client.connect()
        return await asyncio.gather(*(client.get(path) for client in clients))
    finally:
        for client in clients:
            await client.close()


# ---- async handlers share the server's loop ----

def test_async_handlers_on_several_links_share_the_servers_loop(workers_server, tmp_path):
    answers = asyncio.run(get_on_links(workers_server, tmp_path, "/shared", 5))
    assert [a.status for a in answers] == [200] * 5
    shown = [json.loads(a.body) for a in answers]
    assert all(s["on_server_loop"] for s in shown)
    assert max(s["most_held"] for s in shown) == 1  # the lock excluded the others, whoever held it


def test_async_answers_of_one_link_keep_their_order(node, workers_server):
    probe = Probe(node, workers_server.hash, workers_server.port)
    delays = [300, 10, 150, 0]
    probe.send(b"".join(f"GET /order/{ms} HTTP/1.1\r\n\r\n".encode() for ms in delays))
    assert [body for _, _, body in probe.responses(len(delays))] == [str(ms).encode() for ms in delays]
    probe.close()


# ---- workers: a handler that waits holds only its own link ----

def test_handlers_waiting_on_twenty_links_leave_others_answered(workers_server, tmp_path):
    async def exchanges():
        waiting = asyncio.ensure_future(get_on_links(workers_server, tmp_path, "/gate", 20))
        async with client_for(workers_server, tmp_path, 99) as control:
            for _ in range(300):
                count = json.loads((await control.get("/gate/waiting")).body)
                if count == 20:
                    break
                await asyncio.sleep(0.1)
            threads = json.loads((await control.get("/threads")).body)
            assert not waiting.done()
            await control.post("/gate/open")
        return count, threads, await waiting

    count, threads, answers = asyncio.run(exchanges())
    assert count == 20 and threads["workers"] <= 64
    assert [(a.status, a.body) for a in answers] == [(200, b"through")] * 20


# ---- idle and dead links ----

@pytest.fixture
def own_network(tmp_path):
    """Starts workers_server.py with its own TCP interface and the idle time-out
    given, for clients in processes of their own: returns (server, start_client)."""
    processes = []

    def start(idle_timeout):
        tcp_port = free_port()
        config = write_config(tmp_path / "server", server_interface(tcp_port))
        server = Process([sys.executable, str(PEERS / "workers_server.py"), "8080", "--config", str(config),
                          "--identity", str(tmp_path / "server-id"), "--idle-timeout", str(idle_timeout)])
        processes.append(server)
        line = server.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
        hexhash = line.split(": ", 1)[1].strip()

        def start_client(mode):
            config = write_config(tmp_path / f"client-{len(processes)}", client_interface(tcp_port))
            client = Process([sys.executable, str(PEERS / "idle_client.py"), mode, hexhash, "8080",
                              "--config", str(config), "--identity", str(tmp_path / "client-id")])
            processes.append(client)
            return client

        return server, start_client

    yield start
    for process in processes:
        process.kill()


def test_a_killed_clients_link_is_let_go_within_the_idle_time_out(own_network):
    server, start_client = own_network(idle_timeout=2)
    client = start_client("tessera")
    client.expect_stdout(lambda l: l == "answered", 60, "the answer")
    link = server.expect_stdout(lambda l: l.startswith("Connected: "), 10, "the link").split(": ", 1)[1]
    client.kill()  # no teardown, no keep-alives from now on
    # Soon after the idle time-out (2 s) and the server's look at its links,
    # well before the stack's own 15 s and more.
    server.expect_stdout(lambda l: l == f"Idle, closed: {link}", 10, "the idle link to close")


def test_a_live_idle_link_is_kept_when_the_ends_disagree_on_its_round_trip(own_network):
    """The server took the link's round trip for far longer than the client
    did, so by the stack's rule it would answer the client's keep-alives only
    once a minute, and the client would take the link as gone within 7 s."""
    _, start_client = own_network(idle_timeout=300)
    client = start_client("keepalive")
    client.expect_stdout(lambda l: l == "up", 60, "the link")
    for n in range(3):  # 3 keep-alives, 3 s apart: past the client's 7 s
        line = client.expect_stdout(lambda l: l in ("heard", "closed"), 10, "an answer to a keep-alive")
        assert line == "heard", f"the link closed after {n} answered keep-alives"


def test_an_idle_link_closed_by_the_server_is_connected_again_by_the_next_request(start_server, tmp_path):
    server = start_server(app="workers_server.py", name="idle", extra=["--idle-timeout", "1.5"])

    async def exchanges():
        async with client_for(server, tmp_path) as client:
            first = await client.get("/order/0")
            link = client._link
            for _ in range(100):  # the server's teardown reaches the client
                if not client.is_connected:
                    break
                await asyncio.sleep(0.1)
            closed = not client.is_connected
            again = await client.request("/gate/open", "POST")  # not idempotent: sent on a new link only
            return first, closed, link, again, client._link

    first, closed, link, again, new_link = asyncio.run(exchanges())
    assert first.status == 200 and closed
    assert again.status == 200 and new_link is not link
    server.expect_stdout(lambda l: l.startswith("Idle, closed: "), 10, "the server's log line")
