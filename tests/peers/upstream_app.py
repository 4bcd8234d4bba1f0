"""A small ASGI application behind `tessera-server --upstream` in the tests,
served by uvicorn:

- /cookies: 302 to /landing, setting two cookies;
- /slow?seconds=N: answers after N seconds (default 60);
- /chunked: a text without a length, so uvicorn sends it chunked;
- anything else: the request as JSON (method, target, header fields in
  order, the body's length and sha256, the client's address); `?hop=1`
  adds hop-by-hop fields to the answer.
"""

import asyncio
import hashlib
import json
from urllib.parse import parse_qs


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            kind = (await receive())["type"]
            await send({"type": kind + ".complete"})
            if kind == "lifespan.shutdown":
                return
    digest = hashlib.sha256()
    length = 0
    while True:
        message = await receive()
        digest.update(message.get("body", b""))
        length += len(message.get("body", b""))
        if not message.get("more_body"):
            break
    query = parse_qs(scope["query_string"].decode())
    path = scope["path"]
    if path == "/cookies":
        await answer(send, 302, b"moved\n", [(b"location", b"/landing"), (b"set-cookie", b"a=1; Path=/"),
                                              (b"set-cookie", b"b=2; Path=/; HttpOnly")])
        return
    if path == "/slow":
        await asyncio.sleep(float(query.get("seconds", ["60"])[0]))
        await answer(send, 200, b"late\n", [])
        return
    if path == "/chunked":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        for piece in (b"sent ", b"in pieces\n", b""):
            await send({"type": "http.response.body", "body": piece, "more_body": bool(piece)})
        return
    target = scope["raw_path"].decode() + ("?" + scope["query_string"].decode() if scope["query_string"] else "")
    body = json.dumps({
        "method": scope["method"],
        "target": target,
        "headers": [[name.decode(), value.decode()] for name, value in scope["headers"]],
        "length": length,
        "sha256": digest.hexdigest(),
        "client": list(scope["client"]) if scope.get("client") else None,
    }).encode()
    extra = []
    if "hop" in query:
        extra = [(b"connection", b"x-private"), (b"x-private", b"1"), (b"keep-alive", b"timeout=5"),
                 (b"proxy-authenticate", b"Basic"), (b"x-kept", b"yes")]
    await answer(send, 200, body, [(b"content-type", b"application/json"), *extra])


async def answer(send, status, body, headers):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-length", str(len(body)).encode()), *headers]})
    await send({"type": "http.response.body", "body": body})
