"""tessera over a simulated LoRa-class radio link (tools/air.py: hardware MTU
500, so link.mdu 431; full duplex unless --duplex half; seeded loss), beside Reticulum's own
request/response (Link.request, which moves large data as a Resource) on the
same air, to the same server node.

For each bit rate and loss: link set-up time and bytes (HttpClient.connect
against RNS.Link), a small GET's time, bytes and packets (HttpClient.get
against Link.request of the same HTTP text), and 10 KiB up and down (POST and
GET against Link.request with a Resource). The two sides take turns, round by
round. Bytes and packets are read from the air's frame log: everything that
went on the air from the start of an exchange until the air was quiet again
(so a GET counts the proofs of its packets too). Then a table of where the
bytes of one small GET go.

    bench_radio.py                    5,000 bit/s at 0 % loss with 10 KiB, and 1,200 bit/s at 0 % without (~3 min)
    bench_radio.py --full             1,200 and 5,000 bit/s at 0 and 5 % loss, 10 KiB everywhere (~25 min)
    bench_radio.py --bitrates 1200 --losses 0 --bulk all --rounds 5
    bench_radio.py --loss-checks      tessera alone under loss, against its lossless figures (~5 min)

A failure (say "Request timeout" on 10 KiB at 1,200 bit/s) is reported as
such in the table, with the time it took to fail. Targets at 1,200 bit/s, 0 %
loss: a small GET <= 0.75x Link.request's bytes and <= 1.0x its time; 10 KiB
down <= 1.0x the Resource's time. With --loss-checks (5,000 bit/s, 5 % loss):
20 small GETs all answered with p95 <= 3x the lossless median, 20 POSTs each
carried out once, a lost last set-up packet answered within 5 s.

Internally the script is also the two other processes:
    bench_radio.py serve PORT --identity FILE --config DIR    the server node
    bench_radio.py measure ...                                 the client node (prints JSON lines)
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path[:0] = [str(ROOT.parent / "tools")]

from radio import Air, AirControl, RadioClient, RadioServer  # noqa: E402
from loopback import Process  # noqa: E402

PORT = 80
GET_HEADERS = {"X-N": "1"}
BULK = 10 * 1024
# Per channel message: the stream's 2-byte header and the channel's 6-byte envelope.
STREAM_FRAMING = 2 + 6
HEADER = 19  # flags, hops, link id, context


def blob(size: int) -> bytes:
    import random

    return random.Random(size).randbytes(size)


# ---------------------------------------------------------------- server node

def serve(argv: list[str]) -> None:
    import asyncio

    import RNS

    from tessera import HttpResponse, HttpServer

    parser = argparse.ArgumentParser(prog="bench_radio.py serve")
    parser.add_argument("port", type=int)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--config", required=True)
    args = parser.parse_args(argv)
    RNS.Reticulum(args.config, RNS.LOG_WARNING)

    server = HttpServer(args.port, identity_path=args.identity)

    @server.route("/count")
    def count(request):
        return HttpResponse(200, body=request.headers.get("x-n", "").encode())

    @server.route("/blob/*")
    def blob_route(request):
        return HttpResponse(200, body=blob(int(request.path.rsplit("/", 1)[1])))

    @server.route("/sink", method="POST")
    def sink(request):
        return HttpResponse(200, body=str(len(request.body or b"")).encode())

    # Reticulum's own request/response, answering with the same HTTP text.
    small = bytes(HttpResponse(200, body=b"1"))
    destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "bench", "request")
    # The stack counts a handler's parameters: it wants all six.
    answers = {"/count": lambda data: small, "/blob": lambda data: blob(int(data)),
               "/sink": lambda data: str(len(data)).encode()}
    def handler(answer):
        return lambda path, data, request_id, link_id, remote_identity, requested_at: answer(data)

    for path, answer in answers.items():
        destination.register_request_handler(path, handler(answer), RNS.Destination.ALLOW_ALL)

    async def main():
        await server.start()
        destination.announce()
        print(f"Request hash: {destination.hexhash}", file=sys.stderr, flush=True)
        print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
        while server.is_running:
            await asyncio.sleep(1)

    asyncio.run(main())


# ---------------------------------------------------------------- client node

def measure(argv: list[str]) -> None:
    import asyncio
    import threading

    import RNS

    from tessera.client import HttpClient
    from tessera.types import HttpRequest

    parser = argparse.ArgumentParser(prog="bench_radio.py measure")
    parser.add_argument("--config", required=True)
    parser.add_argument("--http", required=True)
    parser.add_argument("--request", required=True)
    parser.add_argument("--air-port", type=int, required=True)
    parser.add_argument("--air-log", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bulk", action="store_true")
    parser.add_argument("--bitrate", type=float, default=0)
    args = parser.parse_args(argv)
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    air = AirControl(args.air_port, Path(args.air_log))
    http_hash, request_hash = bytes.fromhex(args.http), bytes.fromhex(args.request)
    # Exactly the text tessera sends (its Host field first, as HttpClient adds it).
    get_text = bytes(HttpRequest("GET", "/count", headers={"Host": f"{args.http}.rns", **GET_HEADERS}))

    def emit(**event) -> None:
        print(json.dumps(event), flush=True)

    for wanted in (http_hash, request_hash):
        deadline = time.monotonic() + 120
        asked = time.monotonic() + 3  # the servers' announces usually bring the paths
        while not RNS.Transport.has_path(wanted):
            if time.monotonic() > deadline:
                emit(what="error", error="no path to the server")
                return
            if time.monotonic() > asked:
                RNS.Transport.request_path(wanted)
                asked = time.monotonic() + 15
            time.sleep(0.05)
    air.wait_quiet()

    def record(what: str, side: str, operation, prepare=None, **extra) -> None:
        """Runs one exchange; its bytes are the frames from its start until the air is quiet."""
        if prepare is not None:
            prepare()
            air.wait_quiet()
        t0 = time.time()
        try:
            facts = operation() or {}
            ok, error = True, None
        except Exception as e:  # a failure is a result here
            facts, ok, error = {}, False, f"{type(e).__name__}: {e}"
        t1 = time.time()
        quiet = air.wait_quiet()
        frames = [[f["from"], f["type"], f["context"], f["kind"], f["len"], f["lost"]]
                  for f in air.frames(since=t0, until=quiet)]
        emit(what=what, side=side, ok=ok, error=error, time=t1 - t0, frames=frames, **facts, **extra)
        if os.environ.get("BENCH_RADIO_FRAMES"):
            for f in frames:
                print("   ", f, file=sys.stderr, flush=True)

    # Reticulum's side: one link, requests on it, resent (by us) when one is lost.
    rns_destination = RNS.Destination(RNS.Identity.recall(request_hash), RNS.Destination.OUT,
                                      RNS.Destination.SINGLE, "bench", "request")
    state = {"link": None}

    def rns_close():
        if state["link"] is not None:
            state["link"].teardown()
            state["link"] = None

    def rns_connect(tries: int = 1):
        for attempt in range(tries):
            up = threading.Event()
            link = RNS.Link(rns_destination, established_callback=lambda l: up.set(),
                            closed_callback=lambda l: up.set())
            if up.wait(120) and link.status == RNS.Link.ACTIVE:
                state["link"] = link
                return {"mdu": link.mdu, "rtt": link.rtt, "tries": attempt + 1}
        raise TimeoutError("link not established")

    def rns_request(path: str, data: bytes, timeout: float | None, tries: int = 3):
        for attempt in range(tries):
            if state["link"] is None or state["link"].status != RNS.Link.ACTIVE:
                rns_connect(3)
            done = threading.Event()
            receipt = state["link"].request(path, data=data, response_callback=lambda r: done.set(),
                                            failed_callback=lambda r: done.set(), timeout=timeout)
            if receipt and done.wait(900) and receipt.status == RNS.RequestReceipt.READY:
                return {"length": len(receipt.response), "tries": attempt + 1, "text": len(receipt.response)}
            # The next try on a fresh link: this one may be dead on the far
            # side (its set-up's last packet lost), which no answer would show.
            rns_close()
        raise TimeoutError("Link.request got no answer")

    def run():
        client = HttpClient(http_hash, PORT, args.identity)

        async def tessera_close():
            if client.is_connected:
                await client.close()

        async def tessera_connect():
            await client.connect()
            link = client._link
            return {"mdu": link.mdu, "rtt": link.rtt}

        async def tessera_request(method: str, path: str, body: bytes | None = None, headers=None):
            response = await client.request(path, method, headers, body)
            if response.status != 200:
                raise RuntimeError(f"answered {response.status}")
            # The answer's length as it came (its head as parsed, and the body).
            head = f"{response.version} {response.status} {response.reason}\r\n" + "".join(
                f"{name}: {value}\r\n" for name, value in response.headers.items()) + "\r\n"
            return {"status": response.status, "length": len(response.body or b""),
                    "text": len(head.encode()) + len(response.body or b"")}

        def sync(coroutine_function, *a):
            return lambda: loop.run_until_complete(coroutine_function(*a))

        loop = asyncio.new_event_loop()
        # (what, tessera's exchange, Reticulum's, what to do before each, off the clock)
        exchanges = [
            ("set-up", sync(tessera_connect), rns_connect, (sync(tessera_close), rns_close)),
            ("small GET", sync(tessera_request, "GET", "/count", None, GET_HEADERS),
             lambda: rns_request("/count", get_text, None), (None, None)),
        ]
        if args.bulk:
            upload = blob(BULK)
            # Link.request's answer is one packet nobody resends: when it is
            # lost, only the time-out ends the wait and the request is tried
            # again. Three times the 10 KiB's air time, so a loss costs
            # about as much as a resend would.
            bulk_timeout = max(60.0, 3 * 8 * BULK / args.bitrate) if args.bitrate else 600
            exchanges += [
                ("10 KiB up", sync(tessera_request, "POST", "/sink", upload),
                 lambda: rns_request("/sink", upload, bulk_timeout), (None, None)),
                ("10 KiB down", sync(tessera_request, "GET", f"/blob/{BULK}"),
                 lambda: rns_request("/blob", str(BULK).encode(), bulk_timeout), (None, None)),
            ]
        for what, tessera_op, rns_op, (tessera_prepare, rns_prepare) in exchanges:
            rounds = args.rounds if what in ("set-up", "small GET") else 1
            for n in range(rounds):
                # The two sides take turns, and which goes first alternates.
                sides = [("tessera", tessera_op, tessera_prepare), ("RNS", rns_op, rns_prepare)]
                for side, operation, prepare in sides if n % 2 == 0 else sides[::-1]:
                    extra = {"request_text": len(get_text)} if what == "small GET" else {}
                    record(what, side, operation, prepare, **extra)
        if client.is_connected:
            loop.run_until_complete(client.close())
        loop.close()

    run()
    emit(what="done")


# ---------------------------------------------------------------- the report

def run_cell(root: Path, bitrate: int, loss: float, seed: int, rounds: int, bulk: bool, duplex: str) -> list[dict]:
    with Air(root / "air", bitrate, loss=loss, seed=seed, duplex=duplex) as air:
        server = RadioServer(air, root / "server", [sys.executable, __file__, "serve", str(PORT), "--identity",
                                                    str(root / "server-id")], PORT, keep_stdout=False)
        request_line = next(l for l in server.stderr_lines if l.startswith("Request hash: "))
        client_config = air.config(root / "client", "client")
        client = Process([sys.executable, __file__, "measure", "--config", str(client_config), "--http",
                          server.hexhash, "--request", request_line.split(": ", 1)[1].strip(), "--air-port",
                          str(air.port), "--air-log", str(air.log), "--identity", str(root / "client-id"),
                          "--rounds", str(rounds), "--bitrate", str(bitrate)] + (["--bulk"] if bulk else []))
        results = []
        try:
            while True:
                line = client.expect_stdout(lambda l: l.startswith("{"), 3600, "a result")
                event = json.loads(line)
                if event["what"] in ("done", "error"):
                    if event["what"] == "error":
                        print(f"  {event['error']}")
                    break
                results.append(event)
                status = "ok" if event["ok"] else event["error"]
                print(f"  {event['what']:<12} {event['side']:<13} {event['time']:7.2f} s  "
                      f"{sum(f[4] for f in event['frames']):6d} B  {status}", flush=True)
        finally:
            client.interrupt()
            server.interrupt()
            while os.environ.get("BENCH_RADIO_FRAMES") and (line := client.stderr.get(timeout=5)) is not None:
                print(line)
        return results


def summary(results: list[dict], what: str, side: str) -> tuple[str, float | None]:
    runs = [r for r in results if r["what"] == what and r["side"] == side]
    if not runs:
        return "-", None
    good = [r for r in runs if r["ok"]]
    failed = [r for r in runs if not r["ok"]]
    text = ""
    median_time = None
    if good:
        median_time = statistics.median(r["time"] for r in good)
        size = statistics.median(sum(f[4] for f in r["frames"]) for r in good)
        packets = statistics.median(len(r["frames"]) for r in good)
        mean_time = statistics.mean(r["time"] for r in good)
        text = f"{median_time:8.2f} s {size:7.0f} B {packets:4.0f} pk   (mean {mean_time:.2f} s)"
    if failed:
        errors = sorted({r["error"].split(": ", 1)[-1] for r in failed})
        text += f"  {len(failed)}/{len(runs)} failed ({'; '.join(errors)}, after {failed[0]['time']:.1f} s)"
    return text, median_time


def print_cell(results: list[dict]) -> None:
    for what in ("set-up", "small GET", "10 KiB up", "10 KiB down"):
        t_text, t_time = summary(results, what, "tessera")
        r_text, r_time = summary(results, what, "RNS")
        if t_text == "-" and r_text == "-":
            continue
        ratio = f"{t_time / r_time:5.2f}x" if t_time and r_time else "    -"
        print(f"  {what:<12} tessera      {t_text}")
        print(f"  {'':<12} {'RNS.Link' if what == 'set-up' else 'Link.request':<12} {r_text}")
        print(f"  {'':<12} time ratio   {ratio}")


def compact_sizes() -> dict[str, int]:
    """The compact form's size of the small GET and of its answer, from `make bench-heads` (its rows
    "tessera small GET" and "its answer" are this benchmark's texts); empty when it is not built."""
    import subprocess

    binary = ROOT.parent / "build" / "cpp" / "bench_heads"
    if not binary.exists():
        return {}
    out = subprocess.run([str(binary)], capture_output=True, text=True, timeout=60).stdout
    sizes = {}
    for line in out.splitlines():
        for name in ("tessera small GET", "its answer"):
            if line.startswith(name + "  "):
                sizes[name] = int(line[len(name):].split()[1])
    return sizes


