"""A tessera server for large and streamed bodies, run as its own process:
large_server.py PORT --identity FILE --config DIR --root DIR

/files/NAME   the file ROOT/NAME through serve_file
/gen/N        N incompressible bytes from a generator (pieces of 64 KiB, seed N)
/agen/N       the same from an asynchronous generator
/sized/N      the same under the Content-Length the handler gives
/whole/N      the same bytes as one whole body
/short/N      a Content-Length of N + 1 with N bytes produced: the link must end
/paused       PAUSED_SIZES bytes (paused_body()) under their Content-Length in pieces of
              those sizes, waiting after the first until /resume is asked on another link
/resume       lets /paused go on
/endless      a generator that never ends; prints "closed endless" once it is closed
/counted/N    the same bytes as /gen/N, counting what the generator has produced
/produced     how many bytes /counted has produced so far (its generator is pulled as the link takes them)
/upload       (POST, streamed) the sha256, size and number of pieces of the body, read
              with `async for`; prints "upload failed: ERROR" when the body cannot end
/upload-sync  (POST, streamed) the same, read with `for` in a plain function
/upload-small (POST, streamed, max_size 1 MiB) the same as /upload
/upload-whole (POST) the same of a whole body (max_request_size applies)
/upload-slow  (POST, streamed) the same as /upload, taking a piece every SLOW_PIECE seconds at most
"""

import asyncio
import hashlib
import sys
import threading
from pathlib import Path

from tessera import HttpResponse, HttpServer
from tessera.server import serve_file

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402

PIECE = 64 * 1024
SLOW_PIECE = 0.002  # /upload-slow's handler takes at most 8 MB/s in the link's pieces of 16 KiB
PAUSED_SIZES = (PIECE, 40_000, 100_001, 7)  # none a multiple of a link's piece


def paused_body() -> list[bytes]:
    """/paused's pieces (tests make the same)."""
    data = __import__("random").Random(7).randbytes(sum(PAUSED_SIZES))
    out, at = [], 0
    for size in PAUSED_SIZES:
        out.append(data[at:at + size])
        at += size
    return out


def pieces(n: int):
    """N incompressible bytes, deterministic, in pieces of 64 KiB (tests make the same)."""
    rng = __import__("random").Random(n)
    while n > 0:
        size = min(PIECE, n)
        yield rng.randbytes(size)
        n -= size


def say(line: str) -> None:
    """A line on standard output in one write: the server's log lines go there
    too, from a thread of their own, and print() writes a line's text and its
    newline apart, so a log line could land between them."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def build(args) -> HttpServer:
    server = HttpServer(args.port, identity_path=args.identity, max_request_size=args.max_request_size,
                        exchange=args.exchange)
    root = Path(args.root)

    @server.route("/files/*")
    @server.route("/files/*", method="HEAD")
    def files(request):
        return serve_file(request, root / request.path.split("/", 2)[2])

    @server.route("/gen/*")
    def gen(request):
        return HttpResponse(200, body=pieces(int(request.path.rsplit("/", 1)[1])))

    @server.route("/agen/*")
    async def agen(request):
        async def produce(n):
            for piece in pieces(n):
                await asyncio.sleep(0)
                yield piece
        return HttpResponse(200, body=produce(int(request.path.rsplit("/", 1)[1])))

    @server.route("/sized/*")
    def sized(request):
        n = int(request.path.rsplit("/", 1)[1])
        return HttpResponse(200, headers={"Content-Length": str(n)}, body=pieces(n))

    @server.route("/whole/*")
    def whole(request):
        return HttpResponse(200, body=b"".join(pieces(int(request.path.rsplit("/", 1)[1]))))

    @server.route("/short/*")
    def short(request):
        n = int(request.path.rsplit("/", 1)[1])
        return HttpResponse(200, headers={"Content-Length": str(n + 1)}, body=pieces(n))

    resume = threading.Event()

    @server.route("/paused")
    def paused(request):
        def produce():
            first, *rest = paused_body()
            yield first
            if not resume.wait(60):
                raise RuntimeError("never resumed")
            yield from rest
        return HttpResponse(200, headers={"Content-Length": str(sum(PAUSED_SIZES))}, body=produce())

    @server.route("/resume")
    def resume_paused(request):
        resume.set()
        return HttpResponse(200, body=b"resumed")

    @server.route("/endless")
    def endless(request):
        def produce():
            try:
                while True:
                    yield b"x" * PIECE
            finally:
                say("closed endless")
        return HttpResponse(200, body=produce())

    produced = [0]

    @server.route("/counted/*")
    def counted(request):
        def produce(n):
            for piece in pieces(n):
                produced[0] += len(piece)
                yield piece
        return HttpResponse(200, body=produce(int(request.path.rsplit("/", 1)[1])))

    @server.route("/produced")
    def how_far(request):
        return HttpResponse(200, body=str(produced[0]).encode())

    class Digest:
        """The sha256, size and number of pieces of a body, taken piece by piece."""

        def __init__(self):
            self.sha, self.size, self.count = hashlib.sha256(), 0, 0

        def add(self, piece: bytes):
            self.sha.update(piece)
            self.size += len(piece)
            self.count += 1

        def answer(self, request) -> HttpResponse:
            return HttpResponse(200, headers={"X-Sha256": self.sha.hexdigest(), "X-Size": str(self.size),
                                              "X-Pieces": str(self.count),
                                              "X-Body-Type": type(request.body).__name__})

    @server.route("/upload", method="POST", stream=True)
    @server.route("/upload-small", method="POST", stream=True, max_size=1 << 20)
    async def upload(request):
        digest = Digest()
        try:
            async for piece in request.body:
                digest.add(piece)
        except ConnectionError as error:
            say(f"upload failed: {error}")
            raise
        return digest.answer(request)

    @server.route("/upload-slow", method="POST", stream=True)
    async def upload_slow(request):
        digest = Digest()
        async for piece in request.body:
            digest.add(piece)
            await asyncio.sleep(SLOW_PIECE)
        return digest.answer(request)

    @server.route("/upload-sync", method="POST", stream=True)
    def upload_sync(request):
        digest = Digest()
        for piece in request.body:
            digest.add(piece)
        return digest.answer(request)

    @server.route("/upload-whole", method="POST")
    def upload_whole(request):
        digest = Digest()
        if request.body:
            digest.add(request.body)
        return digest.answer(request)

    return server


def options(parser):
    parser.add_argument("--root", default=".")
    parser.add_argument("--max-request-size", type=int, default=16 * 1024 * 1024)
    parser.add_argument("--no-exchange", dest="exchange", action="store_false")


serve(build, options)
