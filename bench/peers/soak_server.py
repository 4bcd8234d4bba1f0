"""The soak benchmark's server: a tessera HttpServer answering every path
"Hello world!", and GET /stats with what the process holds: Python objects
the collector tracks and the stack's list of packet hashes seen (which
grows by design with every packet, until the stack rotates it).
soak_server.py PORT --identity FILE --config DIR [--quiet: the "tessera" logger at WARNING]"""

import argparse
import asyncio
import gc
import json
import logging
import sys

import RNS

from tessera import HttpResponse, HttpServer


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    if args.quiet:
        logging.getLogger("tessera").setLevel(logging.WARNING)
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    server = HttpServer(args.port, identity_path=args.identity)
    server.set_default_handler(lambda request: HttpResponse(200, body=b"Hello world!"))

    @server.route("/stats")
    def stats(request):
        gc.collect()
        held = {"objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks(),
                "packet_hashes": len(RNS.Transport.packet_hashlist)}
        return HttpResponse(200, body=json.dumps(held).encode())

    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


asyncio.run(main())