def breakdown(results: list[dict]) -> list[tuple[str, ...]] | None:
    """Where the bytes of a small GET go, packet by packet, for tessera and for Link.request (one loss-free
    round each): header, the token's IV and HMAC, framing, the message, the padding, and proofs."""
    from RNS.vendor import umsgpack

    def clean(side):
        runs = [r for r in results if r["what"] == "small GET" and r["side"] == side and r["ok"]
                and not any(f[5] for f in r["frames"])]
        return runs[-1] if runs else None

    tessera, rns = clean("tessera"), clean("RNS")
    if not tessera or not rns:
        return None
    text = tessera["request_text"]
    sizes = compact_sizes()
    TOKEN = 16 + 32  # IV, HMAC

    def column(packet: int, framing: int, message: int | None, body: int) -> list[str]:
        if message is None:
            return [f"{HEADER}", "16", "32", f"{framing}", "?", f"{body}", "?", f"{packet}"]
        padding = packet - HEADER - TOKEN - framing - message
        return [f"{HEADER}", "16", "32", f"{framing}", f"{message - body}", f"{body}", f"{padding}", f"{packet}"]

    def data(run, contexts):
        return [f for f in run["frames"] if f[1] == "DATA" and f[2] in contexts]

    exchange = data(tessera, ("0x2a",))
    stream = data(tessera, ("CHANNEL",))
    columns = []
    if len(exchange) == 2 and not stream:
        request, answer = exchange
        columns.append(column(request[4], 3, sizes.get("tessera small GET"), 0))
        columns.append(column(answer[4], 3, sizes.get("its answer"), tessera["length"]))
    else:  # the stream: two channel messages, each proved
        request, answer = stream[:2]
        columns.append(column(request[4], STREAM_FRAMING, text, 0))
        columns.append(column(answer[4], STREAM_FRAMING, tessera["text"], tessera["length"]))
    # Link.request packs [time, path hash, data] and the answer [request id, data] with msgpack.
    request, answer = data(rns, ("REQUEST", "RESPONSE"))[:2]
    request_framing = len(umsgpack.packb([time.time(), bytes(16), bytes(text)])) - text
    answer_framing = len(umsgpack.packb([bytes(16), bytes(rns["text"])])) - rns["text"]
    columns.append(column(request[4], request_framing, text, 0))
    columns.append(column(answer[4], answer_framing, rns["text"], tessera["length"]))
    labels = ["link header", "token IV", "token HMAC", "framing (exchange frame / msgpack)",
              "head (compact / HTTP text)", "body", "padding (PKCS7)", "packet"]
    rows = [(label, *(c[i] for c in columns)) for i, label in enumerate(labels)]

    def proofs(run):
        found = [f for f in run["frames"] if f[1] == "PROOF"]
        return f"{sum(f[4] for f in found)} ({len(found)} pk)"

    def total(run):
        return sum(f[4] for f in run["frames"])

    rows.append(("proofs", proofs(tessera), "", proofs(rns), ""))
    rows.append(("total on the air", f"{total(tessera)} ({len(tessera['frames'])} pk)", "",
                 f"{total(rns)} ({len(rns['frames'])} pk)", f"{total(tessera) / total(rns):.2f}x"))
    return rows


