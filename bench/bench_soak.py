"""Soak: many clients, each on a link of its own, keep one server busy.

50 clients (separate links, all from this process's node) make 200 GET
requests each against one server over loopback Reticulum. Reports errors
(target: none), requests per second, and the server's resident memory
before and after (target: growth under 10%). "Before" is taken after a
short warm-up of the same clients (10 requests each), so it includes what
50 links at once cost; the server also reports the Python objects it holds
and the entries of the stack's packet hash list, which grows with every
packet by the stack's design (about 100 bytes each, four packets a request).
It also reports the server's CPU time per request (user and system), with
its log on (the default: the access log and the rest, written to /dev/null)
or, with --log off, the "tessera" logger set to WARNING: the difference is
what logging costs the server."""

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import Node, Server, free_port  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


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
    parser.add_argument("--log", choices=["on", "off"], default="on", help="the server's log (default on)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root / "rns")
        port = free_port() % 60000 + 1
        server = Server(node, root / "server",
                        [sys.executable, str(ROOT / "bench" / "peers" / "soak_server.py"), str(port),
                         "--identity", str(root / "server-id")] + (["--quiet"] if args.log == "off" else []),
                        port, keep_stdout=False)
        try:
            asyncio.run(soak(server, args.clients, 10, root))
            before, held_before = rss_kib(server.proc.pid), held(server, root)
            cpu = cpu_seconds(server.proc.pid)
            done, errors, elapsed = asyncio.run(soak(server, args.clients, args.requests, root))
            cpu = cpu_seconds(server.proc.pid) - cpu
            after, held_after = rss_kib(server.proc.pid), held(server, root)
        finally:
            server.interrupt()
    total = args.clients * args.requests
    growth = (after - before) / before * 100
    print(f"{args.clients} clients x {args.requests} requests: {done}/{total} answered, {errors} errors")
    print(f"{total / elapsed:.0f} requests/s ({elapsed:.1f} s)")
    print(f"server CPU: {cpu * 1e6 / total:.0f} µs a request (log {args.log})")
    print(f"server RSS: {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after ({growth:+.1f}%)")
    for name in ("objects", "blocks", "packet_hashes"):
        print(f"server {name.replace('_', ' ')}: {held_before[name]} before, {held_after[name]} after")
    ok = errors == 0 and growth < 10
    print("targets met" if ok else "targets missed: no errors, RSS growth under 10%")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
