"""Client overhead on one loopback link: this process is the client's node;
HttpClient talks to a tessera HttpServer, and a plain RNS peer talks to a
bare RNS buffer echo server, which also answers Reticulum's own
request/response (Link.request) on "/echo".

Prints the median round trip of a small GET through HttpClient and
HttpServer, of the same bytes through the bare echo, and of a Link.request;
and MB/s for a 1 MiB body each way. Targets: tessera's round trip within
1.15x of the bare echo's; 1 MiB at 90% or more of the bare echo's rate."""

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


def body_of(size: int, random: bool) -> bytes:
    return os.urandom(size) if random else bytes(i % 251 for i in range(size))


def measure_tessera(server, root: Path, size: int, rounds: int, random: bool):
    from tessera.client import HttpClient

    client = HttpClient(server.hexhash, server.port, identity_path=str(root / "client-id"), request_timeout=600)
    body = body_of(size, random)

    async def run():
        await client.connect()
        for _ in range(10):  # let the channel's window open up
            await client.get("/count", {"Host": "bench", "X-N": "1"})
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            await client.get("/count", {"Host": "bench", "X-N": "1"})
            times.append(time.perf_counter() - start)
        start = time.perf_counter()
        answer = await client.post("/sink", body)
        up = time.perf_counter() - start
        assert answer.status == 200
        start = time.perf_counter()
        answer = await client.get(f"/blob/{size}")
        down = time.perf_counter() - start
        assert len(answer.body) == size
        await client.close()
        return statistics.median(times), size / up / 1e6, size / down / 1e6

    return asyncio.run(run())


def measure_bare(probe: Probe, size: int, rounds: int, random: bool):
    body = body_of(size, random)
    small = lambda: (probe.send(GET), take_bytes(probe, len(GET)))
    for _ in range(10):
        small()
    rtt = statistics.median(timed(small) for _ in range(rounds))
    up = timed(lambda: (probe.send(f"SINK {size}\n".encode() + body), take_bytes(probe, 2)))
    down = timed(lambda: (probe.send(f"SOURCE {size}\n".encode()), take_bytes(probe, size)))
    return rtt, size / up / 1e6, size / down / 1e6


def measure_link_request(probe: Probe, rounds: int) -> float:
    done = threading.Event()

    def once():
        done.clear()
        probe.link.request("/echo", data=GET, response_callback=lambda receipt: done.set(),
                           failed_callback=lambda receipt: done.set(), timeout=30)
        if not done.wait(30):
            raise TimeoutError("Link.request got no answer")

    for _ in range(10):
        once()
    return statistics.median(timed(once) for _ in range(rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--random", action="store_true", help="upload random bytes instead of a repeating pattern")
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        servers = []
        try:
            app = Server(node, root / "tessera", [sys.executable, str(ROOT.parent / "tests/peers/app_server.py"), "81",
                                                  "--identity", str(root / "id-app")], 81)
            servers.append(app)
            echo = Server(node, root / "bare", [sys.executable, str(ROOT / "peers/echo_server.py"), "82",
                                                "--identity", str(root / "id-echo")], 82)
            servers.append(echo)
            tessera = measure_tessera(app, root, size, args.rounds, args.random)
            probe = Probe(node, echo.hash, 82)
            bare = measure_bare(probe, size, args.rounds, args.random)
            request_rtt = measure_link_request(probe, args.rounds)
            probe.close()
        finally:
            for server in servers:
                server.kill()

    body = "random" if args.random else "repeating-pattern"
    print(f"one loopback link each; {args.rounds} rounds; {size} byte {body} bodies")
    print(f"{'':16}{'median RTT':>13}{'upload':>14}{'download':>14}")
    for name, (rtt, up, down) in (("tessera", tessera), ("bare RNS echo", bare)):
        print(f"{name:16}{rtt * 1000:10.2f} ms{up:9.3f} MB/s{down:9.3f} MB/s")
    print(f"{'Link.request':16}{request_rtt * 1000:10.2f} ms")
    print(f"tessera vs bare echo: round trip {tessera[0] / bare[0]:.2f}x (target <= 1.15x); "
          f"upload {tessera[1] / bare[1]:.0%}, download {tessera[2] / bare[2]:.0%} (target >= 90%)")


if __name__ == "__main__":
    main()