def loss_checks(root: Path, bitrate: int, loss: float, seed: int) -> None:
    """tessera alone under loss, against its own lossless figures: 20 small GETs (all answered, p95
    against the lossless median), 20 POSTs each carried out exactly once (the server's handler counts
    them), and a link whose last set-up packet (LRRTT) is lost: how long its first GET takes."""
    app = [sys.executable, str(ROOT.parent / "tests" / "peers" / "app_server.py"), "80"]
    gets = [{"op": "connect"}, {"path": "/count", "headers": GET_HEADERS, "repeat": 20}]

    def network(name: str, loss_: float, jobs: list[dict], drop: dict | None = None) -> list[dict]:
        with Air(root / name / "air", bitrate, loss=loss_, seed=seed) as air:
            server = RadioServer(air, root / name / "server", app + ["--identity", str(root / name / "id")], 80)
            if drop:
                air.drop_next(**drop)
            client = RadioClient(air, root / name / "client", server, jobs)
            try:
                client.event("path", 120)
                results = client.results(1800)
                results[0]["lost"] = air.stats()["lost"]
                # The client's packets of the exchange beyond one per request: its resends.
                requests = sum(int(job.get("repeat", 1)) for job in jobs if "path" in job)
                sent = sum(1 for f in air.frames() if f["from"] == "client" and f["context"] == "0x2a")
                results[0]["resends"] = sent - requests
                return results
            finally:
                client.interrupt()
                server.interrupt()

    def times(results: list[dict]) -> list[float]:
        return [r["t1"] - r["t0"] for r in results if r["job"] == 1 and r["ok"]]

    def p95(values: list[float]) -> float:
        """Nearest rank: the smallest value that at least 95 % of the values do not exceed (the 19th of
        20). statistics.quantiles would interpolate towards the 20th, so one double loss in 20 would
        stand for the 95th percentile."""
        return sorted(values)[math.ceil(0.95 * len(values)) - 1] if values else float("nan")

    print(f"\n{bitrate:,} bit/s, tessera alone: {loss:.0%} loss (seed {seed}) against none", flush=True)
    clean = network("clean", 0.0, gets)
    lossless = times(clean)
    median = statistics.median(lossless)
    print(f"  20 small GETs, 0 % loss: median {median:.2f} s, p95 {p95(lossless):.2f} s, "
          f"{clean[0]['resends']} resent (target 0)")
    lossy = network("lossy", loss, gets)
    answered = times(lossy)
    print(f"  20 small GETs, {loss:.0%} loss: {len(answered)}/20 answered ({lossy[0]['lost']} frames lost, "
          f"{lossy[0]['resends']} resent), median {statistics.median(answered):.2f} s, p95 {p95(answered):.2f} s "
          f"= {p95(answered) / median:.2f}x the lossless median (target <= 3x; p95 by nearest rank)")
    print(f"    the slowest: {', '.join(f'{t:.2f}' for t in sorted(answered)[-4:])} s")
    posts = [{"op": "connect"}] + [{"method": "POST", "path": "/tally", "body": f"post-{n}"} for n in range(20)]
    posted = network("posts", loss, posts + [{"path": "/tally"}])
    tally = json.loads(posted[-1].get("text") or "{}") if posted[-1]["ok"] else {}
    once = sum(1 for n in range(20) if tally.get(f"post-{n}") == 1)
    more = {k: v for k, v in tally.items() if v != 1}
    print(f"  20 POSTs, {loss:.0%} loss: {sum(r['ok'] for r in posted[1:-1])}/20 answered, {once}/20 carried out "
          f"exactly once{f', more than once: {more}' if more else ''} ({posted[0]['lost']} frames lost)")
    drop = {"type": "DATA", "context": "LRRTT", "sender": "client"}
    first = network("lost-lrrtt", 0.0, [{"op": "connect"}, {"path": "/count", "headers": GET_HEADERS}], drop)
    connect, get = first[0], first[1]
    status = "answered" if get["ok"] else f"failed ({get.get('error')})"
    print(f"  last set-up packet lost: connect {connect['t1'] - connect['t0']:.2f} s, then the GET {status} in "
          f"{get['t1'] - get['t0']:.2f} s (target <= 5 s)", flush=True)


