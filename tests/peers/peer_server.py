"""A tessera server that tells a caller what it knows of it, run as its own process:
peer_server.py PORT --identity FILE --config DIR [--allow FILE] [--route-allow HASH]

GET /whoami and /whoami-async answer current_peer() as JSON; POST /echo
echoes the body with its SHA-256; GET /private admits only --route-allow."""

import asyncio
import hashlib
import json
import sys
from pathlib import Path

from tessera import HttpResponse, HttpServer
from tessera.server import current_peer

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402


def peer_json() -> HttpResponse:
    peer = current_peer()
    fields = {name: getattr(peer, name) for name in ("identity", "link_id", "rtt", "hops")}
    return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(fields).encode())


def build(args) -> HttpServer:
    server = HttpServer(args.port, identity_path=args.identity, allow=args.allow)

    @server.route("/whoami")
    def whoami(request):
        return peer_json()

    @server.route("/whoami-async")
    async def whoami_later(request):
        await asyncio.sleep(0.01)
        return peer_json()

    @server.route("/echo", method="POST")
    def echo(request):
        return HttpResponse(200, headers={"X-Sha256": hashlib.sha256(request.body).hexdigest()}, body=request.body)

    @server.route("/private", allow=args.route_allow)
    def private(request):
        return HttpResponse(200, body=b"private")

    return server


def options(parser):
    parser.add_argument("--allow")
    parser.add_argument("--route-allow", action="append", default=[])


serve(build, options)
