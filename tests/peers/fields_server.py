"""A tessera server that shows header fields, run as its own process:
fields_server.py PORT --identity FILE --config DIR

GET /cookies answers with two Set-Cookie fields; any other request is
answered with its header mapping and header_items() as JSON."""

import json
import sys
from pathlib import Path

from tessera import HttpResponse, HttpServer

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import serve  # noqa: E402


def build(args) -> HttpServer:
    server = HttpServer(args.port, identity_path=args.identity)

    @server.route("/cookies")
    def cookies(request):
        return HttpResponse(200, headers={"Set-Cookie": ["a=1; Path=/", "b=2"]}, body=b"")

    def show(request):
        shown = {"headers": request.headers, "items": request.header_items()}
        return HttpResponse(200, headers={"Content-Type": "application/json"}, body=json.dumps(shown).encode())

    server.set_default_handler(show)
    return server


serve(build)
