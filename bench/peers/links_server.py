"""bench_links' server: a tessera HttpServer answering every path
"Hello world!", with its own TCP server interface for the clients to
connect to. On SIGUSR1 it prints one line, "figures" and JSON, of what it holds: resident
memory, threads (tessera's, the stack's link watchdogs, the rest), the
links in its table and the packets they carried.
links_server.py PORT --identity FILE --config DIR [--idle-timeout S]"""

import argparse
import asyncio
import gc
import json
import logging
import signal
import sys
import threading

import RNS

from tessera import HttpResponse, HttpServer


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stats(server: HttpServer) -> dict:
    gc.collect()
    names = [t.name for t in threading.enumerate()]
    tessera = sum(1 for n in names if n.startswith("tessera"))
    watchdogs = sum(1 for n in names if "watchdog_job" in n)
    return {"rss_kib": rss_kib(), "threads": len(names), "tessera_threads": tessera,
            "stack_watchdogs": watchdogs, "other_threads": len(names) - tessera - watchdogs,
            "links": len(server._links), "packets": sum(link.rx + link.tx for link in server._links)}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    parser.add_argument("--idle-timeout", type=float)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    logging.getLogger("tessera").setLevel(logging.WARNING)  # no line per request on the figures' way
    options = {} if args.idle_timeout is None else {"idle_timeout": args.idle_timeout}
    server = HttpServer(args.port, identity_path=args.identity, **options)
    server.set_default_handler(lambda request: HttpResponse(200, body=b"Hello world!"))
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, lambda: print("figures " + json.dumps(stats(server)), flush=True))
    await server.start()
    print(f"Destination hash: {server.destination_hash}", file=sys.stderr, flush=True)
    while server.is_running:
        await asyncio.sleep(1)


asyncio.run(main())
