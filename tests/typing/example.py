"""A small program using tessera's public API, checked by `mypy --strict`.

It is never run: tests/unit/test_typing.py only type-checks it, so every
value the API hands back is used the way an application would use it.
"""

import asyncio
from collections.abc import AsyncIterator, Iterator
from typing import cast

import tessera
from tessera import HttpClient, HttpRequest, HttpResponse, HttpServer
from tessera.client import StreamResponse, TransportError
from tessera.server import RequestStream, serve_file
from tessera.asgi import AsgiServer
from tessera.types import Headers, HttpParserError, HttpStatusError

server = HttpServer(8080, request_timeout=30.0, read_timeout=10.0, max_request_size=1 << 20)


@server.route("/hello")
def hello(request: HttpRequest) -> HttpResponse:
    query: str = request.query
    target: str = request.target
    kind = request.headers.get("Content-Type", "none")
    body = f"Hello {request.path} {query} {target} {kind}".encode()
    return HttpResponse(200, headers={"Content-Type": "text/plain"}, body=body)


@server.route("/items/*", method="POST")
async def add_item(request: HttpRequest) -> HttpResponse:
    await asyncio.sleep(0)
    return HttpResponse(201, body=request.body)


@server.route("/numbers")
def numbers(request: HttpRequest) -> HttpResponse:
    def produce() -> Iterator[bytes]:
        for n in range(10):
            yield b"%d\n" % n
    return HttpResponse(200, body=produce())


@server.route("/files/*")
def files(request: HttpRequest) -> HttpResponse:
    return serve_file(request, "/srv" + request.path, content_type="text/plain")


@server.route("/upload", method="PUT", stream=True, max_size=1 << 34)
async def upload(request: HttpRequest) -> HttpResponse:
    # On a streamed route the body is a RequestStream of the pieces as they arrive.
    size = 0
    async for piece in cast(RequestStream, request.body):
        size += len(piece)
    return HttpResponse(201, headers={"X-Size": str(size)})


def upload_sync(request: HttpRequest) -> HttpResponse:
    return HttpResponse(201, body=b"".join(cast(RequestStream, request.body)))


def fallback(request: HttpRequest) -> HttpResponse:
    return HttpResponse(404, reason="Nothing " + request.method)


server.add_handler("/other", add_item, method="PUT")
server.add_handler("/upload-sync", upload_sync, method="POST", stream=True)
server.set_default_handler(fallback)


async def serve_until_cancelled() -> None:
    async with server as running:
        await running.serve_forever()


async def serve_app() -> None:
    async def app(scope: dict[str, object], receive: object, send: object) -> None:
        pass

    async with AsgiServer(app, 8081) as served:
        await served.serve_forever()


async def serve() -> str:
    await server.start()
    destination = server.destination_hash
    assert destination is not None  # None until started
    running: bool = server.is_running
    port: int = server.port
    await server.stop()
    return f"{destination}:{port} {running}"


async def call(destination: str) -> int:
    async with HttpClient(destination, 8080, connect_timeout=5.0, max_response_size=1 << 20) as client:
        response = await client.get("/hello", {"Accept": "text/plain"}, params={"name": "x", "n": 1})
        status: int = response.status
        reason: str = response.reason
        body: bytes = response.body
        text: str = response.raise_for_status().text
        print(text, response.headers.get("Content-Type"))
        created = await client.post("/items/1", b"payload", {"Content-Type": "text/plain"})
        try:
            data = (await client.put("/items/9", json={"name": "lamp", "tags": ["a"]})).raise_for_status().json()
            print(data["name"])
        except HttpStatusError as error:
            failed: HttpResponse = error.response
            print(failed.status)
        await client.patch("/items/9", json=[1, 2], params=[("dry", "1")])
        await client.head("/items/9")
        other = await client.request("/other", method="PUT", body=b"x")
        await client.put("/items/2", b"y")
        with open(__file__, "rb") as source:
            await client.put("/upload", source)
        await client.post("/upload-sync", iter([b"a", b"b"]), {"Content-Type": "application/octet-stream"})
        await client.delete("/items/2")
        connected: bool = client.is_connected
        print(status, reason, len(body), created.headers.get("Content-Length"), other.status, connected)
        async with client.stream("GET", "/numbers", params="raw=1") as streamed:
            total = 0
            code: int = streamed.status
            async for piece in streamed:
                total += len(piece)
            print(code, total, streamed.headers.get("content-type"))

        async def upload() -> AsyncIterator[bytes]:
            yield b"piece"
        kept: StreamResponse = client.stream("POST", "/items/3", body=upload())
        async with kept as answer:
            print(answer.reason)
    client2 = HttpClient(destination, 8080)
    await client2.connect()
    await client2.close()
    return status


def messages() -> bytes:
    request = HttpRequest("POST", "/upload", headers={"Host": "x"}, body=b"hello")
    method: str = request.method
    headers: dict[str, str] = request.headers
    parsed = HttpRequest.parse(bytes(request))
    received: dict[str, str] = Headers({"Host": "x"})
    print(parsed.headers.get("HOST"), received)
    try:
        answer = HttpResponse.parse(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    except HttpParserError:
        raise
    version: str = answer.version
    print(method, headers, parsed == request, version, tessera.__version__)
    return bytes(answer) + answer.body


async def main() -> None:
    try:
        print(await serve(), await call("9f3c"), messages())
    except TransportError as error:
        print(error)


if __name__ == "__main__":
    asyncio.run(main())
