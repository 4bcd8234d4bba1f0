"""A tessera server for the request and answer API, run as its own process
with `async with` and serve_forever():
api_server.py PORT --identity FILE --config DIR --files DIR [--max-request-size N]"""

import json
import sys
from pathlib import Path

from tessera import HttpRequest, HttpResponse, HttpServer
from tessera.server import RequestStream, serve_file

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402


def build(args) -> HttpServer:
    server = HttpServer(args.port, identity_path=args.identity, max_request_size=args.max_request_size)

    @server.route("/echo/*")  # a prefix route: every method
    def echo(request: HttpRequest) -> HttpResponse:
        seen = {"method": request.method, "target": request.target, "path": request.path, "query": request.query,
                "content_type": request.headers.get("Content-Type"), "body": (request.body or b"").decode()}
        return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(seen).encode())

    @server.route("/files/*")
    def files(request: HttpRequest) -> HttpResponse:
        return serve_file(request, args.files + "/" + request.path.rsplit("/", 1)[1])

    @server.route("/upload", method="PUT", stream=True)
    async def upload(request: HttpRequest) -> HttpResponse:
        size = 0
        body = request.body
        assert isinstance(body, RequestStream)
        async for piece in body:
            size += len(piece)
        return HttpResponse(201, body=f"{size} {request.query}".encode())

    @server.route("/status/*")
    def status(request: HttpRequest) -> HttpResponse:
        return HttpResponse(int(request.path.rsplit("/", 1)[1]), body=b"as asked")

    return server


def options(parser):
    parser.add_argument("--files")
    parser.add_argument("--max-request-size", type=int, default=16 * 1024 * 1024)


serve(build, options)
