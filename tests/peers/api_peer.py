"""Programs written with tessera's API, run as their own processes on the
Reticulum configuration given (in the tests, one attached to a shared
instance); each identity file is IDENTITY with the port appended.

  api_peer.py serve PORT COUNT --config DIR --identity IDENTITY
      HttpServers on ports PORT .. PORT+COUNT-1, each printing
      "Destination hash: HEX" on standard error; /status/N answers N, a
      request over 1 KiB 413. Serves until Ctrl-C.
  api_peer.py fail PORT --config DIR --identity IDENTITY
      Starts a server, prints its hash, then raises: a program that ends in a
      traceback.
  api_peer.py fetch HASH PORT --config DIR --identity IDENTITY
      GET /status/200 with HttpClient, prints the status, then sys.exit(3).
  api_peer.py exchange HASH PORT --config DIR --identity IDENTITY
      Three small GETs and a 200 kB one on one client; prints the statuses,
      the large body's length and how many packets of tessera's own exchange
      it sent, as JSON.
"""

import argparse
import asyncio
import json
import sys

import RNS

from tessera import HttpClient, HttpResponse, HttpServer


def server(port: int, identity: str) -> HttpServer:
    server = HttpServer(port, identity_path=f"{identity}{port}", max_request_size=1024)

    @server.route("/status/*")
    def status(request):
        return HttpResponse(int(request.path.rsplit("/", 1)[1]), body=b"status")

    @server.route("/bytes/*")
    def sized(request):
        return HttpResponse(200, body=b"x" * int(request.path.rsplit("/", 1)[1]))

    return server


async def serve(args) -> None:
    servers = [server(args.port + i, args.identity) for i in range(args.count)]
    for s in servers:
        await s.start()
        print(f"Destination hash: {s.destination_hash}", file=sys.stderr, flush=True)
    while True:
        await asyncio.sleep(1)


async def fail(args) -> None:
    s = server(args.port, args.identity)
    await s.start()
    print(f"Destination hash: {s.destination_hash}", file=sys.stderr, flush=True)
    raise RuntimeError("the program failed after starting its server")


async def fetch(args) -> None:
    async with HttpClient(args.hash, args.port, identity_path=f"{args.identity}{args.port}") as client:
        response = await client.get("/status/200")
    print(response.status, flush=True)
    sys.exit(3)


async def exchange(args) -> None:
    sent = []
    original = RNS.Packet.send

    def send(packet):
        sent.append(packet.context)
        return original(packet)

    RNS.Packet.send = send
    async with HttpClient(args.hash, args.port, identity_path=f"{args.identity}{args.port}") as client:
        small = [await client.get("/status/200") for _ in range(3)]
        large = await client.get("/bytes/200000")
    print(json.dumps({"statuses": [r.status for r in small + [large]], "length": len(large.body),
                      "exchange_packets": sent.count(0x2A)}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    modes = parser.add_subparsers(dest="mode", required=True)
    for mode, positional in (("serve", ["port", "count"]), ("fail", ["port"]), ("fetch", ["hash", "port"]),
                             ("exchange", ["hash", "port"])):
        sub = modes.add_parser(mode)
        for name in positional:
            sub.add_argument(name, type=str if name == "hash" else int)
        sub.add_argument("--config", required=True)
        sub.add_argument("--identity", required=True)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    asyncio.run({"serve": serve, "fail": fail, "fetch": fetch, "exchange": exchange}[args.mode](args))


main()
