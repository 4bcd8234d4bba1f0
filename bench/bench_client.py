"""Client overhead on one loopback link per peer: this process is the
client's node; HttpClient talks to a tessera HttpServer, and plain RNS peers
talk to that server and to a bare RNS buffer echo server, which also answers
Reticulum's own request/response (Link.request) on "/echo".

Prints the median round trip of a small GET through HttpClient and
HttpServer, of the same bytes through the bare echo, from a plain RNS peer to
the HttpServer (the server's share), and of a Link.request; and MB/s for a
1 MiB body each way. The kinds of exchange take turns, round by round, so a
busy moment of the machine falls on all of them alike.
Targets: tessera's round trip within 1.15x of the bare echo's; 1 MiB at 90%
or more of the bare echo's rate."""

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path[:0] = [str(ROOT.parent / "tools"), str(ROOT.parent / "tests"), str(ROOT)]

from bench_server import take_bytes, timed  # noqa: E402
from loopback import Node, Server  # noqa: E402
from probe import Probe  # noqa: E402

GET = b"GET /count HTTP/1.1\r\nHost: bench\r\nX-N: 1\r\n\r\n"
GET_HEADERS = {"Host": "bench", "X-N": "1"}


def body_of(size: int, random: bool) -> bytes:
    return os.urandom(size) if random else bytes(i % 251 for i in range(size))


def link_request(probe: Probe) -> None:
    answered = threading.Event()
    # The stack sends a request once; a lost one is asked again.
    for _ in range(3):
        answered.clear()
        probe.link.request("/echo", data=GET, response_callback=lambda receipt: answered.set(), timeout=5)
        if answered.wait(5):
            return
    raise TimeoutError("Link.request got no answer")


async def measure(client, echo: Probe, plain: Probe, size: int, rounds: int, transfers: int, random: bool):
    async def timed_async(make):
        start = time.perf_counter()
        answer = await make()
        return time.perf_counter() - start, answer

    small = {
        "tessera": lambda: client.get("/count", GET_HEADERS),
        "echo": lambda: (echo.send(GET), take_bytes(echo, len(GET))),
        "plain": lambda: plain.exchange(GET),
        "request": lambda: link_request(echo),
    }
    times = {name: [] for name in small}
    for n in range(10 + rounds):  # the first ten let the channels' windows open up
        for name, exchange in small.items():
            if name == "tessera":
                took, _ = await timed_async(exchange)
            else:
                took = timed(exchange)
            if n >= 10:
                times[name].append(took)

    body = body_of(size, random)
    bulk = {name: [] for name in ("tessera up", "echo up", "tessera down", "echo down")}
    for _ in range(transfers):
        took, answer = await timed_async(lambda: client.post("/sink", body))
        assert answer.status == 200
        bulk["tessera up"].append(took)
        bulk["echo up"].append(timed(lambda: (echo.send(f"SINK {size}\n".encode() + body), take_bytes(echo, 2))))
        took, answer = await timed_async(lambda: client.get(f"/blob/{size}", {"X-Random": "1"} if random else None))
        assert len(answer.body) == size
        bulk["tessera down"].append(took)
        bulk["echo down"].append(timed(lambda: (echo.send(f"SOURCE {size}\n".encode()), take_bytes(echo, size))))
    rtt = {name: statistics.median(values) for name, values in times.items()}
    rate = {name: size / statistics.median(values) / 1e6 for name, values in bulk.items()}
    return rtt, rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--transfers", type=int, default=7, help="bulk transfers each way; the median counts")
    parser.add_argument("--pattern", action="store_true",
                        help="bodies of a repeating pattern (compressible) instead of random bytes")
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        servers = []
        try:
            app = Server(node, root / "tessera", [sys.executable, str(ROOT.parent / "tests/peers/app_server.py"), "81",
                                                  "--identity", str(root / "id-app")], 81,
                         keep_stdout=False)  # reading the server's log here would load the client
            servers.append(app)
            bare = Server(node, root / "bare", [sys.executable, str(ROOT / "peers/echo_server.py"), "82",
                                                "--identity", str(root / "id-echo")], 82)
            servers.append(bare)
            from tessera.client import HttpClient

            client = HttpClient(app.hexhash, 81, identity_path=str(root / "client-id"), request_timeout=600)
            asyncio.run(client.connect())
            echo, plain = Probe(node, bare.hash, 82), Probe(node, app.hash, 81)
            rtt, rate = asyncio.run(measure(client, echo, plain, size, args.rounds, args.transfers, not args.pattern))
            asyncio.run(client.close())
            echo.close()
            plain.close()
        finally:
            for server in servers:
                server.kill()

    body = "repeating-pattern" if args.pattern else "random"
    print(f"one loopback link per peer; median of {args.rounds} round trips and of {args.transfers} transfers "
          f"of a {size} byte {body} body each way")
    print(f"{'':30}{'median RTT':>12}{'upload':>14}{'download':>14}")
    print(f"{'HttpClient to HttpServer':30}{rtt['tessera'] * 1000:9.2f} ms"
          f"{rate['tessera up']:9.3f} MB/s{rate['tessera down']:9.3f} MB/s")
    print(f"{'bare RNS buffer echo':30}{rtt['echo'] * 1000:9.2f} ms"
          f"{rate['echo up']:9.3f} MB/s{rate['echo down']:9.3f} MB/s")
    print(f"{'plain RNS peer to HttpServer':30}{rtt['plain'] * 1000:9.2f} ms")
    print(f"{'Link.request to a handler':30}{rtt['request'] * 1000:9.2f} ms")
    print(f"tessera vs bare echo: round trip {rtt['tessera'] / rtt['echo']:.2f}x (target <= 1.15x); "
          f"upload {rate['tessera up'] / rate['echo up']:.0%}, download {rate['tessera down'] / rate['echo down']:.0%} "
          f"(target >= 90%)")


if __name__ == "__main__":
    main()
