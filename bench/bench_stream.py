"""tessera's link stream against the stack's own, on the loopback network, in
one run: this process is the client's node; HttpClient talks to a tessera
HttpServer (bench/peers/app.py), and the stack's own buffer talks to a bare
RNS echo server (bench/peers/echo_server.py), which also answers
Link.request and proves plain link packets.

Rows, each kind taking turns with the others round by round (a busy moment
of the machine falls on all alike):
  small GET round trip: tessera vs the bare stack-buffer echo (target
    <= 0.80x) and vs Link.request;
  N MiB of random bytes up and down: tessera vs the bare echo (target >= 6x)
    and vs plain proved link packets of full size, this process to the echo
    server (a fraction; target >= 40%);
  N MiB of text up and down: tessera vs the bare echo (target >= 2x).
--profile FILE writes a cProfile of this process's part of the tessera
transfers (the client's side: the stack's Python code shows there)."""

import argparse
import asyncio
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path[:0] = [str(ROOT.parent / "tools"), str(ROOT / "peers")]

from loopback import Node, Server  # noqa: E402
from payloads import body  # noqa: E402

GET = b"GET /count HTTP/1.1\r\nHost: bench\r\n\r\n"


class BareBuffer:
    """The stack's buffer as a plain RNS program uses it: a raw reader on
    stream 1 and a raw writer on stream 0 of one link to the echo server."""

    def __init__(self, RNS, destination_hash: bytes, port: int):
        self.RNS = RNS
        identity = RNS.Identity.recall(destination_hash)
        destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", str(port))
        up = threading.Event()
        self.link = RNS.Link(destination, established_callback=lambda link: up.set())
        if not up.wait(15):
            raise TimeoutError("link not established")
        self.cond = threading.Condition()
        self.data = bytearray()
        channel = self.link.get_channel()
        self.reader = RNS.RawChannelReader(1, channel)
        self.reader.add_ready_callback(self._ready)
        self.writer = RNS.RawChannelWriter(0, channel)

    def _ready(self, ready: int) -> None:
        with self.cond:
            chunk = self.reader.read(max(ready, 1))
            if chunk:
                self.data.extend(chunk)
            self.cond.notify_all()

    def send(self, data: bytes) -> None:
        # The writer takes what one message carries (after its compression
        # tries); a full window says 0, and nothing says when it opens.
        view = memoryview(data)
        while view:
            sent = self.writer.write(view)
            if sent:
                view = view[sent:]
            else:
                time.sleep(0.0005)

    def take(self, n: int, timeout: float = 600) -> bytes:
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.data) < n:
                if not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError(f"got {len(self.data)} of {n} bytes")
            out = bytes(self.data[:n])
            del self.data[:n]
        return out

    def request(self) -> None:
        answered = threading.Event()
        for _ in range(3):  # the stack sends a request once; a lost one is asked again
            self.link.request("/echo", data=GET, response_callback=lambda receipt: answered.set(), timeout=5)
            if answered.wait(5):
                return
        raise TimeoutError("Link.request got no answer")

    def raw_packets(self, size: int, window: int = 48) -> None:
        """`size` bytes in plain link packets of the link's full MDU, at most
        `window` unproved at a time, as the channel's largest window."""
        RNS = self.RNS
        mdu = self.link.mdu
        slots = threading.Semaphore(window)
        done = threading.Condition()
        left = [0]

        def finished(receipt):
            with done:
                left[0] -= 1
                done.notify_all()
            slots.release()

        payload = bytes(mdu)
        count = (size + mdu - 1) // mdu
        left[0] = count
        for _ in range(count):
            slots.acquire()
            receipt = RNS.Packet(self.link, payload).send()
            receipt.set_delivery_callback(finished)
            receipt.set_timeout_callback(finished)
        with done:
            done.wait_for(lambda: left[0] == 0, 600)


def timed(action) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


async def timed_async(make) -> float:
    start = time.perf_counter()
    await make()
    return time.perf_counter() - start


