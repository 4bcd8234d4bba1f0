"""Soak: many clients, each on a link of its own, keep one server busy.

50 clients (separate links, all from this process's node) make 200 GET
requests each against one server over loopback Reticulum. Reports errors
(target: none), requests per second, and the server's resident memory
before and after (target: growth under 10%). "Before" is taken after a
short warm-up of the same clients (10 requests each), so it includes what
50 links at once cost; the server also reports the Python objects it holds
and the entries of the stack's packet hash list, which grows with every
packet by the stack's design (about 100 bytes each, four packets a request)."""

import argparse
import asyncio
import json
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import Node, Server, free_port  # noqa: E402


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


async def soak(server: Server, clients: int, requests: int, root: Path) -> tuple[int, int, float]:
    from tessera import HttpClient

    errors: list[str] = []
    done = 0

    async def one(n: int) -> None:
        nonlocal done
        client = HttpClient(server.hash, server.port, identity_path=str(root / f"client-{n}"), request_timeout=60)
        try:
            for _ in range(requests):
                try:
                    response = await client.get("/soak")
                    if response.status != 200 or response.body != b"Hello world!":
                        errors.append(f"status {response.status}")
                    else:
                        done += 1
                except Exception as e:  # counted, and the client goes on (reconnecting)
                    errors.append(repr(e))
        finally:
            await client.close()

    start = time.perf_counter()
    await asyncio.gather(*(one(n) for n in range(clients)))
    elapsed = time.perf_counter() - start
    for error in sorted(set(errors))[:10]:
        print(f"  error: {error}")
    return done, len(errors), elapsed


def held(server: Server, root: Path) -> dict:
    from tessera import HttpClient

    async def ask():
        async with HttpClient(server.hash, server.port, identity_path=str(root / "stats-client")) as client:
            return json.loads((await client.get("/stats")).body)
    return asyncio.run(ask())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root / "rns")
        port = free_port() % 60000 + 1
        server = Server(node, root / "server",
                        [sys.executable, str(ROOT / "bench" / "peers" / "soak_server.py"), str(port),
                         "--identity", str(root / "server-id")],
                        port, keep_stdout=False)
        try:
            asyncio.run(soak(server, args.clients, 10, root))
            before, held_before = rss_kib(server.proc.pid), held(server, root)
            done, errors, elapsed = asyncio.run(soak(server, args.clients, args.requests, root))
            after, held_after = rss_kib(server.proc.pid), held(server, root)
        finally:
            server.interrupt()
    total = args.clients * args.requests
    growth = (after - before) / before * 100
    print(f"{args.clients} clients x {args.requests} requests: {done}/{total} answered, {errors} errors")
    print(f"{total / elapsed:.0f} requests/s ({elapsed:.1f} s)")
    print(f"server RSS: {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after ({growth:+.1f}%)")
    for name in ("objects", "blocks", "packet_hashes"):
        print(f"server {name.replace('_', ' ')}: {held_before[name]} before, {held_after[name]} after")
    ok = errors == 0 and growth < 10
    print("targets met" if ok else "targets missed: no errors, RSS growth under 10%")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
