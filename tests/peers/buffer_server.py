"""A plain RNS server that speaks a little HTTP/1.1 through the stack's own
buffer (RNS.Buffer, receive stream 0, send stream 1), as an independent
peer for tessera's client: buffer_server.py PORT --identity FILE --config DIR.

POST answers the request's body; GET /blob/KIND/SIZE answers SIZE bytes of
bodies.make_body. Every answer says in X-Sha256 the digest of the request
body it took and in X-Compressed how many compressed stream pieces arrived
on the link so far (counted where the stack's reader unpacks them)."""

import hashlib
import sys
import threading
from pathlib import Path

import RNS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from bodies import make_body  # noqa: E402
from loopback import plain_server  # noqa: E402

stream_module = sys.modules[RNS.RawChannelReader.__module__]
compressed = [0]
_unpack = stream_module.StreamDataMessage.unpack


def counting_unpack(self, raw):
    _unpack(self, raw)
    if self.compressed:
        compressed[0] += 1


stream_module.StreamDataMessage.unpack = counting_unpack


def answer(method: str, path: str, body: bytes) -> bytes:
    if method == "GET" and path.startswith("/blob/"):
        _, _, kind, size = path.split("/")
        out = make_body(kind, int(size))
    else:
        out = body
    head = (f"HTTP/1.1 200 OK\r\nContent-Length: {len(out)}\r\nX-Sha256: {hashlib.sha256(body).hexdigest()}\r\n"
            f"X-Compressed: {compressed[0]}\r\n\r\n")
    return head.encode() + out


def on_link(link):
    lock = threading.Lock()
    state = {"data": b""}

    def ready(count):
        with lock:
            buffer = state["buffer"]
            state["data"] += buffer.read(count) or b""
            while True:
                data = state["data"]
                end = data.find(b"\r\n\r\n")
                if end < 0:
                    return
                lines = data[:end].decode().split("\r\n")
                method, path, _ = lines[0].split(" ")
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(data) < end + 4 + length:
                    return
                body = data[end + 4:end + 4 + length]
                state["data"] = data[end + 4 + length:]
                buffer.write(answer(method, path, body))
                buffer.flush()

    state["buffer"] = RNS.Buffer.create_bidirectional_buffer(0, 1, link.get_channel(), ready)


plain_server(on_link)
