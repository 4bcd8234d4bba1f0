"""Small requests between tessera peers (the exchange: one unproved packet
each way) against the stack's own request/response (a server on
register_request_handler, clients on Link.request) carrying the same bytes:
the request text tessera sends (Host included) and its 39-byte answer. Every
peer is a process of its own on the loopback network (TCP on 127.0.0.1);
each server has its own node.

  rtt:  one link of each kind, requests one at a time, the kinds taking turns
        (target: tessera <= 1.0x Link.request's median);
  load: LINKS links on one server from --clients client processes, each link
        in a closed loop, for --seconds; the kinds take turns, round by round.
        Requests/s (target >= 1.0x), the server's CPU per request (target
        <= 1.0x; from /proc, over the same window) and its share of one core
        (near 100 %: the server is the bottleneck, not the clients), the
        clients' CPU share, and the median round trip under load.

    bench_exchange.py [--links 50 200] [--clients 6] [--seconds 8] [--rounds 300] [--repeat 1]
    bench_exchange.py --profile DIR ...   py-spy records each server (py-spy on PATH)

Internally the script is also the other processes:
    bench_exchange.py serve KIND CONFIG       KIND: tessera | request
    bench_exchange.py client KIND CONFIG HASH LINKS | client rtt CONFIG TESSERA_HASH REQUEST_HASH ROUNDS
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import client_interface, end_process, free_port, server_interface, write_config  # noqa: E402

PORT = 80
HEADERS = {"X-N": "1"}


def request_text(hexhash: str) -> bytes:
    from tessera.types import HttpRequest

    return bytes(HttpRequest("GET", "/count", headers={"Host": f"{hexhash}.rns", **HEADERS}))


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_path(RNS, destination: bytes, timeout: float = 60.0) -> None:
    deadline, asked = time.monotonic() + timeout, time.monotonic() + 1
    while not RNS.Transport.has_path(destination):
        if time.monotonic() > deadline:
            raise TimeoutError("no path to the server")
        if time.monotonic() > asked:
            RNS.Transport.request_path(destination)
            asked = time.monotonic() + 3
        time.sleep(0.02)


# ---------------------------------------------------------------- servers

def serve(kind: str, config: str) -> None:
    import asyncio

    import RNS

    from tessera import HttpResponse, HttpServer

    RNS.Reticulum(config, RNS.LOG_WARNING)
    answer = bytes(HttpResponse(200, body=b"1"))
    if kind == "request":
        destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "bench",
                                      "exchange")
        # The stack counts a handler's parameters: it wants all six.
        destination.register_request_handler(
            "/count", lambda path, data, request_id, link_id, remote_identity, requested_at: answer,
            RNS.Destination.ALLOW_ALL)
        destination.announce()
        print(f"Destination hash: {destination.hexhash}", flush=True)
        threading.Event().wait()
        return

    server = HttpServer(PORT, identity_path=str(Path(config) / "server-id"))

    @server.route("/count")
    def count(request):
        return HttpResponse(200, body=request.headers.get("x-n", "").encode())

    async def main():
        await server.start()
        print(f"Destination hash: {server.destination_hash}", flush=True)
        await server._stopped()

    asyncio.run(main())


# ---------------------------------------------------------------- clients

class Loop:
    """Completions of a closed loop, with their round trips."""

    def __init__(self):
        self.times: list[tuple[float, float]] = []  # (ended, round trip)
        self.lock = threading.Lock()
        self.running = True

    def done(self, started: float) -> None:
        now = time.perf_counter()
        with self.lock:
            self.times.append((time.time(), now - started))

    def window(self, t0: float, seconds: float) -> dict:
        with self.lock:
            inside = [rtt for ended, rtt in self.times if t0 <= ended < t0 + seconds]
        return {"count": len(inside), "median": statistics.median(inside) if inside else None}


def tessera_links(RNS, hexhash: str, links: int, loop: Loop, go: threading.Event, failed: list[str]):
    import asyncio

    from tessera import HttpClient

    async def one(client):
        await go_async.wait()
        while loop.running:
            started = time.perf_counter()
            try:
                response = await client.get("/count", headers=HEADERS)
            except Exception as e:  # counted, and the loop goes on
                failed.append(repr(e))
                continue
            if response.status == 200:
                loop.done(started)

    async def main():
        nonlocal go_async
        go_async = asyncio.Event()
        clients = [HttpClient(hexhash, PORT, connect_timeout=120, request_timeout=60) for _ in range(links)]
        await asyncio.gather(*(c.connect() for c in clients))
        for c in clients:  # one request each before the clock: the server's first answer says what it speaks
            await c.get("/count", headers=HEADERS)
        print("READY", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, go.wait)
        go_async.set()
        await asyncio.gather(*(one(c) for c in clients))

    go_async = None
    asyncio.run(main())


def request_links(RNS, hexhash: str, links: int, loop: Loop, go: threading.Event, failed: list[str]):
    destination_hash = bytes.fromhex(hexhash)
    destination = RNS.Destination(RNS.Identity.recall(destination_hash), RNS.Destination.OUT,
                                  RNS.Destination.SINGLE, "bench", "exchange")
    text = request_text(hexhash)
    ups = []
    for _ in range(links):
        up = threading.Event()
        ups.append((RNS.Link(destination, established_callback=lambda l, up=up: up.set()), up))
    for link, up in ups:
        if not up.wait(120):
            raise TimeoutError("link not established")

    def fire(link):
        started = time.perf_counter()

        def answered(receipt):
            loop.done(started)
            if loop.running:
                fire(link)

        def lost(receipt):
            failed.append("Link.request failed")
            if loop.running:
                fire(link)

        link.request("/count", data=text, response_callback=answered, failed_callback=lost)

    print("READY", flush=True)
    go.wait()
    for link, _ in ups:
        fire(link)
    threading.Event().wait()


def client(argv: list[str]) -> None:
    import RNS

    kind, config = argv[0], argv[1]
    RNS.Reticulum(config, RNS.LOG_WARNING)
    if kind == "rtt":
        return rtt_client(RNS, argv[2], argv[3], int(argv[4]))
    hexhash, links = argv[2], int(argv[3])
    wait_path(RNS, bytes.fromhex(hexhash))
    loop, go, failed = Loop(), threading.Event(), []
    run = tessera_links if kind == "tessera" else request_links
    threading.Thread(target=run, args=(RNS, hexhash, links, loop, go, failed), daemon=True).start()
    for line in sys.stdin:  # GO t0 seconds
        words = line.split()
        if words[:1] == ["GO"]:
            t0, seconds = float(words[1]), float(words[2])
            go.set()
            time.sleep(max(0.0, t0 + seconds - time.time()) + 0.2)
            loop.running = False
            print("DONE " + json.dumps({**loop.window(t0, seconds), "failed": len(failed),
                                        "cpu": cpu_seconds(os.getpid())}), flush=True)
            os._exit(0)


def rtt_client(RNS, tessera_hash: str, request_hash: str, rounds: int) -> None:
    import asyncio

    from tessera import HttpClient

    for h in (tessera_hash, request_hash):
        wait_path(RNS, bytes.fromhex(h))
    destination = RNS.Destination(RNS.Identity.recall(bytes.fromhex(request_hash)), RNS.Destination.OUT,
                                  RNS.Destination.SINGLE, "bench", "exchange")
    up = threading.Event()
    link = RNS.Link(destination, established_callback=lambda l: up.set())
    if not up.wait(60):
        raise TimeoutError("link not established")
    text = request_text(tessera_hash)

    def link_request() -> None:
        done = threading.Event()
        receipt = link.request("/count", data=text, response_callback=lambda r: done.set(),
                               failed_callback=lambda r: done.set())
        done.wait(10)
        if receipt.status != RNS.RequestReceipt.READY:
            raise RuntimeError("Link.request failed")

    async def main():
        client = HttpClient(tessera_hash, PORT)
        await client.get("/count", headers=HEADERS)
        ran = {"tessera": [], "Link.request": []}

        async def tessera():
            response = await client.get("/count", headers=HEADERS)
            assert response.status == 200

        async def request():
            await asyncio.get_running_loop().run_in_executor(None, link_request)

        kinds = [("tessera", tessera), ("Link.request", request)]
        for n in range(20 + rounds):  # 20 to warm up
            for name, call in kinds if n % 2 == 0 else kinds[::-1]:
                started = time.perf_counter()
                await call()
                if n >= 20:
                    ran[name].append(time.perf_counter() - started)
        print("RTT " + json.dumps(ran), flush=True)
        await client.close()

    asyncio.run(main())
    link.teardown()
    os._exit(0)


# ---------------------------------------------------------------- orchestration

class Peer:
    def __init__(self, args: list[str]):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     env={**os.environ, "PYTHONUNBUFFERED": "1"})

    def expect(self, prefix: str, timeout: float = 180.0) -> str:
        result: list[str] = []

        def read():
            for line in self.proc.stdout:
                if line.startswith(prefix):
                    result.append(line[len(prefix):].strip())
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        if not result:
            raise TimeoutError(f"no {prefix.strip()} from {self.proc.args[2:4]}")
        return result[0]

    def say(self, text: str) -> None:
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()


def start_server(root: Path, kind: str) -> tuple[Peer, int, str]:
    port = free_port()
    config = write_config(root / f"server-{kind}", server_interface(port))
    server = Peer([sys.executable, __file__, "serve", kind, str(config)])
    return server, port, server.expect("Destination hash: ", 60)


def load(root: Path, servers: dict, kind: str, links: int, clients: int, seconds: float, tag: str) -> dict:
    server, port, hexhash = servers[kind]
    peers = []
    for n in range(clients):
        share = links // clients + (n < links % clients)
        config = write_config(root / f"client-{tag}-{kind}-{n}", client_interface(port))
        peers.append(Peer([sys.executable, __file__, "client", kind, str(config), hexhash, str(share)]))
    try:
        for peer in peers:
            peer.expect("READY", 300)
        t0 = time.time() + 1.5
        for peer in peers:
            peer.say(f"GO {t0} {seconds}")
        time.sleep(max(0.0, t0 - time.time()))
        cpu0, clients0 = cpu_seconds(server.proc.pid), sum(cpu_seconds(p.proc.pid) for p in peers)
        time.sleep(max(0.0, t0 + seconds - time.time()))
        cpu1, clients1 = cpu_seconds(server.proc.pid), sum(cpu_seconds(p.proc.pid) for p in peers)
        done = [json.loads(peer.expect("DONE ", 60)) for peer in peers]
    finally:
        for peer in peers:
            end_process(peer.proc, 5)
    count = sum(d["count"] for d in done)
    medians = [d["median"] for d in done if d["median"]]
    return {"rate": count / seconds, "cpu_per_request": (cpu1 - cpu0) / max(count, 1),
            "server_share": (cpu1 - cpu0) / seconds, "clients_share": (clients1 - clients0) / seconds,
            "median": statistics.median(medians) if medians else float("nan"),
            "failed": sum(d["failed"] for d in done)}


def main() -> None:
    if sys.argv[1:2] == ["serve"]:
        return serve(sys.argv[2], sys.argv[3])
    if sys.argv[1:2] == ["client"]:
        return client(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--links", type=int, nargs="+", default=[50, 200])
    parser.add_argument("--clients", type=int, default=6, help="client processes per load run")
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=300, help="round trips of each kind for rtt (0: none)")
    parser.add_argument("--repeat", type=int, default=1, help="load rounds of each kind")
    parser.add_argument("--profile", type=Path, help="a directory for py-spy's record of each server")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-exchange-") as tmp:
        root = Path(tmp)
        servers = {kind: start_server(root, kind) for kind in ("tessera", "request")}
        spies = []
        if args.profile:
            args.profile.mkdir(parents=True, exist_ok=True)
            for kind, (server, _, _) in servers.items():
                spies.append(subprocess.Popen(["py-spy", "record", "--native", "--threads", "-r", "200", "-f",
                                               "speedscope", "-o", str(args.profile / f"{kind}.json"), "-p",
                                               str(server.proc.pid)], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
        try:
            if args.rounds:
                config = write_config(root / "client-rtt", client_interface(servers["tessera"][1]))
                # The rtt client reaches both servers: the request server's node is a second interface.
                text = config.joinpath("config").read_text() + client_interface(servers["request"][1]).replace(
                    "[[", "[[second ", 1)
                config.joinpath("config").write_text(text)
                peer = Peer([sys.executable, __file__, "client", "rtt", str(config), servers["tessera"][2],
                             servers["request"][2], str(args.rounds)])
                rtts = json.loads(peer.expect("RTT ", 600))
                end_process(peer.proc, 5)
                medians = {k: statistics.median(v) * 1000 for k, v in rtts.items()}
                print(f"small GET round trip, one link each, {args.rounds} rounds taking turns:")
                for kind, lat in rtts.items():
                    q = statistics.quantiles(lat, n=10)
                    print(f"  {kind:<13} median {medians[kind]:6.3f} ms  p10 {q[0] * 1000:6.3f}  p90 "
                          f"{q[-1] * 1000:6.3f}")
                print(f"  ratio {medians['tessera'] / medians['Link.request']:.2f}x (target <= 1.0x)", flush=True)
            for links in args.links:
                results = {"tessera": [], "request": []}
                for n in range(args.repeat):
                    kinds = ["tessera", "request"] if n % 2 == 0 else ["request", "tessera"]
                    for kind in kinds:
                        results[kind].append(load(root, servers, kind, links, args.clients, args.seconds,
                                                  f"{links}-{n}"))
                        time.sleep(1.0)
                print(f"\n{links} links from {args.clients} client processes, closed loops, {args.seconds:.0f} s:")
                print(f"  {'server':<15} {'req/s':>7} {'CPU/req ms':>10} {'server CPU':>10} {'clients CPU':>11} "
                      f"{'median ms':>9} {'failed':>6}")
                for kind, runs in results.items():
                    for r in runs:
                        print(f"  {'tessera' if kind == 'tessera' else 'request handler':<15} {r['rate']:7.0f} "
                              f"{r['cpu_per_request'] * 1000:10.3f} {r['server_share']:10.0%} "
                              f"{r['clients_share']:11.0%} {r['median'] * 1000:9.1f} {r['failed']:6d}")
                rate = (statistics.median(r["rate"] for r in results["tessera"])
                        / statistics.median(r["rate"] for r in results["request"]))
                cpu = (statistics.median(r["cpu_per_request"] for r in results["tessera"])
                       / statistics.median(r["cpu_per_request"] for r in results["request"]))
                print(f"  requests/s {rate:.2f}x (target >= 1.0x), server CPU per request {cpu:.2f}x "
                      f"(target <= 1.0x)", flush=True)
        finally:
            for spy in spies:
                spy.send_signal(2)
                spy.wait(30)
            for server, _, _ in servers.values():
                end_process(server.proc, 5)


if __name__ == "__main__":
    main()
