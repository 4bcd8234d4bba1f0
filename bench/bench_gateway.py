"""The gateway against tessera's own client and server, in one run on loopback.

Road: curl → tessera-proxy → a link over Reticulum → tessera-server
--upstream → nginx. One curl process makes all the small GETs on one
connection kept alive; each round trip is curl's own time_total.
Direct: HttpClient → tessera-server's own handler (small GET), or the large
test server's file helper (16 MiB). Reports the median round trip of a small
GET both ways (target: road ≤ 1.25× direct) and the rate of a 16 MiB download
both ways (target: road ≥ 0.9× direct)."""

from __future__ import annotations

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

from loopback import Node, Proxy, Server  # noqa: E402
from webservers import Nginx, curl  # noqa: E402

MIB = 1024 * 1024
SMALL = b"Hello world!"


def road_small(proxy: str, url: str, rounds: int) -> float:
    # The first transfers open the link; each line is one transfer's status and time.
    n = rounds + 5
    got = curl("-x", proxy, *["-o", os.devnull] * n, "-w", "%{http_code} %{num_connects} %{time_total}\n",
               *[url] * n, timeout=600)
    lines = [line.split() for line in got.stdout.decode().splitlines()]
    assert got.returncode == 0 and len(lines) == n, got.stderr
    assert all(code == "200" for code, _, _ in lines), lines[:5]
    assert sum(int(connects) for _, connects, _ in lines) == 1, "curl did not keep its connection"
    return statistics.median(float(seconds) for _, _, seconds in lines[5:])


def road_large(proxy: str, small_url: str, url: str, size: int) -> float:
    # The small transfer opens the link, as the direct client's first request does.
    got = curl("-x", proxy, "-o", os.devnull, "-o", os.devnull, "-w", "%{http_code} %{size_download} %{time_total}\n",
               small_url, url, timeout=600)
    lines = [line.split() for line in got.stdout.decode().splitlines()]
    assert got.returncode == 0 and len(lines) == 2, got.stderr
    code, received, seconds = lines[1]
    assert (code, int(received)) == ("200", size), lines
    return size / float(seconds)


async def direct_small(server: Server, identity: Path, rounds: int) -> float:
    from tessera import HttpClient

    times = []
    async with HttpClient(server.hexhash, server.port, identity_path=str(identity)) as client:
        for n in range(rounds + 5):
            start = time.perf_counter()
            answer = await client.get("/hello")
            if n >= 5:
                times.append(time.perf_counter() - start)
            assert answer.status == 200 and answer.body == SMALL
    return statistics.median(times)


async def direct_large(server: Server, identity: Path, size: int) -> float:
    from tessera import HttpClient

    async with HttpClient(server.hexhash, server.port, identity_path=str(identity), max_response_size=2 * size) as c:
        await c.get("/files/small.txt")
        start = time.perf_counter()
        answer = await c.get("/files/big.bin")
        elapsed = time.perf_counter() - start
    assert answer.status == 200 and len(answer.body) == size
    return size / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=200, help="small GETs each way")
    parser.add_argument("--mib", type=int, default=16, help="size of the large download")
    parser.add_argument("--runs", type=int, default=3, help="large downloads each way (the median is kept)")
    args = parser.parse_args()
    size = args.mib * MIB

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        www = root / "www"
        www.mkdir()
        (www / "small.txt").write_bytes(SMALL)
        with open(www / "big.bin", "wb") as f:
            f.write(os.urandom(size))
        node = Node(root)
        web = Nginx(root / "nginx", www)
        proxy = Proxy(root / "proxy", timeout=60.0)
        servers: list[Server] = []
        try:
            def start(name: str, command: list[str], on, port: int) -> Server:
                server = Server(on, root / name, command + ["--identity", str(root / f"{name}-id")], port,
                                keep_stdout=False)
                servers.append(server)
                return server

            gateway = start("gateway", [sys.executable, "-m", "tessera.server", "8080", "--upstream", web.url],
                            proxy, 8080)
            native = start("native", [sys.executable, "-m", "tessera.server", "8081"], node, 8081)
            files = start("files", [sys.executable, str(ROOT / "tests/peers/large_server.py"), "8082",
                                    "--root", str(www)], node, 8082)
            base = f"http://{gateway.hexhash}.rns:8080"
            road = road_small(proxy.url, base + "/small.txt", args.rounds)
            direct = asyncio.run(direct_small(native, root / "client-id", args.rounds))
            road_rate = statistics.median(road_large(proxy.url, base + "/small.txt", base + "/big.bin", size)
                                          for _ in range(args.runs))
            direct_rate = statistics.median(asyncio.run(direct_large(files, root / "client-id", size))
                                            for _ in range(args.runs))
        finally:
            for server in servers:
                server.interrupt()
            proxy.interrupt()
            web.stop()

    print(f"small GET, median of {args.rounds}: road {road * 1000:.2f} ms, HttpClient -> HttpServer "
          f"{direct * 1000:.2f} ms, ratio {road / direct:.2f} (target <= 1.25)")
    print(f"{args.mib} MiB download, median of {args.runs}: road {road_rate / MIB:.1f} MiB/s, HttpClient -> HttpServer "
          f"{direct_rate / MIB:.1f} MiB/s, ratio {road_rate / direct_rate:.2f} (target >= 0.9)")


if __name__ == "__main__":
    main()
