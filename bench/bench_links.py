"""Many links on one server: what each costs, and whether idle ones stay up.

A tessera server process hosts a TCP interface on 127.0.0.1; --processes
client processes (nodes of their own) open --links links between them, all
at once once each knows the path, each making one small GET. Reports:
  - threads in the server while the links are served (peak of samples) and
    once they are idle: tessera's own, the stack's link watchdogs, the rest;
  - the server's resident memory per link after one request each, and once
    idle (--settle seconds later), above the server's own with one link
    served and closed and the client nodes attached (their interfaces are
    not the links' cost);
  - links still up (the clients' view and the server's) --idle seconds
    after the first requests, and again at --long seconds when given;
  - the keep-alive packets idle links carry, per link and minute;
  - a GET on an open link against one on a new link (what a link closed
    when idle costs the next request);
  - one more GET on every link: answered, failed, and how many needed a new
    link;
  - with --kill: how long the server takes to let go of the links of
    client processes killed outright (half of them).
Targets: tessera's threads bounded whatever the number of links; at most
32 KiB per idle link; every idle link up after --idle seconds."""

import argparse
import json
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import Process, client_interface, free_port, server_interface, write_config  # noqa: E402


class LinksServer(Process):
    def __init__(self, root: Path, tcp_port: int, port: int, extra: list[str]):
        config = write_config(root / "server", server_interface(tcp_port))
        super().__init__([sys.executable, str(ROOT / "bench" / "peers" / "links_server.py"), str(port),
                          "--identity", str(root / "server-id"), "--config", str(config), *extra])
        line = self.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
        self.hexhash = line.split(": ", 1)[1].strip()

    def stats(self) -> dict:
        self.proc.send_signal(signal.SIGUSR1)
        got = self.expect_stdout(lambda l: l.startswith("figures "), 60.0, "the server's figures")
        return json.loads(got.split(" ", 1)[1])


class Clients(Process):
    """A client process whose standard input takes the commands."""

    def __init__(self, root: Path, n: int, tcp_port: int, server: LinksServer, port: int, count: int):
        import queue
        import subprocess
        import threading

        config = write_config(root / f"client-{n}", client_interface(tcp_port))
        self.count = count
        self.args = [sys.executable, str(ROOT / "bench" / "peers" / "links_client.py"), server.hexhash, str(port),
                     str(count), "--config", str(config), "--identity", str(root / f"client-{n}-id")]
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={**os.environ, "PYTHONUNBUFFERED": "1"})
        self.stdout, self.stderr = queue.Queue(), queue.Queue()
        self.stdout_lines, self.stderr_lines = [], []
        for stream, q in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    def command(self, text: str) -> None:
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def result(self, timeout: float = 300.0) -> dict:
        return json.loads(self.expect_stdout(lambda l: l.startswith("{"), timeout, "the client's figures"))


