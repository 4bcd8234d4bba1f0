"""A tessera server that shows header fields, run as its own process:
fields_server.py PORT --identity FILE --config DIR

GET /cookies answers with two Set-Cookie fields; any other request is
answered with its header mapping and header_items() as JSON."""

import argparse
import asyncio
import json
import sys

import RNS

from tessera import HttpResponse, HttpServer


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    server = HttpServer(args.port, identity_path=args.identity)

    @server.route("/cookies")
    def cookies(request):
        return HttpResponse(200, headers={"Set-Cookie": ["a=1; Path=/", "b=2"]}, body=b"")

    def show(request):
        shown = {"headers": request.headers, "items": request.header_items()}
        return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(shown).encode())

    server.set_default_handler(show)
    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


asyncio.run(main())
