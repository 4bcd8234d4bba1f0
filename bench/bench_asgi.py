"""ASGI overhead on loopback Reticulum: a Starlette application served by
`tessera-server --app` against the command-line server's native HttpServer
handler, both answering a small GET with the same 12 bytes.

Prints the median round trip of a small GET on one link (target: the
Starlette one at most 1.15 times the native one) and requests per second
with 16 links at once against each."""

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import Node, Server  # noqa: E402
from tessera.client import HttpClient  # noqa: E402


async def round_trips(clients: dict, rounds: int) -> dict:
    times = {name: [] for name in clients}
    for n in range(10 + rounds):  # the first ten let the channels' windows open up
        for name, client in clients.items():  # each in turn: both see the same load
            start = time.perf_counter()
            answer = await client.get("/hello")
            took = time.perf_counter() - start
            assert answer.body == b"Hello world!", answer
            if n >= 10:
                times[name].append(took)
    return {name: statistics.median(t) for name, t in times.items()}


async def rate(server: Server, root: Path, links: int, each: int) -> float:
    clients = [HttpClient(server.hexhash, server.port, identity_path=str(root / "client-id"), request_timeout=300)
               for _ in range(links)]
    for client in clients:
        await client.get("/hello")  # the link is up before the clock starts

    async def run(client):
        for _ in range(each):
            assert (await client.get("/hello")).status == 200

    start = time.perf_counter()
    await asyncio.gather(*(run(c) for c in clients))
    took = time.perf_counter() - start
    for client in clients:
        await client.close()
    return links * each / took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1000,
                        help="round trips to each server; a few hundred leave the ratio at the mercy of the machine's load")
    parser.add_argument("--links", type=int, default=16)
    parser.add_argument("--each", type=int, default=25, help="requests per link in the rate test")
    args = parser.parse_args()
    os.environ["PYTHONPATH"] = os.pathsep.join([str(ROOT / "bench/peers"), os.environ.get("PYTHONPATH", "")])

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        commands = {"native": [], "starlette": ["--app", "starlette_app:app"]}
        servers = {}
        try:
            for n, (name, extra) in enumerate(commands.items()):
                port = 81 + n
                servers[name] = Server(node, root / name, [sys.executable, "-m", "tessera.server", str(port),
                                                           "--identity", str(root / f"id{n}"), *extra], port,
                                       keep_stdout=False)

            async def measure():
                clients = {name: HttpClient(s.hexhash, s.port, identity_path=str(root / "client-id"))
                           for name, s in servers.items()}
                medians = await round_trips(clients, args.rounds)
                for client in clients.values():
                    await client.close()
                rates = {name: await rate(s, root, args.links, args.each) for name, s in servers.items()}
                return medians, rates

            medians, rates = asyncio.run(measure())
        finally:
            for server in servers.values():
                server.interrupt()

    ratio = medians["starlette"] / medians["native"]
    print(f"small GET, median of {args.rounds}: native {medians['native'] * 1000:.2f} ms, "
          f"Starlette {medians['starlette'] * 1000:.2f} ms, ratio {ratio:.2f} (target <= 1.15)")
    print(f"{args.links} links at once, {args.each} requests each: native {rates['native']:.0f} requests/s, "
          f"Starlette {rates['starlette']:.0f} requests/s")


if __name__ == "__main__":
    main()