def start_clients(root: Path, first: int, processes: int, links: int, tcp_port: int, server: LinksServer,
                  port: int) -> list[Clients]:
    return [Clients(root, first + n, tcp_port, server, port, links // processes + (n < links % processes))
            for n in range(processes)]


def ask(clients: list[Clients], command: str, timeout: float = 300.0) -> list[dict]:
    for c in clients:
        c.command(command)
    return [c.result(timeout) for c in clients]


def line(name: str, s: dict) -> str:
    return (f"{name}: {s['threads']} threads (tessera {s['tessera_threads']}, stack watchdogs "
            f"{s['stack_watchdogs']}, other {s['other_threads']}), {s['links']} links, RSS {s['rss_kib'] / 1024:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=200)
    parser.add_argument("--processes", type=int, default=10)
    parser.add_argument("--settle", type=float, default=20.0, help="seconds before the idle figures")
    parser.add_argument("--idle", type=float, default=60.0, help="seconds idle before links are counted")
    parser.add_argument("--long", type=float, default=0.0, help="a second count this many seconds in (0: none)")
    parser.add_argument("--kill", action="store_true", help="kill half the clients; time the server's reclaim")
    parser.add_argument("--reclaim-wait", type=float, default=240.0)
    parser.add_argument("--idle-timeout", type=float, help="the server's idle_timeout (default: its own)")
    args = parser.parse_args()
    extra = [] if args.idle_timeout is None else ["--idle-timeout", str(args.idle_timeout)]

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        tcp_port, port = free_port(), 80
        server = LinksServer(root, tcp_port, port, extra)
        clients: list[Clients] = []
        try:
            warm = start_clients(root, 1000, 1, 1, tcp_port, server, port)
            warm[0].result()
            assert ask(warm, "request")[0]["answered"] == 1
            warm[0].command("quit")
            warm[0].proc.wait(30)

            clients = start_clients(root, 0, args.processes, args.links, tcp_port, server, port)
            for c in clients:
                c.result()  # the path is known: the links come up at once
            time.sleep(2)
            base = server.stats()  # what the client nodes' interfaces cost is not the links'
            print(line("one link served and closed, the client nodes attached", base))
            start = time.monotonic()
            for c in clients:
                c.command("request")
            peak = base
            pending = set(range(len(clients)))
            first: dict[int, dict] = {}
            while pending:
                s = server.stats()
                if s["tessera_threads"] > peak["tessera_threads"] or peak is base:
                    peak = s
                for i in list(pending):
                    c = clients[i]
                    try:
                        got = c.stdout.get_nowait()
                    except Exception:
                        continue
                    if got is None:
                        raise RuntimeError(f"client process {i} ended: {c.stderr_lines[-5:]}")
                    if got.startswith("{"):
                        first[i] = json.loads(got)
                        pending.discard(i)
                time.sleep(0.3)
            served = time.monotonic() - start
            answered = sum(r["answered"] for r in first.values())
            after = server.stats()
            print(f"{args.links} links from {args.processes} processes, one GET each: {answered} answered "
                  f"in {served:.1f} s")
            print(line("busy (sample with most tessera threads)", peak))
            print(line("just served", after))
            per_link = (after["rss_kib"] - base["rss_kib"]) / args.links
            print(f"RSS per link after one request: {per_link:.1f} KiB")

            time.sleep(max(0.0, start + served + args.settle - time.monotonic()))
            idle = server.stats()
            print(line(f"idle ({args.settle:.0f} s on)", idle))
            print(f"RSS per idle link: {(idle['rss_kib'] - base['rss_kib']) / args.links:.1f} KiB")

            for at in [args.idle] + ([args.long] if args.long else []):
                time.sleep(max(0.0, start + served + at - time.monotonic()))
                up = sum(r["up"] for r in ask(clients, "status"))
                s = server.stats()
                print(f"after {at:.0f} s idle: {up}/{args.links} links up (clients), {s['links']} in the server's "
                      f"table; RSS per link {(s['rss_kib'] - base['rss_kib']) / args.links:.1f} KiB")
            if s["links"] == idle["links"]:
                # What keeping idle links up costs: the keep-alives and their answers.
                minutes = (time.monotonic() - (start + served + args.settle)) / 60
                print(f"keep-alive packets while idle: {(s['packets'] - idle['packets']) / s['links'] / minutes:.1f} "
                      f"per link per minute")

            timing = ask(clients[:1], "timing")[0]
            print(f"GET on an open link: median {statistics.median(timing['kept']) * 1000:.1f} ms; on a new link "
                  f"(set up first): median {statistics.median(timing['fresh']) * 1000:.1f} ms")

            results = ask(clients, "request")
            print(f"one more GET each: {sum(r['answered'] for r in results)} answered, "
                  f"{sum(r['failed'] for r in results)} failed, {sum(r['reconnected'] for r in results)} "
                  f"on a new link; slowest process {max(r['seconds'] for r in results):.1f} s")

            if args.kill:
                killed = clients[: len(clients) // 2]
                gone = sum(c.count for c in killed)
                before = server.stats()["links"]
                for c in killed:
                    c.proc.kill()
                    c.proc.wait()
                t0 = time.monotonic()
                left = before
                while time.monotonic() - t0 < args.reclaim_wait:
                    left = server.stats()["links"]
                    if left <= before - gone:
                        break
                    time.sleep(1)
                took = time.monotonic() - t0
                print(f"links of {len(killed)} killed client processes: {min(before - left, gone)}/{gone} reclaimed "
                      f"in {took:.0f} s")
                clients = clients[len(killed):]
        finally:
            for c in clients:
                try:
                    c.command("quit")
                except OSError:
                    pass
            for c in clients:
                try:
                    c.proc.wait(20)
                except Exception:
                    c.proc.kill()
            server.interrupt()


if __name__ == "__main__":
    main()
