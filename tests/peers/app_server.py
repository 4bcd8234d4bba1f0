"""A tessera server with test routes, run as its own process:
app_server.py PORT --identity FILE --config DIR [--read-timeout S] [--max-request-size N] [--no-exchange]"""

import asyncio
import hashlib
import json
import random
import sys
import time
from pathlib import Path

from tessera import HttpResponse, HttpServer

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402


def build(args) -> HttpServer:
    server = HttpServer(args.port, identity_path=args.identity, read_timeout=args.read_timeout,
                        max_request_size=args.max_request_size, exchange=args.exchange)
    tally: dict[str, int] = {}

    @server.route("/tally", method="POST")
    def count_once(request):
        """How many times this handler ran for the body's key (a POST must run once); X-Delay: seconds it takes."""
        key = (request.body or b"").decode()
        time.sleep(float(request.headers.get("x-delay", "0")))
        tally[key] = tally.get(key, 0) + 1
        return HttpResponse(200, body=str(tally[key]).encode())

    @server.route("/tally")
    def tallies(request):
        return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(tally).encode())

    @server.route("/echo", method="POST")
    def echo(request):
        digest = hashlib.sha256(request.body or b"").hexdigest()
        return HttpResponse(200, headers={"X-Sha256": digest}, body=request.body)

    @server.route("/sink", method="POST")
    def sink(request):
        return HttpResponse(200, headers={"X-Sha256": hashlib.sha256(request.body or b"").hexdigest()}, body=b"")

    @server.route("/blob/*")
    @server.route("/blob/*", method="POST")
    def blob(request):
        size = int(request.path.rsplit("/", 1)[1])
        if request.headers.get("x-random"):  # incompressible, as benchmarks want
            data = random.Random(size).randbytes(size)
        else:
            data = bytes(i % 251 for i in range(size))
        headers = {"X-Sha256": hashlib.sha256(data).hexdigest()}
        if request.headers.get("x-chunked"):
            headers["Transfer-Encoding"] = "chunked"
        return HttpResponse(200, headers=headers, body=data)

    @server.route("/async")
    async def later(request):
        await asyncio.sleep(0.01)
        return HttpResponse(201, body=b"awaited")

    @server.route("/fail")
    def fail(request):
        raise ValueError("handler exploded")

    @server.route("/async-fail")
    async def later_fail(request):
        await asyncio.sleep(0.01)
        raise ValueError("awaited handler exploded")

    @server.route("/not-a-response")
    def not_a_response(request):
        return "a str"

    @server.route("/slow/*")
    def slow(request):
        time.sleep(float(request.path.rsplit("/", 1)[1]))  # holds the link's later requests meanwhile
        return HttpResponse(200, body=b"slow")

    @server.route("/status/*")
    def status(request):
        return HttpResponse(int(request.path.rsplit("/", 1)[1]), body=b"surplus body")

    @server.route("/count")
    def count(request):
        return HttpResponse(200, body=request.headers.get("x-n", "").encode())

    return server


def options(parser):
    parser.add_argument("--read-timeout", type=float, default=30.0)
    parser.add_argument("--max-request-size", type=int, default=16 * 1024 * 1024)
    parser.add_argument("--no-exchange", dest="exchange", action="store_false")


serve(build, options)