async def measure(client, bare: BareBuffer, size: int, rounds: int, transfers: int, profile):
    small = {"tessera": [], "echo": [], "request": []}
    for n in range(20 + rounds):  # the first rounds let the channels' windows open up
        took = {
            "tessera": await timed_async(lambda: client.get("/count")),
            "echo": timed(lambda: (bare.send(GET), bare.take(len(GET)))),
            "request": timed(bare.request),
        }
        if n >= 20:
            for name, value in took.items():
                small[name].append(value)

    bulk: dict[str, list[float]] = {}

    def note(name, took):
        bulk.setdefault(name, []).append(took)

    async def tessera_up(kind):
        answer = await client.post("/sink", body(kind, size))
        assert answer.status == 200 and answer.body == b"ok", answer.status

    async def tessera_down(kind):
        answer = await client.get(f"/blob/{size}", {"X-Kind": kind})
        assert answer.status == 200 and answer.body == body(kind, size), answer.status

    def echo_up(kind):
        bare.send(f"SINK {size}\n".encode() + body(kind, size))
        assert bare.take(2) == b"ok"

    def echo_down(kind):
        bare.send(f"{'TEXT' if kind == 'text' else 'SOURCE'} {size}\n".encode())
        assert bare.take(size) == body(kind, size)

    # Every body made once, outside the timings, in every process.
    for kind in ("random", "text"):
        body(kind, size)
    assert (await client.post(f"/prepare/{size}")).body == b"ok"
    bare.send(f"PREPARE {size}\n".encode())
    assert bare.take(2) == b"ok"
    for _ in range(transfers):
        for kind in ("random", "text"):
            if profile:
                profile.enable()
            note(f"tessera up {kind}", await timed_async(lambda: tessera_up(kind)))
            note(f"tessera down {kind}", await timed_async(lambda: tessera_down(kind)))
            if profile:
                profile.disable()
            note(f"echo up {kind}", timed(lambda: echo_up(kind)))
            note(f"echo down {kind}", timed(lambda: echo_down(kind)))
        note("raw packets", timed(lambda: bare.raw_packets(size)))
    rtt = {name: statistics.median(values) for name, values in small.items()}
    rate = {name: size / statistics.median(values) / 1e6 for name, values in bulk.items()}
    return rtt, rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=float, default=16.0)
    parser.add_argument("--transfers", type=int, default=1, help="bulk transfers of each kind; the median counts")
    parser.add_argument("--profile", metavar="FILE", help="write a cProfile of this process's tessera transfers")
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)
    profile = None
    if args.profile:
        import cProfile

        profile = cProfile.Profile()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        node = Node(root)
        servers = []
        try:
            app = Server(node, root / "tessera", [sys.executable, str(ROOT / "peers/app.py"), "81",
                                                  "--identity", str(root / "id-app")], 81, keep_stdout=False)
            servers.append(app)
            echo = Server(node, root / "bare", [sys.executable, str(ROOT / "peers/echo_server.py"), "82",
                                                "--identity", str(root / "id-echo")], 82)
            servers.append(echo)
            from tessera.client import HttpClient

            client = HttpClient(app.hexhash, 81, identity_path=str(root / "client-id"), request_timeout=600,
                                max_response_size=1 << 30)
            bare = BareBuffer(node.rns, echo.hash, 82)

            async def run():
                await client.connect()
                try:
                    return await measure(client, bare, size, args.rounds, args.transfers, profile)
                finally:
                    await client.close()

            rtt, rate = asyncio.run(run())
            bare.link.teardown()
        finally:
            for server in servers:
                server.kill()

    if profile:
        profile.dump_stats(args.profile)
    mib = args.megabytes
    print(f"one loopback link per peer; median of {args.rounds} round trips, {args.transfers} transfer(s) "
          f"of {mib:g} MiB each way and kind")
    print(f"small GET round trip: tessera {rtt['tessera'] * 1000:.2f} ms, bare stack-buffer echo "
          f"{rtt['echo'] * 1000:.2f} ms, Link.request {rtt['request'] * 1000:.2f} ms")
    print(f"  tessera / echo {rtt['tessera'] / rtt['echo']:.2f}x (target <= 0.80x), "
          f"tessera / Link.request {rtt['tessera'] / rtt['request']:.2f}x")
    raw = rate["raw packets"]
    print(f"plain proved link packets of full size: {raw:.2f} MB/s")
    for kind, target in (("random", 6), ("text", 2)):
        for way in ("up", "down"):
            t, e = rate[f"tessera {way} {kind}"], rate[f"echo {way} {kind}"]
            line = f"{kind:6} {way:4}: tessera {t:6.2f} MB/s, echo {e:6.2f} MB/s, {t / e:5.2f}x (target >= {target}x)"
            if kind == "random":
                line += f", {t / raw:.0%} of plain packets (target >= 40%)"
            print(line)


if __name__ == "__main__":
    main()
