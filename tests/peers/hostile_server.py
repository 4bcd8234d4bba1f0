"""A server that breaks HTTP on purpose, in plain RNS (receive stream 0,
send stream 1). What it answers depends on the request's path:
  /garbage  bytes that are not HTTP
  /endless  a header announcing 200 kB, a little of it, then silence
  /chunked  a chunked body that never ends, while the link lasts
  /ok       200 "ok", as a well-behaved server would
and, each sent in one write, an answer with bytes after its end:
  /extra               200 "ok" by its Content-Length, then more bytes
  /not-modified-body   304 followed by a body
  /connection-length   200 "ok" naming Content-Length in Connection, then more bytes
and an answer that a loose reader would take: chunk data not followed by CRLF:
  /loose-chunk         200, chunked: "5\r\nhelloXX0\r\n\r\n"
and one whose body has a transfer coding besides chunked:
  /gzip-chunked        200, "Transfer-Encoding: gzip, chunked"
hostile_server.py PORT --identity FILE --config DIR"""

import sys
import threading
import time
from pathlib import Path

import RNS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import plain_server  # noqa: E402


CANNED = {
    b"/ok": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    b"/extra": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
    b"/not-modified-body": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
    b"/connection-length": b"HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 2\r\n\r\nokEXTRA",
    b"/loose-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
    b"/gzip-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
}


def stream_chunks(link, writer):
    chunk = b"400\r\n" + b"z" * 0x400 + b"\r\n"
    while link.status != RNS.Link.CLOSED:
        if not writer.write(chunk):
            time.sleep(0.005)


def on_link(link):
    channel = link.get_channel()
    writer = RNS.RawChannelWriter(1, channel)
    reader = RNS.RawChannelReader(0, channel)
    pending = bytearray()
    lock = threading.Lock()

    def send(data):
        while data:
            sent = writer.write(data)
            data = data[sent:]
            if not sent:
                time.sleep(0.005)

    def ready(count):
        with lock:
            pending.extend(reader.read(count) or b"")
            if b"\r\n\r\n" not in pending:
                return
            path = bytes(pending).split(b" ")[1]
            pending.clear()
        if path == b"/garbage":
            send(b"\x00\x01 this is not http\r\n\r\n")
        elif path == b"/endless":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"a" * 100)
        elif path in CANNED:
            send(CANNED[path])
        elif path == b"/chunked":
            send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            threading.Thread(target=stream_chunks, args=(link, writer), daemon=True).start()

    reader.add_ready_callback(ready)


plain_server(on_link)
