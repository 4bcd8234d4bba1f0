"""tessera over a simulated LoRa-class radio link (tools/air.py): the air
itself, and a server and a client each in a process of their own whose only
interface is the air. The frame log of the air is what the tests count."""

from __future__ import annotations

import json
import os
import socket
import struct
import sys
import time
from pathlib import Path

import pytest

from conftest import PEERS, wait_for
from radio import Air, RadioClient, RadioServer

# A link-encrypted frame: 19 bytes of header, then a token of IV (16),
# AES blocks and HMAC (32).
LINK_TOKEN_FIXED = 19 + 16 + 32


class Network:
    """An air, the test app server on it, and client processes started on demand."""

    def __init__(self, root: Path, bitrate: float, loss: float, seed: int, server_args: list[str]):
        self.root = root
        self.air = Air(root / "air", bitrate, loss=loss, seed=seed)
        self.clients: list[RadioClient] = []
        try:
            self.server = RadioServer(self.air, root / "server", [sys.executable, str(PEERS / "app_server.py"),
                                                                  "80", "--identity", str(root / "server-id")]
                                      + server_args, 80)
        except BaseException:
            self.air.stop()
            raise

    def run(self, jobs: list[dict], options: dict | None = None, timeout: float = 60.0):
        """Runs the jobs in a fresh client process; returns its path event and its job results."""
        client = RadioClient(self.air, self.root / f"client-{len(self.clients)}", self.server, jobs, options)
        self.clients.append(client)
        path = client.event("path", 90.0)
        assert "error" not in path, path
        return path, client.results(timeout)

    def close(self):
        for process in self.clients + [self.server]:
            process.interrupt()
        self.air.stop()


@pytest.fixture
def radio(tmp_path):
    networks: list[Network] = []

    def start(bitrate: float = 5000, loss: float = 0.0, seed: int = 1, server_args: list[str] = ()) -> Network:
        networks.append(Network(tmp_path / f"net-{len(networks)}", bitrate, loss, seed, list(server_args)))
        return networks[-1]

    yield start
    for network in networks:
        network.close()


def attach(air: Air, name: str) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", air.port), timeout=10)
    sock.sendall(f"node {name}\n".encode())
    return sock


def frame(packet_type: int, n: int, size: int = 50) -> bytes:
    """A HEADER_1 frame of the given packet type to a made-up destination, numbered in its payload."""
    return bytes([packet_type, 0]) + bytes(16) + b"\x00" + n.to_bytes(4, "big") + bytes(size - 23)


def send(sock: socket.socket, frames: list[bytes]) -> None:
    sock.sendall(b"".join(struct.pack(">H", len(f)) + f for f in frames))


def receive(sock: socket.socket, count: int, quiet: float = 0.2) -> list[bytes]:
    """`count` frames (waiting up to 10 s for them), then whatever else comes before `quiet` seconds of silence."""
    sock.settimeout(10.0)
    data, frames = b"", []
    while True:
        while len(data) >= 2 and len(data) >= 2 + struct.unpack(">H", data[:2])[0]:
            size = struct.unpack(">H", data[:2])[0]
            frames.append(data[2:2 + size])
            data = data[2 + size:]
        if len(frames) >= count:
            sock.settimeout(quiet)
        try:
            chunk = sock.recv(65536)
        except TimeoutError:
            return frames
        if not chunk:
            return frames
        data += chunk


def overlaps(a: dict, b: dict) -> bool:
    return a["t"] < b["end"] - 1e-4 and b["t"] < a["end"] - 1e-4


