"""Server overhead on one loopback link: a plain RNS peer (the same probe the
tests use) talks to a tessera HttpServer and to a bare RNS buffer server.

Prints the median round trip of a small GET, and MB/s for a 1 MiB body each
way. Targets: the server adds at most 10% to the bare round trip, and moves
1 MiB at 90% or more of the bare rate."""

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

from loopback import Node, Server  # noqa: E402
from probe import Probe  # noqa: E402


def timed(action) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def take_bytes(probe: Probe, n: int, timeout: float = 600) -> bytes:
    deadline = time.monotonic() + timeout
    with probe.cond:
        while len(probe.data) < n:
            if time.monotonic() > deadline:
                raise TimeoutError(f"got {len(probe.data)} of {n} bytes")
            probe.cond.wait(1)
        out = bytes(probe.data[:n])
        del probe.data[:n]
    return out


def exchanges(probe: Probe, bare: bool, size: int):
    """The three exchanges, as the bare server and as tessera take them."""
    get = b"GET /count HTTP/1.1\r\nHost: bench\r\nX-N: 1\r\n\r\n"
    body = random.Random(7).randbytes(size)
    if bare:
        small = lambda: (probe.send(get), take_bytes(probe, len(get)))
        up = lambda: (probe.send(f"SINK {size}\n".encode() + body), take_bytes(probe, 2))
        down = lambda: (probe.send(f"SOURCE {size}\n".encode()), take_bytes(probe, size))
    else:
        small = lambda: probe.exchange(get)
        up = lambda: probe.exchange(f"POST /sink HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode() + body, 600)
        down = lambda: probe.exchange(f"GET /blob/{size} HTTP/1.1\r\nX-Random: 1\r\n\r\n".encode(), 600)
    return small, up, down


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--transfers", type=int, default=3, help="transfers each way; the median counts")
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        peers = {"tessera": ROOT / "tests/peers/app_server.py", "bare RNS": ROOT / "bench/peers/echo_server.py"}
        servers, ways = [], {}
        try:
            for n, (name, script) in enumerate(peers.items()):
                port = 81 + n
                servers.append(Server(node, root / name.replace(" ", "-"),
                                      [sys.executable, str(script), str(port), "--identity", str(root / f"id{n}")], port,
                                      keep_stdout=False))  # reading its log here would load the client
                ways[name] = exchanges(Probe(node, servers[-1].hash, port), name != "tessera", size)
            # Round by round, each server in turn: both see the same load on the machine.
            times = {name: ([], [], []) for name in ways}
            for n in range(10 + args.rounds):  # the first ten let the channels' windows open up
                for name, (small, _, _) in ways.items():
                    took = timed(small)
                    if n >= 10:
                        times[name][0].append(took)
            for _ in range(args.transfers):
                for name, (_, up, down) in ways.items():
                    times[name][1].append(timed(up))
                    times[name][2].append(timed(down))
        finally:
            for server in servers:
                server.kill()
        results = {name: (statistics.median(rtts), size / statistics.median(ups) / 1e6,
                          size / statistics.median(downs) / 1e6)
                   for name, (rtts, ups, downs) in times.items()}

    print(f"{'':10}{'median RTT':>13}{'upload':>14}{'download':>14}")
    for name, (rtt, up, down) in results.items():
        print(f"{name:10}{rtt * 1000:10.2f} ms{up:9.3f} MB/s{down:9.3f} MB/s")
    (t_rtt, t_up, t_down), (b_rtt, b_up, b_down) = results["tessera"], results["bare RNS"]
    print(f"tessera vs bare: round trip {t_rtt / b_rtt:.2f}x (target <= 1.10x); "
          f"upload {t_up / b_up:.0%}, download {t_down / b_down:.0%} (target >= 90%)")


if __name__ == "__main__":
    main()
