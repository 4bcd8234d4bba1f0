"""Large transfers: memory and rate (a benchmark, not a test).

Reports, in one run over real Reticulum on loopback TCP:
- peak memory growth (RSS) of the server process and of the client process
  (the command-line client) while moving SIZE bytes each way: a download to
  a file with -o and an upload with --data @FILE to a streamed route, which
  reads the body in pieces (target: under 64 MiB each);
- the rate of a streamed answer read with HttpClient.stream (a generator of
  64 KiB pieces under its Content-Length, and a file through serve_file)
  against a whole-body answer (bytes, read with HttpClient.get) of RATE_SIZE
  bytes on the same link (target: >= 0.95x). A handler's piece that is not a
  multiple of the link's piece leaves a short channel message behind it, so
  64 KiB pieces cost about a quarter more messages than the file's 1 MiB.

    python bench/bench_large.py [--size-mib 256] [--rate-mib 16] [--rounds 3]
"""

import argparse
import asyncio
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

from loopback import Process, client_interface, free_port, server_interface, write_config  # noqa: E402

MIB = 1024 * 1024


def rss_kib(pid: int, field: str = "VmRSS") -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


class PeakWatcher:
    """Polls a process's RSS until stopped; keeps the highest value seen."""

    def __init__(self, pid: int):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.02)

    def stop(self) -> int:
        self.running = False
        self.thread.join()
        return self.peak


def sha256_file(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(MIB):
            digest.update(piece)
    return digest.hexdigest()


def run_client(server: Process, config: Path, identity: Path, *args: str) -> tuple[int, str]:
    """Runs the command-line client; returns its peak RSS (KiB) and its stdout."""
    proc = subprocess.Popen([sys.executable, "-m", "tessera.client", server.hexhash, str(server.port), *args,
                             "--config", str(config), "--identity", str(identity)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    watcher = PeakWatcher(proc.pid)
    out, err = proc.communicate(timeout=3600)
    peak = watcher.stop()
    if proc.returncode != 0:
        raise SystemExit(f"client failed: {err.decode()}")
    return peak, out.decode()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rate-mib", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    size, rate_size = args.size_mib * MIB, args.rate_mib * MIB

    root = Path(tempfile.mkdtemp(prefix="tessera-bench-large-"))
    www = root / "www"
    www.mkdir()
    big = www / "big.bin"
    with open(big, "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(MIB))
    with open(www / "rate.bin", "wb") as f:
        f.write(os.urandom(rate_size))
    tcp_port = free_port()
    server = Process([sys.executable, str(ROOT / "tests/peers/large_server.py"), "8080",
                      "--config", str(write_config(root / "server", server_interface(tcp_port))),
                      "--identity", str(root / "server-id"), "--root", str(www)], keep_stdout=False)
    line = server.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
    server.hexhash, server.port = line.split(": ", 1)[1].strip(), 8080
    config = write_config(root / "client", client_interface(tcp_port))
    identity = root / "client-id"
    try:
        # The client's own footprint: a tiny request.
        base_peak, _ = run_client(server, config, identity, "GET", "/gen/1", "-o", str(root / "tiny"))

        results = {}
        for name, client_args in [
            ("download", ["GET", "/files/big.bin", "-o", str(root / "down.bin")]),
            ("upload", ["POST", "/upload", "--data", f"@{big}"]),
        ]:
            server_before = rss_kib(server.proc.pid)
            watcher = PeakWatcher(server.proc.pid)
            start = time.monotonic()
            peak, out = run_client(server, config, identity, *client_args)
            seconds = time.monotonic() - start
            server_peak = watcher.stop()
            results[name] = (seconds, (server_peak - server_before) / 1024, (peak - base_peak) / 1024, out)
        assert sha256_file(root / "down.bin") == sha256_file(big), "download differs"
        assert f"x-sha256: {sha256_file(big)}" in results["upload"][3], "upload differs"

        import RNS

        RNS.Reticulum(str(write_config(root / "bench", client_interface(tcp_port))), RNS.LOG_WARNING)
        rates = asyncio.run(compare_rates(server, identity, rate_size, args.rounds))
    finally:
        server.kill()

    print(f"{args.size_mib} MiB each way over loopback TCP (sha256 equal at the far end)")
    print(f"{'transfer':<10} {'seconds':>8} {'MB/s':>7} {'server RSS growth':>18} {'client RSS growth':>18}")
    for name, (seconds, server_growth, client_growth, _) in results.items():
        print(f"{name:<10} {seconds:8.1f} {size / seconds / 1e6:7.2f} {server_growth:15.1f} MiB "
              f"{client_growth:15.1f} MiB")
    streamed, from_file, whole = rates
    print(f"\n{args.rate_mib} MiB on one link, median of {args.rounds}: streamed {streamed / 1e6:.2f} MB/s "
          f"(a generator of 64 KiB pieces), {from_file / 1e6:.2f} MB/s (a file), whole body {whole / 1e6:.2f} MB/s; "
          f"ratios {streamed / whole:.3f} and {from_file / whole:.3f}")


async def compare_rates(server: Process, identity: Path, size: int, rounds: int) -> tuple[float, float, float]:
    from tessera import HttpClient

    client = HttpClient(server.hexhash, server.port, identity_path=str(identity), max_response_size=size + MIB)
    await client.connect()
    streamed, from_file, whole = [], [], []

    async def read(path: str) -> float:
        start = time.monotonic()
        got = 0
        async with client.stream("GET", path) as response:
            async for piece in response:
                got += len(piece)
        assert got == size
        return size / (time.monotonic() - start)

    for _ in range(rounds):
        streamed.append(await read(f"/sized/{size}"))
        from_file.append(await read("/files/rate.bin"))
        start = time.monotonic()
        answer = await client.get(f"/whole/{size}")
        assert len(answer.body) == size
        whole.append(size / (time.monotonic() - start))
    await client.close()
    return statistics.median(streamed), statistics.median(from_file), statistics.median(whole)


if __name__ == "__main__":
    main()
