"""Server overhead on one loopback link: a plain RNS peer (the same probe the
tests use) talks to a tessera HttpServer and to a bare RNS buffer echo.

Prints the median round trip of a small GET and MB/s for a 1 MiB body each
way. Target: the server adds at most 10% to the bare echo's round trip and
moves 1 MiB at 90% or more of the bare echo's rate."""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

from loopback import Node, Server  # noqa: E402
from probe import Probe  # noqa: E402


def round_trips(probe: Probe, request: bytes, expect, count: int) -> float:
    times = []
    for _ in range(count):
        start = time.perf_counter()
        probe.send(request)
        expect()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=float, default=1.0)
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)
    body = bytes(i % 251 for i in range(size))
    get = b"GET /count HTTP/1.1\r\nHost: bench\r\nX-N: 1\r\n\r\n"
    post = f"POST /echo HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode() + body

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        servers = {
            "tessera": Server(node, root / "tessera", [sys.executable, str(ROOT / "tests/peers/app_server.py"), "81",
                                                        "--identity", str(root / "t-id")], 81),
            "bare echo": Server(node, root / "echo", [sys.executable, str(ROOT / "bench/peers/echo_server.py"), "82",
                                                       "--identity", str(root / "e-id")], 82),
        }
        try:
            results = {}
            for name, server in servers.items():
                probe = Probe(node, server.hash, server.port)
                if name == "tessera":
                    small = lambda: probe.responses(1)
                    big = lambda: probe.responses(1, timeout=600)
                else:
                    def wait_bytes(n):
                        def wait():
                            with probe.cond:
                                while len(probe.data) < n:
                                    probe.cond.wait(1)
                                del probe.data[:n]
                        return wait
                    small, big = wait_bytes(len(get)), wait_bytes(len(post))
                round_trips(probe, get, small, 10)  # warm up the link's window
                rtt = round_trips(probe, get, small, args.rounds)
                start = time.perf_counter()
                probe.send(post)
                big()
                seconds = time.perf_counter() - start
                results[name] = (rtt, 2 * size / seconds / 1e6)
                probe.close()
        finally:
            for server in servers.values():
                server.kill()

    (t_rtt, t_rate), (e_rtt, e_rate) = results["tessera"], results["bare echo"]
    print(f"{'':12}{'median RTT':>14}{'1 MiB each way':>18}")
    for name, (rtt, rate) in results.items():
        print(f"{name:12}{rtt * 1000:11.2f} ms{rate:13.3f} MB/s")
    print(f"tessera/bare: round trip {t_rtt / e_rtt:.2f}x (target <= 1.10x), "
          f"rate {t_rate / e_rate * 100:.0f}% (target >= 90%)")


if __name__ == "__main__":
    main()
