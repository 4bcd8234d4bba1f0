"""A tessera server for the tests of link handling: its handlers share what
is bound to the server's loop, or wait on a gate; run as its own process:
workers_server.py PORT --identity FILE --config DIR [--idle-timeout S]

/shared        async: holds a lock made on the server's loop while it waits a
               little; answers whether it ran on that loop and how many
               handlers held the lock at once (at most)
/order/MS      async: waits MS milliseconds, answers MS
/gate          waits (blocking its worker) until /gate/open; /gate/waiting
               says how many wait
/threads       tessera's threads: {"workers": N, "all": M}"""

import asyncio
import json
import sys
import threading
from pathlib import Path

from tessera import HttpResponse, HttpServer

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402


def as_json(value) -> HttpResponse:
    return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(value).encode())


def build(args) -> HttpServer:
    loop = asyncio.get_running_loop()
    options = {} if args.idle_timeout is None else {"idle_timeout": args.idle_timeout}
    server = HttpServer(args.port, identity_path=args.identity, **options)
    lock = asyncio.Lock()  # made here, on the server's loop: usable only there
    held = {"now": 0, "most": 0}
    gate = threading.Event()
    waiting = [0]

    @server.route("/shared")
    async def shared(request):
        async with lock:
            held["now"] += 1
            held["most"] = max(held["most"], held["now"])
            await asyncio.sleep(0.05)  # the others queue on the lock meanwhile
            held["now"] -= 1
        return as_json({"on_server_loop": asyncio.get_running_loop() is loop, "most_held": held["most"]})

    @server.route("/order/*")
    async def order(request):
        ms = int(request.path.rsplit("/", 1)[1])
        await asyncio.sleep(ms / 1000)
        return HttpResponse(200, body=str(ms).encode())

    @server.route("/gate")
    def wait_at_gate(request):
        waiting[0] += 1
        gate.wait(60)
        waiting[0] -= 1
        return HttpResponse(200, body=b"through")

    @server.route("/gate/waiting")
    def gate_waiting(request):
        return as_json(waiting[0])

    @server.route("/gate/open", method="POST")
    def open_gate(request):
        gate.set()
        return HttpResponse(200)

    @server.route("/threads")
    def threads(request):
        names = [t.name for t in threading.enumerate()]
        return as_json({"workers": names.count("tessera worker"),
                        "all": sum(name.startswith("tessera") for name in names)})

    return server


def options(parser):
    parser.add_argument("--idle-timeout", type=float)


serve(build, options)
