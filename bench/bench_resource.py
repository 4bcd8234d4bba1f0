"""Whole answers too big for one packet between tessera peers on a link of
small packets (the stack's base MTU of 500 bytes, as a LoRa-class radio has
it): as a Resource (the client says it takes one) against on the link stream
(the same client without that word), by size up to the bound of 1000 KiB,
over real Reticulum on loopback TCP (target: the Resource <= 1.0x the
stream's time from 64 KiB on; below, loopback's round trips of a millisecond
show the Resource's extra round and its compression, about 4 ms at 10 KiB,
where on the air it is the stream that loses: bench_radio.py). On links with the TCP interface's own large
packets answers keep to the stream (measured while the Resource was tried
there: 1.4-4.4x the stream's time at 300 KiB, with and without compression).
The kinds take turns, round by round; medians of GET times, random bytes.

    bench_resource.py [--sizes-kib 10 64 300 1000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools")]

from loopback import Node, Server, free_port  # noqa: E402

CONTEXT = 0x2A  # the exchange's packets
TAKES = {"on": True}


def without_the_flag(RNS) -> None:
    """While TAKES["on"] is false, this process's REQUEST frames say nothing
    of a Resource, as a client from before answers as a Resource."""
    original = RNS.Packet.__init__

    def init(packet, destination, data, *args, context=RNS.Packet.NONE, **kwargs):
        if not TAKES["on"] and context == CONTEXT and data[:1] == b"\x81":
            data = b"\x01" + data[1:]
        original(packet, destination, data, *args, context=context, **kwargs)

    RNS.Packet.__init__ = init


async def get_times(server: Server, size: int, rounds: int) -> dict[str, list[float]]:
    from tessera.client import HttpClient

    times: dict[str, list[float]] = {"resource": [], "stream": []}
    async with HttpClient(server.hash, 80) as client:
        await client.post(f"/prepare/{size}", b"x")
        for _ in range(rounds):
            for kind in times:
                TAKES["on"] = kind == "resource"
                start = time.perf_counter()
                answer = await client.get(f"/blob/{size}")
                times[kind].append(time.perf_counter() - start)
                assert answer.status == 200 and len(answer.body) == size, answer
    TAKES["on"] = True
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes-kib", type=int, nargs="+", default=[10, 64, 300, 1000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        node = Node(Path(tmp))
        without_the_flag(node.rns)
        node.rns.Reticulum.link_mtu_discovery = staticmethod(lambda: False)  # links of the base MTU
        server = Server(node, Path(tmp) / "server", [sys.executable, str(ROOT / "bench" / "peers" / "app.py"), "80",
                                                     "--identity", str(Path(tmp) / "id")], free_port())
        try:
            print(f"{'size':>10} {'Resource':>10} {'stream':>10} {'ratio':>7}")
            for kib in args.sizes_kib:
                # The answer's head goes with it: the body a little under the bound.
                size = kib * 1024 - (200 if kib >= 1000 else 0)
                times = asyncio.run(get_times(server, size, args.rounds))
                resource, stream = (statistics.median(times[k]) for k in ("resource", "stream"))
                print(f"{kib:>6} KiB {resource:>9.3f}s {stream:>9.3f}s {resource / stream:>6.2f}x", flush=True)
        finally:
            server.interrupt()


if __name__ == "__main__":
    main()
