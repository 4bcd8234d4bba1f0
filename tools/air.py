"""The air: a simulated radio medium on 127.0.0.1 for Reticulum nodes.

    air.py [--port N] --bitrate BPS [--loss FRACTION] [--seed N] [--duplex full|half]
           [--overhead-bytes N] [--log FILE] [--queue N] [--parent PID] [--lifetime S]

Nodes attach with the AirInterface module (tools/air_interface/): a TCP
connection that opens with the line "node NAME" and then carries frames as a
2-byte big-endian length and the frame. A frame a node sends goes on its
transmitter; it is on the air for (length + overhead bytes) * 8 / bit rate
seconds and reaches every other attached node when that time is over, unless
it is lost. `--duplex full` gives each node a transmitter of its own (two
nodes talk both ways at once, like a full-duplex link); `--duplex half` makes
every node share one (one frame on the air at a time, in the order sent).
The per-frame overhead defaults to 0: air time is the Reticulum frame alone.

Loss drops a frame with probability FRACTION, drawn from a generator seeded
with --seed, one draw per frame in transmission order, so a run is
reproducible as long as the nodes send the same frames in the same order.

Every frame is logged when its air time ends, as one JSON line in --log:
  {"n": 7, "t": start, "end": end, "from": "client", "len": 83,
   "type": "LINKREQUEST", "context": "NONE", "header": 1, "dest": "…hex…",
   "dest_type": "SINGLE", "kind": "path-request" | null,
   "lost": false, "forced": false, "overflow": false}
(times are wall-clock seconds, time.time(), so other processes can compare.)

Control: a connection that opens with the line "ctl" sends JSON commands, one
a line, and gets one JSON line back for each:
  {"cmd": "drop_next", "type": "LINKREQUEST", "context": null, "from": null, "count": 1}
      loses the next COUNT frames matching (type name, context name, sender)
  {"cmd": "set", "loss": 0.05}              changes the loss fraction
  {"cmd": "stats"}                          frames, bytes and losses so far, and "busy":
                                            the frames queued or on the air now
  {"cmd": "ping"}

Bounded: each transmitter queues at most --queue frames (a frame beyond that
is dropped and logged with "overflow": true), frames are at most 4,096 bytes,
at most 32 nodes attach, and the process ends after --lifetime seconds, when
its parent process goes away, or on SIGTERM/SIGINT. It prints "AIR PORT N"
on standard output once it listens.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import random
import signal
import struct
import sys
import time

MAX_FRAME = 4096
MAX_NODES = 32

PACKET_TYPES = ("DATA", "ANNOUNCE", "LINKREQUEST", "PROOF")
DEST_TYPES = ("SINGLE", "GROUP", "PLAIN", "LINK")
CONTEXTS = {
    0x00: "NONE", 0x01: "RESOURCE", 0x02: "RESOURCE_ADV", 0x03: "RESOURCE_REQ", 0x04: "RESOURCE_HMU",
    0x05: "RESOURCE_PRF", 0x06: "RESOURCE_ICL", 0x07: "RESOURCE_RCL", 0x08: "CACHE_REQUEST", 0x09: "REQUEST",
    0x0A: "RESPONSE", 0x0B: "PATH_RESPONSE", 0x0C: "COMMAND", 0x0D: "COMMAND_STATUS", 0x0E: "CHANNEL",
    0xFA: "KEEPALIVE", 0xFB: "LINKIDENTIFY", 0xFC: "LINKCLOSE", 0xFD: "LINKPROOF", 0xFE: "LRRTT", 0xFF: "LRPROOF",
}
# The plain destination "rnstransport.path.request" that path requests go to.
PATH_REQUEST_HASH = hashlib.sha256(hashlib.sha256(b"rnstransport.path.request").digest()[:10]).digest()[:16]


def describe(frame: bytes) -> dict:
    """The Reticulum header of a frame: flags byte, hops, [transport id], destination, context."""
    info = {"type": None, "context": None, "header": None, "dest": None, "dest_type": None, "kind": None}
    if len(frame) < 19:
        return info
    flags = frame[0]
    if flags & 0x80:  # interface access code present: the header is masked
        info["kind"] = "ifac"
        return info
    header = 2 if flags & 0x40 else 1
    at = 18 if header == 2 else 2
    if len(frame) < at + 17:
        return info
    destination = frame[at:at + 16]
    packet_type = PACKET_TYPES[flags & 0x03]
    info.update(type=packet_type, header=header, dest=destination.hex(),
                dest_type=DEST_TYPES[(flags >> 2) & 0x03], context=CONTEXTS.get(frame[at + 16], hex(frame[at + 16])))
    if packet_type == "DATA" and destination == PATH_REQUEST_HASH:
        info["kind"] = "path-request"
    return info


class Air:
    def __init__(self, args):
        self.bitrate = args.bitrate
        self.loss = args.loss
        self.overhead = args.overhead_bytes
        self.rng = random.Random(args.seed)
        self.queue_limit = args.queue
        self.half = args.duplex == "half"
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.nodes: dict[str, asyncio.StreamWriter] = {}
        self.transmitters: dict[str, asyncio.Queue] = {}
        self.shared: asyncio.Queue | None = None
        self.forced: list[dict] = []
        self.seq = 0
        self.stats = {"frames": 0, "bytes": 0, "lost": 0, "overflow": 0}
        self.busy = 0  # frames queued or on the air

    def transmitter(self, name: str) -> asyncio.Queue:
        if self.half:
            if self.shared is None:
                self.shared = asyncio.Queue(self.queue_limit)
                asyncio.ensure_future(self.transmit(self.shared))
            return self.shared
        if name not in self.transmitters:
            self.transmitters[name] = asyncio.Queue(self.queue_limit)
            asyncio.ensure_future(self.transmit(self.transmitters[name]))
        return self.transmitters[name]

    def forced_loss(self, sender: str, info: dict) -> bool:
        for rule in self.forced:
            if all(rule.get(key) in (None, value) for key, value in
                   (("type", info["type"]), ("context", info["context"]), ("from", sender))):
                rule["count"] -= 1
                if rule["count"] <= 0:
                    self.forced.remove(rule)
                return True
        return False

    def record(self, sender: str, frame: bytes, info: dict, start: float, end: float, **flags) -> None:
        self.seq += 1
        self.stats["frames"] += 1
        self.stats["bytes"] += len(frame)
        entry = {"n": self.seq, "t": round(start, 6), "end": round(end, 6), "from": sender, "len": len(frame),
                 **info, "lost": False, "forced": False, "overflow": False, **flags}
        if entry["lost"]:
            self.stats["lost"] += 1
        if entry["overflow"]:
            self.stats["overflow"] += 1
        if self.log:
            self.log.write(json.dumps(entry) + "\n")

    async def transmit(self, queue: asyncio.Queue) -> None:
        while True:
            sender, frame = await queue.get()
            start = time.time()
            await asyncio.sleep((len(frame) + self.overhead) * 8 / self.bitrate)
            # One draw per frame keeps the sequence of losses fixed by the seed.
            lost = self.rng.random() < self.loss
            info = describe(frame)
            forced = self.forced_loss(sender, info)
            if not (lost or forced):
                header = struct.pack(">H", len(frame))
                for name, writer in list(self.nodes.items()):
                    if name != sender and not writer.is_closing():
                        writer.write(header + frame)
            self.record(sender, frame, info, start, time.time(), lost=lost or forced, forced=forced)
            self.busy -= 1

    async def serve_node(self, name: str, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        if name in self.nodes or len(self.nodes) >= MAX_NODES:
            writer.close()
            return
        self.nodes[name] = writer
        queue = self.transmitter(name)
        try:
            while True:
                size = struct.unpack(">H", await reader.readexactly(2))[0]
                if size == 0 or size > MAX_FRAME:
                    break
                frame = await reader.readexactly(size)
                try:
                    queue.put_nowait((name, frame))
                    self.busy += 1
                except asyncio.QueueFull:
                    now = time.time()
                    self.record(name, frame, describe(frame), now, now, lost=True, overflow=True)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.nodes.pop(name, None)
            writer.close()

    async def serve_control(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        while line := await reader.readline():
            try:
                command = json.loads(line)
                answer = self.command(command)
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": str(e)}
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
        writer.close()

    def command(self, command: dict) -> dict:
        match command["cmd"]:
            case "drop_next":
                self.forced.append({"type": command.get("type"), "context": command.get("context"),
                                    "from": command.get("from"), "count": int(command.get("count", 1))})
            case "set":
                self.loss = float(command.get("loss", self.loss))
            case "stats":
                return {"ok": True, **self.stats, "busy": self.busy, "nodes": sorted(self.nodes)}
            case "ping":
                pass
            case other:
                return {"ok": False, "error": f"unknown command {other!r}"}
        return {"ok": True}

    async def accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            hello = (await asyncio.wait_for(reader.readline(), 10)).decode("ascii", "replace").split()
        except (asyncio.TimeoutError, ConnectionError):
            writer.close()
            return
        if hello[:1] == ["node"] and len(hello) == 2:
            await self.serve_node(hello[1], reader, writer)
        elif hello == ["ctl"]:
            await self.serve_control(reader, writer)
        else:
            writer.close()


async def run(args) -> None:
    air = Air(args)
    server = await asyncio.start_server(air.accept, "127.0.0.1", args.port)
    print(f"AIR PORT {server.sockets[0].getsockname()[1]}", flush=True)
    deadline = time.monotonic() + args.lifetime
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    # Ends with its parent: a test or benchmark that dies leaves no air behind.
    while not stop.is_set() and time.monotonic() < deadline:
        if args.parent and os.getppid() != args.parent:
            break
        try:
            await asyncio.wait_for(stop.wait(), 0.5)
        except asyncio.TimeoutError:
            pass
    server.close()
    if air.log:
        air.log.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bitrate", type=float, required=True)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--duplex", choices=("full", "half"), default="full")
    parser.add_argument("--overhead-bytes", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--queue", type=int, default=256)
    parser.add_argument("--parent", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=6 * 3600)
    args = parser.parse_args()
    if args.bitrate <= 0 or not 0 <= args.loss <= 1:
        parser.error("the bit rate must be positive and the loss a fraction")
    asyncio.run(run(args))
    sys.exit(0)


if __name__ == "__main__":
    main()
