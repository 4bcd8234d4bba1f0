"""A tessera server for the request and answer API, run as its own process
with `async with` and serve_forever():
api_server.py PORT --identity FILE --config DIR --files DIR [--max-request-size N]"""

import argparse
import asyncio
import json
import sys

import RNS

from tessera import HttpRequest, HttpResponse, HttpServer
from tessera.server import RequestStream, serve_file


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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    parser.add_argument("--files")
    parser.add_argument("--max-request-size", type=int, default=16 * 1024 * 1024)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    async with build(args) as server:
        print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
        await server.serve_forever()


asyncio.run(main())
