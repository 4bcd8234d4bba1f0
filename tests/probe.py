"""An independent peer for the server: a few lines of plain RNS (a link, a
reader on stream 1 and a writer on stream 0) and
a small response splitter of its own."""

from __future__ import annotations

import threading
import time

# Below the writer's 16 KiB chunk: a well-compressed chunk of exactly that size
# fails to decompress on the receiving side and stalls the channel.
StreamDataMessage_MAX = 8 * 1024


class Probe:
    def __init__(self, node, destination_hash: bytes, port: int, timeout: float = 15.0):
        RNS = node.rns
        self.RNS = RNS
        identity = RNS.Identity.recall(destination_hash)
        assert identity is not None, "server identity not known"
        destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", str(port))
        self.established = threading.Event()
        self.closed = threading.Event()
        self.link = RNS.Link(destination, established_callback=lambda link: self.established.set(),
                             closed_callback=lambda link: self.closed.set())
        if not self.established.wait(timeout):
            raise TimeoutError("link not established")
        self.cond = threading.Condition()
        self.data = bytearray()
        # The raw halves of a bidirectional buffer: the buffered writer's flush
        # retries in a busy loop while the channel's window is full.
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

    def send(self, data: bytes, timeout: float = 120.0) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            sent = self.writer.write(view[:StreamDataMessage_MAX])
            if sent:
                view = view[sent:]
                continue
            if self.link.status == self.RNS.Link.CLOSED or time.monotonic() > deadline:
                raise ConnectionError("link closed while sending")
            time.sleep(0.001)

    def responses(self, count: int, timeout: float = 30.0,
                  bodiless: bool = False) -> list[tuple[int, dict[str, str], bytes]]:
        """Waits for `count` complete responses and returns (status, headers, body) each.
        `bodiless`: answers that carry no body whatever their header says (to HEAD)."""
        out = []
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(out) < count:
                parsed = split_response(self.data, bodiless)
                if parsed is not None:
                    response, used = parsed
                    del self.data[:used]
                    out.append(response)
                    continue
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed.is_set() and not self.data:
                    raise TimeoutError(f"got {len(out)} of {count} responses; pending {bytes(self.data[:200])!r}")
                self.cond.wait(min(remaining, 0.5))
        return out

    def exchange(self, data: bytes, timeout: float = 30.0, bodiless: bool = False):
        self.send(data)
        return self.responses(1, timeout, bodiless)[0]

    def close(self) -> None:
        self.link.teardown()


def split_response(data: bytearray, bodiless: bool = False):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = bytes(data[:end]).decode("utf-8")
    lines = head.split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    pos = end + 4
    if bodiless or status in (204, 304) or 100 <= status < 200:
        return (status, headers, b""), pos
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            eol = data.find(b"\r\n", pos)
            if eol < 0:
                return None
            size = int(bytes(data[pos:eol]), 16)
            if len(data) < eol + 2 + size + 2:
                return None
            body += data[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
            if size == 0:
                return (status, headers, bytes(body)), pos
    length = int(headers.get("content-length", "0"))
    if len(data) < pos + length:
        return None
    return (status, headers, bytes(data[pos:pos + length])), pos + length
