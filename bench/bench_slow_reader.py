"""tessera-proxy, the server and readers slower than their link: what each holds.

Road: curl (or a raw socket) → tessera-proxy → a link over Reticulum →
tests/peers/large_server.py's /gen/N (incompressible bytes, 64 KiB pieces).
Reports, in one run on loopback TCP, the RSS growth (peak over the start)
of the proxy and of the server while:
- one client reads SIZE bytes at RATE (curl --limit-rate; target: proxy
  growth ≤ 32 MiB, the download whole), with how far it got and how it
  ended: whole, or cut by the proxy once it held too much for it (its log
  line is shown);
- one client uploads UPLOAD bytes through the proxy to a streamed handler
  slower than the link (/upload-slow, ≤ 8 MB/s; target: server growth
  ≤ 32 MiB, the upload whole: the server's max_request_size is 16 MiB);
- CLIENTS clients at once that never read SIZE bytes each, kept WAIT
  seconds at most (growth bounded by what the proxy holds in all, whatever
  the number of clients).
The server's announce says it takes credit, so the proxy grants it as its
clients read and a slow client pauses the server; with --without-credit (the
server started with --no-exchange) the mesh cannot be paused, and a client
that falls behind by more than the proxy's bound for one connection loses its
connection.

    python bench/bench_slow_reader.py [--size-mib 256] [--rate 2M] [--upload-mib 64] [--clients 4] [--wait 120]
                                      [--without-credit]
"""

from __future__ import annotations

import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from bench_large import PeakWatcher, rss_kib  # noqa: E402
from loopback import Proxy, Server, free_port  # noqa: E402
from webservers import CURL_ENV  # noqa: E402

MIB = 1024 * 1024


def settled_rss(pid: int) -> int:
    """The proxy's RSS once it stopped changing much (links torn down, memory given back)."""
    last = rss_kib(pid)
    for _ in range(20):
        time.sleep(0.25)
        now = rss_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


def cut_lines(proxy: Proxy) -> list[str]:
    lines = []
    while not proxy.stdout.empty():
        line = proxy.stdout.get()
        if line and "reads slower than" in line:
            lines.append(line)
    return lines


def slow_client(proxy: Proxy, url: str, rate: str) -> tuple[int, int, float]:
    """curl reading at `rate`: its exit status, the bytes it got, the seconds it took."""
    start = time.monotonic()
    got = subprocess.run(["curl", "-sS", "-x", proxy.url, "--limit-rate", rate, "-o", os.devnull,
                          "-w", "%{size_download}", url], capture_output=True, env=CURL_ENV, timeout=3600)
    return got.returncode, int(got.stdout or 0), time.monotonic() - start


def slow_handler(proxy: Proxy, url: str, size: int, tmp: Path) -> tuple[int, str, float]:
    """curl uploading `size` random bytes to `url`: its exit status, the answer's head, the seconds it took."""
    upload = tmp / "upload.bin"
    with open(upload, "wb") as f:
        for _ in range(0, size, MIB):
            f.write(os.urandom(MIB))
    start = time.monotonic()
    got = subprocess.run(["curl", "-sS", "-x", proxy.url, "-D", "-", "-o", os.devnull, "--data-binary", f"@{upload}",
                          url], capture_output=True, env=CURL_ENV, timeout=3600)
    upload.unlink()
    return got.returncode, got.stdout.decode(errors="replace"), time.monotonic() - start


