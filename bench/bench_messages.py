"""Message speed: tessera beside h11 and an httptools-based parse, plus bulk parsing.

Run with `make bench` (or `.venv/bin/python bench/bench_messages.py`).
h11 gets every advantage that is fair to give it: its connections and event
objects are made before the clock starts, so only its parsing and writing
are timed. The httptools reference parses into the same message objects as
a Python callback class would (method, path, version, a dict of lower-case
names, body); its parsers are made before the clock too. httptools has no
writer, so the byte form rows compare with h11 only.
"""

import json
import sys
import time

import h11
import httptools

from tessera.types import HttpRequest, HttpResponse

BODY = json.dumps({"name": "widget", "qty": 3, "tags": ["a", "b"]}).encode()

REQUEST_HEADERS = {
    "Host": "example.rns",
    "User-Agent": "tessera-bench/1.0",
    "Accept": "application/json",
    "Accept-Encoding": "gzip, deflate",
    "Accept-Language": "en-US,en;q=0.9",
    "Content-Type": "application/json",
    "Cache-Control": "no-cache",
    "X-Request-Id": "5f2b9c1e-7d4a-4e8b-9a61-2c3d4e5f6a7b",
}
RESPONSE_HEADERS = {
    "Server": "tessera",
    "Date": "Sun, 06 Nov 1994 08:49:37 GMT",
    "Content-Type": "application/json",
    "Cache-Control": "max-age=60",
    "ETag": '"33a64df551425fcc55e4d42a148795d9f25f89d4"',
    "Vary": "Accept-Encoding",
    "X-Frame-Options": "DENY",
    "X-Request-Id": "5f2b9c1e-7d4a-4e8b-9a61-2c3d4e5f6a7b",
}

REQUEST = HttpRequest("POST", "/api/items?id=42", headers=REQUEST_HEADERS, body=BODY)
RESPONSE = HttpResponse(200, headers=RESPONSE_HEADERS, body=BODY)
REQUEST_BYTES = bytes(REQUEST)
RESPONSE_BYTES = bytes(RESPONSE)


H11_TARGET = 15
REFERENCE_TARGET = 3.5