def main() -> None:
    if sys.argv[1:2] == ["serve"]:
        return serve(sys.argv[2:])
    if sys.argv[1:2] == ["measure"]:
        return measure(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="1,200 and 5,000 bit/s at 0 and 5 %% loss, 10 KiB in all")
    parser.add_argument("--bitrates", type=int, nargs="+")
    parser.add_argument("--losses", type=float, nargs="+", help="fractions, e.g. 0 0.05")
    parser.add_argument("--bulk", choices=("default", "all", "none"), default="default",
                        help="where to move 10 KiB: by default only at 5,000 bit/s")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of set-up and small GET per side")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--duplex", choices=("full", "half"), default="full",
                        help="a transmitter per node, or one medium all share")
    parser.add_argument("--loss-checks", action="store_true",
                        help="only tessera under loss (5,000 bit/s, 5 %% unless given): 20 GETs, 20 POSTs, a lost "
                             "last set-up packet (~5 min)")
    args = parser.parse_args()
    if args.loss_checks:
        with tempfile.TemporaryDirectory(prefix="bench-radio-") as tmp:
            loss_checks(Path(tmp), (args.bitrates or [5000])[0], (args.losses or [0.05])[0], args.seed)
        return
    if args.full:
        cells = [(b, l) for b in (args.bitrates or [5000, 1200]) for l in (args.losses or [0.0, 0.05])]
        bulk = "all" if args.bulk == "default" else args.bulk
    else:
        cells = [(b, l) for b in (args.bitrates or [5000, 1200]) for l in (args.losses or [0.0])]
        bulk = args.bulk
    with tempfile.TemporaryDirectory(prefix="bench-radio-") as tmp:
        for index, (bitrate, loss) in enumerate(cells):
            with_bulk = bulk == "all" or bulk == "default" and bitrate >= 5000
            print(f"\n{bitrate:,} bit/s, {loss:.0%} loss (seed {args.seed}), hardware MTU 500, "
                  f"{args.duplex} duplex:", flush=True)
            results = run_cell(Path(tmp) / f"cell-{index}", bitrate, loss, args.seed, args.rounds, with_bulk,
                               args.duplex)
            print(f"\n  median of {args.rounds} rounds (one for 10 KiB); bytes and packets on the air, "
                  f"including resent ones:")
            print_cell(results)
            rows = breakdown(results)
            if rows:
                print(f"\n  where the bytes of a small GET go, in B    {'tessera':>22} {'Link.request':>22}")
                print(f"    {'':<38} {'request':>11} {'answer':>10} {'request':>11} {'answer':>10}")
                for label, *cells in rows:
                    print(f"    {label:<38} " + " ".join(f"{c:>{w}}" for c, w in zip(cells, (11, 10, 11, 10))))

if __name__ == "__main__":
    main()