@pytest.mark.parametrize("duplex", ["half", "full"])
def test_air_paces_frames_and_loses_a_seeded_fraction(tmp_path, duplex):
    bitrate, loss, per_sender = 100_000, 0.25, 100

    def run(seed: int, root: Path) -> tuple[list[dict], list[bytes], list[bytes]]:
        with Air(root, bitrate, loss=loss, seed=seed, duplex=duplex) as air:
            a, b, c = attach(air, "a"), attach(air, "b"), attach(air, "c")
            wait_for(lambda: len(air.stats()["nodes"]) == 3, 10, "three nodes on the air")
            send(a, [frame(0, n) for n in range(per_sender)])
            send(b, [frame(0, 1000 + n) for n in range(per_sender)])
            frames = wait_for(lambda: len(air.frames()) == 2 * per_sender and air.frames(), 30, "every frame")
            at_c = receive(c, sum(not f["lost"] for f in frames))
            at_a = receive(a, sum(f["from"] == "b" and not f["lost"] for f in frames))
            for sock in (a, b, c):
                sock.close()
            return frames, at_c, at_a

    frames, at_c, at_a = run(7, tmp_path / "first")
    lost = [f["lost"] for f in sorted(frames, key=lambda f: f["n"])]
    # Binomial(200, 0.25): 50 expected, a standard deviation of about 6.
    assert 30 <= sum(lost) <= 70
    # Every frame not lost reaches every node but its sender, and nothing else does.
    assert len(at_c) == lost.count(False)
    assert len(at_a) == sum(1 for f in frames if f["from"] == "b" and not f["lost"])
    assert all(f[:2] == b"\x00\x00" and len(f) == 50 for f in at_c)
    for f in frames:
        assert f["end"] - f["t"] >= f["len"] * 8 / bitrate * 0.95
        assert (f["type"], f["context"], f["dest_type"], f["kind"]) == ("DATA", "NONE", "SINGLE", None)
    # One transmitter never overlaps itself; a shared one never overlaps at all.
    a_frames = sorted((f for f in frames if f["from"] == "a"), key=lambda f: f["t"])
    b_frames = sorted((f for f in frames if f["from"] == "b"), key=lambda f: f["t"])
    for own in (a_frames, b_frames):
        assert not any(overlaps(x, y) for x, y in zip(own, own[1:]))
    crossing = any(overlaps(x, y) for x in a_frames for y in b_frames)
    assert crossing == (duplex == "full")

    again, _, _ = run(7, tmp_path / "again")
    assert [f["lost"] for f in sorted(again, key=lambda f: f["n"])] == lost
    other, _, _ = run(8, tmp_path / "other")
    assert [f["lost"] for f in sorted(other, key=lambda f: f["n"])] != lost


def test_air_drops_the_next_frame_of_a_type_on_command(tmp_path):
    with Air(tmp_path, 100_000) as air:
        a, c = attach(air, "a"), attach(air, "c")
        wait_for(lambda: len(air.stats()["nodes"]) == 2, 10, "two nodes on the air")
        air.drop_next(type="LINKREQUEST")
        send(a, [frame(0, 1), frame(2, 2), frame(2, 3), frame(3, 4)])
        arrived = receive(c, 3)
        assert [int.from_bytes(f[19:23], "big") for f in arrived] == [1, 3, 4]
        frames = wait_for(lambda: len(air.frames()) == 4 and air.frames(), 10, "the log")
        assert [(f["type"], f["lost"], f["forced"]) for f in frames] == [
            ("DATA", False, False), ("LINKREQUEST", True, True), ("LINKREQUEST", False, False), ("PROOF", False, False)]
        assert air.stats()["lost"] == 1


