"""Across a transport node: the pytest node and a server node have no
interface in common, only a Reticulum transport node (its own process,
enable_transport = Yes) between them, two hops apart."""

import asyncio
import hashlib
import json
import os
import sys
import time

import pytest
import RNS

from loopback import Process, Server, TransportNode, client_interface, free_port, write_config
from conftest import PEERS, wait_for
from tessera import HttpClient


@pytest.fixture
def transport(node, tmp_path):
    relay = TransportNode(node, tmp_path / "transport")
    yield relay
    relay.kill()


def far_server(transport, tmp_path, port):
    args = [sys.executable, str(PEERS / "peer_server.py"), str(port), "--identity", str(tmp_path / "server-id")]
    return Server(transport, tmp_path / "far", args, port)


@pytest.fixture
def far(transport, tmp_path):
    server = far_server(transport, tmp_path, free_port() % 60000 + 1)
    yield server
    server.interrupt()


def ask(server, path, method="GET", body=None, identity=None):
    async def run():
        async with HttpClient(server.hash, server.port, identity_path=str(identity), request_timeout=60) as client:
            return await client.request(path, method, body=body)
    return asyncio.run(run())


def test_get_reports_two_hops(far, tmp_path):
    response = ask(far, "/whoami", identity=tmp_path / "client-id")
    assert response.status == 200
    assert json.loads(response.body)["hops"] == 2


def test_post_of_one_mebibyte(far, tmp_path):
    body = os.urandom(1024 * 1024)
    response = ask(far, "/echo", "POST", body, identity=tmp_path / "client-id")
    assert response.status == 200
    assert response.headers["x-sha256"] == hashlib.sha256(body).hexdigest()
    assert response.body == body


def test_client_started_after_the_announce_finds_the_path(far, transport, tmp_path):
    # A node of its own behind the transport node, started once the announce
    # has passed: its path can only come from a path request.
    config = write_config(tmp_path / "late", client_interface(transport.port))
    late = Process([sys.executable, "-m", "tessera.client", far.hexhash, str(far.port), "GET", "/whoami",
                    "--config", str(config), "--identity", str(tmp_path / "late-id"), "--identify"])
    assert late.proc.wait(90) == 0, late.stderr_lines
    late.expect_stdout(lambda l: l.startswith("{"), what="the JSON body")
    peer = json.loads(late.stdout_lines[-1])
    assert peer["hops"] == 2 and peer["identity"] is not None


def test_server_restarted_is_reached_again(far, transport, tmp_path):
    assert ask(far, "/whoami", identity=tmp_path / "client-id").status == 200
    far.interrupt()
    restarted = time.time()
    again = far_server(transport, tmp_path, far.port)  # same identity, same destination
    try:
        assert again.hash == far.hash
        # This node takes the new announce in place of the path it holds.
        wait_for(lambda: RNS.Transport.path_table.get(again.hash, [0])[0] > restarted, 30, "the new announce")
        assert ask(again, "/whoami", identity=tmp_path / "client-id").status == 200
    finally:
        again.interrupt()
