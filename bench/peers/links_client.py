"""bench_links' client process: COUNT HttpClients, each on a link of its
own to one server. It prints {"ready": true} once it has the path to the
server, then answers commands on standard input, one JSON line each:
  request  one GET on every client (connecting where there is no link):
           answered, failed, and how many needed a new link; the first
           one opens all the links at once
  status   how many of its links are up (the client's view)
  timing   for its first ten clients: a GET on the open link, then one
           on a new link (closed first): the seconds each took
links_client.py HASH PORT COUNT --config DIR --identity FILE"""

import argparse
import asyncio
import json
import sys
import time

import RNS

from tessera import HttpClient


def link_up(client: HttpClient) -> bool:
    link = client._link
    return link is not None and link.status in (RNS.Link.ACTIVE, RNS.Link.STALE)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hash")
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--config")
    parser.add_argument("--identity")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    clients = [HttpClient(args.hash, args.port, identity_path=args.identity, connect_timeout=60, request_timeout=60)
               for _ in range(args.count)]

    async def get(client: HttpClient) -> tuple[bool, bool]:
        fresh = not link_up(client)
        try:
            response = await client.get("/")
            return response.status == 200, fresh
        except Exception as e:  # counted
            print(f"error: {e!r}", file=sys.stderr, flush=True)
            return False, fresh

    async def round_of_requests() -> dict:
        start = time.monotonic()
        results = await asyncio.gather(*(get(c) for c in clients))
        return {"answered": sum(ok for ok, _ in results), "failed": sum(not ok for ok, _ in results),
                "reconnected": sum(fresh for _, fresh in results), "seconds": time.monotonic() - start}

    destination = bytes.fromhex(args.hash)
    while not RNS.Transport.has_path(destination):
        RNS.Transport.request_path(destination)
        await asyncio.sleep(1)
    print(json.dumps({"ready": True}), flush=True)
    loop = asyncio.get_running_loop()
    while True:
        command = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if command == "status":
            print(json.dumps({"up": sum(link_up(c) for c in clients)}), flush=True)
        elif command == "request":
            print(json.dumps(await round_of_requests()), flush=True)
        elif command == "timing":
            kept, fresh = [], []
            for client in clients[:10]:
                start = time.monotonic()
                await client.get("/")
                kept.append(time.monotonic() - start)
                await client.close()
                start = time.monotonic()
                await client.get("/")
                fresh.append(time.monotonic() - start)
            print(json.dumps({"kept": kept, "fresh": fresh}), flush=True)
        else:
            break
    for client in clients:
        await client.close()


asyncio.run(main())
