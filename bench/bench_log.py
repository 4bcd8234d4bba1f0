"""What the server's log costs it: CPU time of the server's own work per
request (parse, route, handler, answer, log lines; Reticulum's part left out:
the small fake stack stands in for it, delivering on the calling thread), 200
links at once, with the "tessera" logger on (lines written to /dev/null, none
dropped) and off (set to WARNING: no line is made).

    .venv/bin/python bench/bench_log.py [--links 200] [--rounds 50]
"""

import argparse
import asyncio
import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run(log: str, links: int, rounds: int) -> float:
    sys.path.insert(0, str(ROOT / "tests"))
    import tessera
    from fakestack import FakeStack
    from tessera.server import HttpServer
    from tessera.types import HttpResponse

    stack = FakeStack()
    tessera._set_stack(stack)
    if log == "off":
        logging.getLogger("tessera").setLevel(logging.WARNING)
    sys.stdout = open(os.devnull, "w")  # the default handler writes to sys.stdout as it is
    with tempfile.TemporaryDirectory() as tmp:
        server = HttpServer(80, identity_path=str(Path(tmp) / "id"))
        server.set_default_handler(lambda request: HttpResponse(200, body=b"Hello world!"))
        asyncio.run(server.start())
        all_links = [stack.Link() for _ in range(links)]
        answered = threading.Semaphore(0)
        for link in all_links:
            server._on_link(link)
            link.channel.on_sent = lambda message: answered.release()  # an answer is one piece
        request = b"GET /soak HTTP/1.1\r\nHost: bench\r\n\r\n"
        start = time.process_time()
        for _ in range(rounds):
            for link in all_links:
                link.deliver(request)
            tessera._flush_log(30)  # a round's lines fit the writer's queue: none dropped
        for _ in range(links * rounds):  # the workers write the answers
            assert answered.acquire(timeout=30)
        cpu = time.process_time() - start
        assert all(link.sent().count(b"HTTP/1.1 200") == rounds for link in all_links)
        asyncio.run(server.stop())
    return cpu / (links * rounds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--run", choices=["on", "off"], help=argparse.SUPPRESS)  # one run, in this process
    args = parser.parse_args()
    if args.run:
        print(run(args.run, args.links, args.rounds), file=sys.__stdout__)
        return
    for log in ("off", "on"):  # each in a fresh process
        cost = float(subprocess.run([sys.executable, __file__, "--run", log, "--links", str(args.links),
                                     "--rounds", str(args.rounds)], capture_output=True, text=True,
                                    check=True).stdout)
        print(f"log {log:3}: {cost * 1e6:6.1f} µs of server CPU a request ({args.links} links)")


if __name__ == "__main__":
    main()