def idle_clients(proxy: Proxy, url: str, count: int, wait: float) -> int:
    """`count` connections that ask for `url` and never read; how many the
    proxy ended within `wait` seconds."""
    host, port = proxy.url.removeprefix("http://").rsplit(":", 1)
    conns = {}
    poller = select.poll()
    for _ in range(count):
        conn = socket.create_connection((host, int(port)))
        conn.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        conns[conn.fileno()] = conn
        poller.register(conn, select.POLLRDHUP)  # a reset shows as POLLERR / POLLHUP
    ended = 0
    deadline = time.monotonic() + wait
    while ended < count and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            ended += 1
    for conn in conns.values():
        conn.close()
    return ended


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rate", default="2M", help="curl's --limit-rate (default 2M: 2 MiB/s)")
    parser.add_argument("--upload-mib", type=int, default=64)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--wait", type=float, default=120.0,
                        help="seconds the clients that never read are kept (default 120)")
    parser.add_argument("--without-credit", action="store_true", help="a server that says nothing of credit")
    args = parser.parse_args()
    size = args.size_mib * MIB

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        proxy = Proxy(root, timeout=30)
        port = free_port() % 60000 + 1
        server = Server(proxy, root / "server", [sys.executable, str(ROOT / "tests" / "peers" / "large_server.py"),
                                                 str(port), "--identity", str(root / "server-id"), "--root", tmp,
                                                 *(["--no-exchange"] if args.without_credit else [])],
                        port, keep_stdout=False)
        url = f"http://{server.hexhash}.rns:{port}/gen/{size}"
        try:
            # A small transfer first: the path, the link, the proxy's own start-up costs.
            subprocess.run(["curl", "-sS", "-x", proxy.url, "-o", os.devnull,
                            f"http://{server.hexhash}.rns:{port}/gen/1000"], env=CURL_ENV, check=True, timeout=120)
            print("credit:", "off" if args.without_credit else "on")
            base, server_base = settled_rss(proxy.proc.pid), settled_rss(server.proc.pid)
            watcher, server_watcher = PeakWatcher(proxy.proc.pid), PeakWatcher(server.proc.pid)
            status, received, seconds = slow_client(proxy, url, args.rate)
            peak, server_peak = watcher.stop(), server_watcher.stop()
            how = "whole" if status == 0 and received == size else f"cut (curl exit {status})"
            print(f"one client at {args.rate}/s: {received / MIB:.1f} of {args.size_mib} MiB in {seconds:.1f} s, "
                  f"{how}; proxy RSS {base / 1024:.1f} MiB, peak +{(peak - base) / 1024:.1f} MiB; "
                  f"server RSS {server_base / 1024:.1f} MiB, peak +{(server_peak - server_base) / 1024:.1f} MiB")
            for line in cut_lines(proxy):
                print("  proxy:", line)

            base, server_base = settled_rss(proxy.proc.pid), settled_rss(server.proc.pid)
            watcher, server_watcher = PeakWatcher(proxy.proc.pid), PeakWatcher(server.proc.pid)
            upload_url = f"http://{server.hexhash}.rns:{port}/upload-slow"
            status, head, seconds = slow_handler(proxy, upload_url, args.upload_mib * MIB, root)
            peak, server_peak = watcher.stop(), server_watcher.stop()
            whole = status == 0 and f"x-size: {args.upload_mib * MIB}" in head.lower()
            answered = [line for line in head.splitlines() if line.startswith("HTTP/")][-1:]  # after any 100
            how = "whole" if whole else f"cut (curl exit {status}: {' '.join(answered) or 'no answer'})"
            print(f"one upload of {args.upload_mib} MiB to a slow handler in {seconds:.1f} s, {how}; "
                  f"proxy peak +{(peak - base) / 1024:.1f} MiB; server RSS {server_base / 1024:.1f} MiB, "
                  f"peak +{(server_peak - server_base) / 1024:.1f} MiB")

            base = settled_rss(proxy.proc.pid)
            watcher = PeakWatcher(proxy.proc.pid)
            ended = idle_clients(proxy, url, args.clients, args.wait)
            peak = watcher.stop()
            print(f"{args.clients} clients that never read: {ended} ended by the proxy within {args.wait:.0f} s; "
                  f"proxy RSS "
                  f"{base / 1024:.1f} MiB, peak +{(peak - base) / 1024:.1f} MiB")
            for line in cut_lines(proxy):
                print("  proxy:", line)
        finally:
            server.kill()
            proxy.interrupt()


if __name__ == "__main__":
    main()
