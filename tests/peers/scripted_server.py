"""A plain RNS server (receive stream 0, send stream 1) that answers with
raw bytes, one request at a time per link, by the request's path:
  /slow/SECONDS  200 after SECONDS, the path as its body
  /meet/N        200 "met" once N requests for it are in at once (from any
                 links), "alone" if they were not within 30 s
  /never         no answer at all
  /continue      100 Continue and 103 Early Hints, then 200 "done"
  /head          200 with Content-Length 5, and the body "hello" unless HEAD
  /echo-head     200 whose body is the request's header section
  /no-content    204 announcing a large Content-Length, and no body
  /switch        101 Switching Protocols
  /drop-once/X   the first time: the link torn down, no answer; then 200
  /echo-all      200 whose body is the request's head and body (a query allowed)
  /empty         200 with an empty body
  /accepted      202 with a body
  /partial       206 for bytes 0-4 of 10, whatever the request asked
  /to/CODE/REST  CODE with Location: REST (percent-decoded, e.g. %2Fecho-all)
  /self/CODE/P   CODE with Location: http://<this destination>.rns:PORT/P
  /away          302 with Location: http://<another destination>.rns/
  /loop          302 with Location: /loop
Each request is logged on standard error as "request METHOD PATH".
scripted_server.py PORT --identity FILE --config DIR"""

import queue
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import RNS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import plain_server  # noqa: E402


def redirect(code: bytes, location: bytes) -> bytes:
    return b"HTTP/1.1 %s Moved\r\nLocation: %s\r\nContent-Length: 5\r\n\r\nmoved" % (code, location)


own_hash = ""  # this server's destination, hex
meetings: dict[bytes, threading.Barrier] = {}
meetings_lock = threading.Lock()


def meet(path: bytes) -> bytes:
    with meetings_lock:
        barrier = meetings.setdefault(path, threading.Barrier(int(path.rsplit(b"/", 1)[1])))
    try:
        barrier.wait(30)
        return b"met"
    except threading.BrokenBarrierError:
        return b"alone"


def answer(method: bytes, path: bytes, head: bytes, body: bytes = b"") -> bytes | None:
    if path.partition(b"?")[0] == b"/echo-all":
        data = head + b"\r\n\r\n" + body
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data)
    if path == b"/empty":
        return b"HTTP/1.1 200 OK\r\nETag: \"new\"\r\nContent-Length: 0\r\n\r\n"
    if path == b"/accepted":
        return b"HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\n\r\nqueued"
    if path == b"/partial":
        return b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello"
    if path.startswith(b"/to/"):
        code, _, rest = path[4:].partition(b"/")
        return redirect(code, urllib.parse.unquote_to_bytes(rest))
    if path.startswith(b"/self/"):
        code, _, rest = path[6:].partition(b"/")
        return redirect(code, b"http://%s.rns:%s/%s" % (own_hash.encode(), sys.argv[1].encode(), rest))
    if path == b"/away":
        return redirect(b"302", b"http://" + b"ab" * 16 + b".rns/")
    if path == b"/loop":
        return redirect(b"302", b"/loop")
    if path.startswith(b"/slow/"):
        time.sleep(float(path.rsplit(b"/", 1)[1]))
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path)
    if path.startswith(b"/meet/"):
        met = meet(path)
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(met), met)
    if path.startswith(b"/drop-once/"):
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(path), path)
    if path == b"/never":
        return None
    if path == b"/continue":
        return (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")
    if path == b"/head":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + (b"" if method == b"HEAD" else b"hello")
    if path == b"/echo-head":
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(head), head)
    if path == b"/no-content":
        return b"HTTP/1.1 204 No Content\r\nContent-Length: 99999999\r\n\r\n"
    if path == b"/switch":
        return b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\n"
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


dropped: set[bytes] = set()


def on_link(link):
    channel = link.get_channel()
    writer = RNS.RawChannelWriter(1, channel)
    reader = RNS.RawChannelReader(0, channel)
    pending = bytearray()
    lock = threading.Lock()
    requests: queue.Queue = queue.Queue()

    def send(data):
        while data and link.status != RNS.Link.CLOSED:
            sent = writer.write(data)
            data = data[sent:]
            if not sent:
                time.sleep(0.005)

    def serve():
        while True:
            method, path, head, body = requests.get()
            print(f"request {method.decode()} {path.decode()}", file=sys.stderr, flush=True)
            if path.startswith(b"/drop-once/") and path not in dropped:
                dropped.add(path)
                link.teardown()
                continue
            data = answer(method, path, head, body)
            if data is not None:
                send(data)

    def ready(count):
        with lock:
            pending.extend(reader.read(count) or b"")
            while b"\r\n\r\n" in pending:
                head, _, rest = bytes(pending).partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(rest) < length:
                    return
                del pending[:len(head) + 4 + length]
                method, path = head.split(b" ")[:2]
                requests.put((method, path, head, rest[:length]))

    threading.Thread(target=serve, daemon=True).start()
    reader.add_ready_callback(ready)


def remember(destination):
    global own_hash
    own_hash = destination.hexhash


plain_server(on_link, remember)
