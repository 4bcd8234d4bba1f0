"""A tessera server that tells a caller what it knows of it, run as its own process:
peer_server.py PORT --identity FILE --config DIR [--allow FILE] [--route-allow HASH]

GET /whoami and /whoami-async answer current_peer() as JSON; POST /echo
echoes the body with its SHA-256; GET /private admits only --route-allow."""

import argparse
import asyncio
import hashlib
import json
import sys

import RNS

from tessera import HttpResponse, HttpServer
from tessera.server import current_peer


def peer_json() -> HttpResponse:
    peer = current_peer()
    fields = {name: getattr(peer, name) for name in ("identity", "link_id", "rtt", "hops")}
    return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(fields).encode())


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    parser.add_argument("--allow")
    parser.add_argument("--route-allow", action="append", default=[])
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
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

    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


asyncio.run(main())