def rate(fn, n, repeat=5):
    """Best operations per second over `repeat` runs of `fn(n)`."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - start)
    return n / best


# --- tessera -----------------------------------------------------------------


def tessera_parse_request(n):
    parse, data = HttpRequest.parse, REQUEST_BYTES
    for _ in range(n):
        parse(data)


def tessera_parse_response(n):
    parse, data = HttpResponse.parse, RESPONSE_BYTES
    for _ in range(n):
        parse(data)


def tessera_bytes_request(n):
    message = REQUEST
    for _ in range(n):
        bytes(message)


def tessera_bytes_response(n):
    message = RESPONSE
    for _ in range(n):
        bytes(message)


# --- h11 ---------------------------------------------------------------------


def h11_headers(headers, body):
    return [(k, v) for k, v in headers.items()] + [("Content-Length", str(len(body)))]


def h11_request_event():
    return h11.Request(method="POST", target="/api/items?id=42", headers=h11_headers(REQUEST_HEADERS, BODY))


def h11_response_event():
    return h11.Response(status_code=200, reason=b"OK", headers=h11_headers(RESPONSE_HEADERS, BODY))


def drain(conn):
    events = []
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA or isinstance(event, h11.EndOfMessage):
            return events
        events.append(event)


def client_after_request():
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11_request_event())
    conn.send(h11.Data(data=BODY))
    conn.send(h11.EndOfMessage())
    return conn


def server_after_request():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(REQUEST_BYTES)
    drain(conn)
    return conn


def h11_parse_request(n):
    conns = [h11.Connection(h11.SERVER) for _ in range(n)]
    start = time.perf_counter()
    for conn in conns:
        conn.receive_data(REQUEST_BYTES)
        drain(conn)
    return time.perf_counter() - start


def h11_parse_response(n):
    conns = [client_after_request() for _ in range(n)]
    start = time.perf_counter()
    for conn in conns:
        conn.receive_data(RESPONSE_BYTES)
        drain(conn)
    return time.perf_counter() - start


def h11_bytes_request(n):
    conns = [h11.Connection(h11.CLIENT) for _ in range(n)]
    events = [(h11_request_event(), h11.Data(data=BODY), h11.EndOfMessage()) for _ in range(n)]
    start = time.perf_counter()
    for conn, (head, data, end) in zip(conns, events):
        b"".join((conn.send(head), conn.send(data), conn.send(end)))
    return time.perf_counter() - start


def h11_bytes_response(n):
    conns = [server_after_request() for _ in range(n)]
    events = [(h11_response_event(), h11.Data(data=BODY), h11.EndOfMessage()) for _ in range(n)]
    start = time.perf_counter()
    for conn, (head, data, end) in zip(conns, events):
        b"".join((conn.send(head), conn.send(data), conn.send(end)))
    return time.perf_counter() - start


# --- httptools reference ----------------------------------------------------


class Collector:
    """What an httptools-based server keeps of a message, in its callbacks."""

    __slots__ = ("url", "reason", "headers", "body")

    def __init__(self):
        self.url = b""
        self.reason = b""
        self.headers = {}
        self.body = None

    def on_url(self, url):
        self.url += url

    def on_status(self, reason):
        self.reason += reason

    def on_header(self, name, value):
        key = name.decode("ascii").lower()
        text = value.decode()
        present = self.headers.get(key)
        self.headers[key] = text if present is None else f"{present}, {text}"

    def on_body(self, body):
        self.body = body if self.body is None else self.body + body


def httptools_request(parser, collector, data):
    parser.feed_data(data)
    return HttpRequest(
        parser.get_method().decode("ascii"),
        collector.url.decode(),
        "HTTP/" + parser.get_http_version(),
        collector.headers,
        collector.body,
    )


def httptools_response(parser, collector, data):
    parser.feed_data(data)
    return HttpResponse(
        parser.get_status_code(),
        collector.reason.decode(),
        "HTTP/" + parser.get_http_version(),
        collector.headers,
        collector.body,
    )


def prepared_parsers(make, n):
    pairs = []
    for _ in range(n):
        collector = Collector()
        pairs.append((make(collector), collector))
    return pairs


def httptools_parse_request(n):
    pairs = prepared_parsers(httptools.HttpRequestParser, n)
    start = time.perf_counter()
    for parser, collector in pairs:
        httptools_request(parser, collector, REQUEST_BYTES)
    return time.perf_counter() - start


def httptools_parse_response(n):
    pairs = prepared_parsers(httptools.HttpResponseParser, n)
    start = time.perf_counter()
    for parser, collector in pairs:
        httptools_response(parser, collector, RESPONSE_BYTES)
    return time.perf_counter() - start


def prepared_rate(fn, n, repeat=5):
    """Like rate(), for functions that time themselves after their set-up."""
    return n / min(fn(n) for _ in range(repeat))


# --- bulk ----------------------------------------------------------------------

MIB = 1 << 20
BULK_BODY = bytes(range(256)) * (MIB // 256)
BULK_BYTES = bytes(
    HttpRequest("POST", "/upload", headers={"Host": "example.rns", "Transfer-Encoding": "chunked"}, body=BULK_BODY)
)


def tessera_bulk(n):
    parse, data = HttpRequest.parse, BULK_BYTES
    for _ in range(n):
        parse(data)


def h11_bulk(n):
    total = 0.0
    for _ in range(n):
        conn = h11.Connection(h11.SERVER, max_incomplete_event_size=len(BULK_BYTES))
        start = time.perf_counter()
        conn.receive_data(BULK_BYTES)
        b"".join(bytes(event.data) for event in drain(conn) if isinstance(event, h11.Data))
        total += time.perf_counter() - start
    return total


def main():
    # Both sides must actually read what they are timed on.
    assert HttpRequest.parse(REQUEST_BYTES).body == BODY
    assert HttpResponse.parse(RESPONSE_BYTES).headers["etag"] == RESPONSE_HEADERS["ETag"]
    assert HttpRequest.parse(BULK_BYTES).body == BULK_BODY
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(REQUEST_BYTES)
    request, data = drain(conn)
    assert request.method == b"POST" and data.data == BODY
    conn = client_after_request()
    conn.receive_data(RESPONSE_BYTES)
    response, data = drain(conn)
    assert response.status_code == 200 and data.data == BODY

    assert httptools_request(*prepared_parsers(httptools.HttpRequestParser, 1)[0], REQUEST_BYTES) == (
        HttpRequest.parse(REQUEST_BYTES)
    )
    assert httptools_response(*prepared_parsers(httptools.HttpResponseParser, 1)[0], RESPONSE_BYTES) == (
        HttpResponse.parse(RESPONSE_BYTES)
    )

    n = 20000
    rows = [
        (
            "parse request",
            rate(tessera_parse_request, n),
            prepared_rate(h11_parse_request, n // 4),
            prepared_rate(httptools_parse_request, n),
        ),
        (
            "parse response",
            rate(tessera_parse_response, n),
            prepared_rate(h11_parse_response, n // 4),
            prepared_rate(httptools_parse_response, n),
        ),
        ("byte form request", rate(tessera_bytes_request, n), prepared_rate(h11_bytes_request, n // 4), None),
        ("byte form response", rate(tessera_bytes_response, n), prepared_rate(h11_bytes_response, n // 4), None),
    ]
    print(f"Python {sys.version.split()[0]}, h11 {h11.__version__}, httptools {httptools.__version__}")
    print(f"request {len(REQUEST_BYTES)} bytes, response {len(RESPONSE_BYTES)} bytes, {len(REQUEST_HEADERS)} headers each")
    print(f"{'':22}{'tessera ops/s':>16}{'h11 ops/s':>12}{'ratio':>8}{'httptools ops/s':>17}{'ratio':>8}"
          f"   target >= {H11_TARGET:g}x h11, >= {REFERENCE_TARGET:g}x httptools")
    ok = True
    for name, ours, h11_rate, reference in rows:
        met = ours / h11_rate >= H11_TARGET
        line = f"{name:22}{ours:16,.0f}{h11_rate:12,.0f}{ours / h11_rate:7.1f}x"
        if reference is None:
            line += f"{'-':>17}{'':8}"
        else:
            met &= ours / reference >= REFERENCE_TARGET
            line += f"{reference:17,.0f}{ours / reference:7.1f}x"
        ok &= met
        print(f"{line}   {'met' if met else 'MISSED'}")

    bulk = len(BULK_BYTES) * rate(tessera_bulk, 20) / 1e6
    h11_mb = len(BULK_BYTES) * prepared_rate(h11_bulk, 3, repeat=3) / 1e6
    ok &= bulk >= 500
    print(f"\n1 MiB chunked body, {len(BULK_BYTES):,} bytes in 4 KiB chunks")
    print(f"{'parse':22}{bulk:13,.0f} MB/s{h11_mb:9,.0f} MB/s (h11)   target >= 500 MB/s: "
          f"{'met' if bulk >= 500 else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