@pytest.mark.parametrize("bitrate", [5000, 1200])
def test_small_get_over_the_air_on_the_stream(radio, bitrate):
    net = radio(bitrate=bitrate)
    path, results = net.run([{"path": "/count", "headers": {"X-N": "42"}}], options={"exchange": False})
    (result,) = results
    assert result["ok"], result
    assert result["status"] == 200 and result["length"] == 2
    # The air's hardware MTU of 500 sets the link's: a LoRa-sized link.
    assert (result["mdu"], result["piece"]) == (431, 423)

    frames = net.air.frames()
    assert frames and all(f["len"] <= 500 and not f["lost"] for f in frames)
    assert {f["from"] for f in frames} == {"server", "client"}
    kinds = [(f["from"], f["type"], f["context"]) for f in frames]
    # Link set-up with MTU signalling: 64-byte keys and 3 bytes of MTU; the
    # proof carries a signature, a key and the confirmed MTU.
    (request,) = [f for f in frames if f["type"] == "LINKREQUEST"]
    assert (request["from"], request["len"]) == ("client", 19 + 64 + 3)
    (link_proof,) = [f for f in frames if f["context"] == "LRPROOF"]
    assert (link_proof["from"], link_proof["len"]) == ("server", 19 + 64 + 32 + 3)
    link_id = link_proof["dest"]
    on_link = [f for f in frames if f["dest"] == link_id]
    # The request goes up and the answer comes down as channel messages,
    # each proved by its receiver with a hash and a signature.
    assert ("client", "DATA", "CHANNEL") in kinds and ("server", "DATA", "CHANNEL") in kinds
    channel = [f for f in on_link if f["context"] == "CHANNEL"]
    assert all((f["len"] - LINK_TOKEN_FIXED) % 16 == 0 for f in channel)
    wait_for(lambda: len([f for f in net.air.frames() if f["type"] == "PROOF" and f["context"] == "NONE"])
             >= len(channel), 10, "a proof of every channel message")
    proofs = [f for f in net.air.frames() if f["type"] == "PROOF" and f["context"] == "NONE"]
    assert all(f["len"] == 19 + 32 + 64 for f in proofs)
    # Plausible byte counts for a 2-byte answer: one message each way, no more.
    during = net.air.frames(since=result["t0"], until=result["t1"])
    channel_during = [f for f in during if f["context"] == "CHANNEL"]
    assert [f["from"] for f in channel_during] == ["client", "server"]
    assert 100 <= sum(f["len"] for f in channel_during) <= 400
    # The answer goes on the air before the server's proof of the request.
    server_after = sorted((f for f in net.air.frames() if f["from"] == "server" and f["dest"] == link_id
                           and f["t"] > channel_during[0]["t"]), key=lambda f: f["t"])
    assert [(f["type"], f["context"]) for f in server_after[:2]] == [("DATA", "CHANNEL"), ("PROOF", "NONE")]


def test_small_get_over_the_air_as_two_packets(radio):
    """Between tessera peers: the request and its answer, one unproved packet each."""
    net = radio(bitrate=1200)
    _, (result,) = net.run([{"path": "/count", "headers": {"X-N": "42"}}])
    assert result["ok"] and result["status"] == 200, result
    (lrrtt,) = [f for f in net.air.frames() if f["context"] == "LRRTT"]  # the link's set-up ends
    time.sleep(1.0)  # what might follow the answer (a proof) has time to go on the air
    after = [f for f in net.air.frames(since=lrrtt["end"]) if f["kind"] != "path-request" and f["context"] != "LINKCLOSE"]
    assert [(f["from"], f["type"], f["context"]) for f in after] == [("client", "DATA", "0x2a"),
                                                                    ("server", "DATA", "0x2a")]
    assert all((f["len"] - LINK_TOKEN_FIXED) % 16 == 0 for f in after)


def test_a_whole_answer_too_big_for_a_packet_comes_as_one_resource(radio):
    """Between tessera peers: the request's packet, then the answer as a
    Resource (advertised, its parts asked for and sent), and nothing on the
    link stream."""
    net = radio(bitrate=5000)
    _, (result,) = net.run([{"path": "/blob/3000", "headers": {"X-Random": "1"}}])
    assert result["ok"] and result["length"] == 3000 and result["sha256"] == result["headers"]["x-sha256"], result
    (lrrtt,) = [f for f in net.air.frames() if f["context"] == "LRRTT"]
    contexts = [(f["from"], f["context"]) for f in net.air.frames(since=lrrtt["end"])
                if f["kind"] != "path-request" and f["context"] != "LINKCLOSE"]
    assert contexts[:3] == [("client", "0x2a"), ("server", "RESOURCE_ADV"), ("client", "RESOURCE_REQ")], contexts
    assert {context for _, context in contexts[3:]} <= {"RESOURCE", "RESOURCE_REQ", "RESOURCE_PRF"}, contexts


