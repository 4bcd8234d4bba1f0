"""The tessera server of the stream benchmark: app.py PORT --identity FILE --config DIR.
GET /count answers a few bytes; POST /sink takes a body and answers "ok";
GET /blob/N answers N bytes of the kind the X-Kind field names (random or text),
made ahead by POST /prepare/N."""

import argparse
import asyncio
import sys

import RNS
from payloads import body

from tessera import HttpResponse, HttpServer


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    server = HttpServer(args.port, identity_path=args.identity, max_request_size=1 << 30)
    @server.route("/count")
    def count(request):
        return HttpResponse(200, body=b"1")

    @server.route("/sink", method="POST")
    def sink(request):
        return HttpResponse(200, body=b"ok" if request.body else b"empty")

    @server.route("/blob/*")
    def blob(request):
        return HttpResponse(200, body=body(request.headers.get("x-kind", "random"), int(request.path.rsplit("/", 1)[1])))

    @server.route("/prepare/*", method="POST")
    def prepare(request):
        for kind in ("random", "text"):
            body(kind, int(request.path.rsplit("/", 1)[1]))
        return HttpResponse(200, body=b"ok")

    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


asyncio.run(main())