@pytest.mark.parametrize("exchange, client_exchange", [(True, True), (True, False), (False, True)])
def test_a_lost_last_packet_of_the_link_set_up_costs_a_few_round_trips(radio, exchange, client_exchange):
    """The stack never resends it, and the server's end stays deaf to the
    link: with the exchange on the server, the client's first packet (a
    request of the exchange, or the first piece of its stream, for which the
    link's stream opens there and then) establishes it there; else the
    client sets up a new link after 3 round trips unproved (rather than wait
    some 30 s for its channel to give up)."""
    net = radio(bitrate=5000, server_args=[] if exchange else ["--no-exchange"])
    net.air.drop_next(type="DATA", context="LRRTT", sender="client")
    _, (result,) = net.run([{"path": "/count", "headers": {"X-N": "7"}}], options={"exchange": client_exchange},
                           timeout=120)
    assert result["ok"] and result["status"] == 200, result
    assert result["t1"] - result["t0"] < 15, result  # the channel's own give-up takes about 30 s
    lrrtt = [f for f in net.air.frames() if f["context"] == "LRRTT"]
    assert lrrtt[0]["forced"]
    assert len(lrrtt) == (1 if exchange else 2)  # never sent again: with the exchange, no second link either


def test_posts_at_five_percent_loss_each_run_once(radio):
    net = radio(bitrate=5000, loss=0.05, seed=5)
    jobs = [{"method": "POST", "path": "/tally", "body": f"post-{n}"} for n in range(20)]
    jobs.append({"path": "/tally"})
    _, results = net.run(jobs, timeout=600)
    assert all(r["ok"] and r["status"] == 200 for r in results), [r.get("error") for r in results]
    assert json.loads(results[-1]["text"]) == {f"post-{n}": 1 for n in range(20)}
    assert net.air.stats()["lost"] > 0


LONG = pytest.mark.skipif(not os.environ.get("TESSERA_RADIO_LONG"),
                          reason="10 KiB takes about 20 s of air time each way at 5,000 bit/s; "
                                 "set TESSERA_RADIO_LONG=1")


@LONG
def test_ten_kib_get_and_post_with_default_settings(radio):
    net = radio(bitrate=5000)
    _, results = net.run([{"path": "/blob/10240", "headers": {"X-Random": "1"}},
                          {"method": "POST", "path": "/sink", "body_size": 10240}], timeout=300)
    down, up = results
    assert down["ok"] and down["status"] == 200 and down["length"] == 10240, down
    assert down["sha256"] == down["headers"]["x-sha256"]
    assert up["ok"] and up["status"] == 200 and up["headers"]["x-sha256"] == up["sent_sha256"], up


def test_a_transfer_longer_than_the_request_timeout_completes_while_bytes_flow(radio):
    net = radio(bitrate=5000)
    _, (down,) = net.run([{"path": "/blob/10240", "headers": {"X-Random": "1"}}],
                         options={"request_timeout": 8.0}, timeout=300)
    assert down["ok"] and down["length"] == 10240, down
    # Longer than the time-out and than its floor of 41 round trips: the
    # pieces arriving kept the request alive.
    assert down["t1"] - down["t0"] > max(8.0, 41 * down["rtt"])


def test_twenty_small_gets_at_five_percent_loss(radio):
    net = radio(bitrate=5000, loss=0.05, seed=11)
    _, results = net.run([{"path": "/count", "headers": {"X-N": "5"}, "repeat": 20}], timeout=600)
    assert [(r["ok"], r.get("status")) for r in results] == [(True, 200)] * 20, [r.get("error") for r in results]
    assert net.air.stats()["lost"] > 0  # the seed does lose frames


def test_connect_to_a_known_destination_sends_no_path_request(radio):
    net = radio(bitrate=5000)
    path, (result,) = net.run([{"op": "connect"}])
    assert result["ok"], result
    requests = [f for f in net.air.frames(since=path["t"]) if f["kind"] == "path-request"]
    assert requests == []


def test_connect_whose_first_link_request_is_lost_succeeds(radio):
    net = radio(bitrate=5000)
    net.air.drop_next(type="LINKREQUEST", sender="client")
    _, (result,) = net.run([{"path": "/count", "headers": {"X-N": "9"}}], timeout=120)
    assert result["ok"] and result["status"] == 200, result
    requests = [f for f in net.air.frames() if f["type"] == "LINKREQUEST"]
    assert len(requests) >= 2 and requests[0]["forced"] and not requests[-1]["lost"]
