"""ASGI (FastAPI, Starlette) and WSGI (Flask) applications served by
`tessera-server --app` in a process of their own over real Reticulum on
loopback, called with HttpClient."""

import asyncio
import contextlib
import hashlib
import json
import os
import sys

import pytest

from conftest import APPS, wait_for
from tessera.client import HttpClient

MIB = 1024 * 1024
PAUSE = 2.0  # longer than the link needs to carry the whole body were nothing holding it


@pytest.fixture
def serve_app(start_server, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(APPS), os.environ.get("PYTHONPATH", "")]))

    def serve(spec: str, *options: str):
        return start_server(extra=["--app", spec, *options], name=spec.split(":")[0])

    return serve


@pytest.fixture(scope="module")
def fastapi_server(request, node, tmp_path_factory):
    # One server for the FastAPI tests: starting one costs a few seconds.
    from conftest import Server, free_port

    os.environ["PYTHONPATH"] = os.pathsep.join([str(APPS), os.environ.get("PYTHONPATH", "")])
    root = tmp_path_factory.mktemp("fastapi")
    port = free_port() % 60000 + 1
    args = [sys.executable, "-m", "tessera.server", str(port), "--identity", str(root / "id"),
            "--app", "fastapi_app:app", "--root-path", "/api"]
    server = Server(node, root / "server", args, port)
    yield server
    assert server.interrupt() == 0  # Ctrl-C: the server stops, the lifespan shuts down


def client_for(server, tmp_path, **options) -> HttpClient:
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id"), **options)


def run(coro):
    return asyncio.run(coro)


async def call(server, tmp_path, method, path, body=None, headers=None):
    async with client_for(server, tmp_path) as client:
        return await client.request(path, method, headers, body)


@pytest.mark.parametrize("method, path, body, headers, status, expected", [
    ("GET", "/items/7?q=a%20b", None, None, 200,
     {"item_id": 7, "q": "a b", "path": "/api/items/7", "raw_path": "/api/items/7", "root_path": "/api"}),
    ("GET", "/items/caf%C3%A9", None, None, 422, None),
    ("POST", "/items", b'{"name": "pen", "price": 1.25}', {"Content-Type": "application/json"}, 200,
     {"name": "pen", "double": 2.5}),
    ("POST", "/items", b'{"name": "pen", "price": "cheap"}', {"Content-Type": "application/json"}, 422, None),
    ("GET", "/greeting", None, None, 200, {"greeting": "hello from the lifespan"}),
    ("GET", "/nowhere", None, None, 404, {"detail": "Not Found"}),
])
def test_fastapi_exchanges(fastapi_server, tmp_path, method, path, body, headers, status, expected):
    answer = run(call(fastapi_server, tmp_path, method, path, body, headers))
    assert answer.status == status, answer.body
    data = json.loads(answer.body)
    if expected is None:  # a pydantic validation error reaches the client
        assert data["detail"][0]["type"]
    else:
        assert {k: data[k] for k in expected} == expected
    if path.startswith("/items/7"):
        assert len(data["link_id"]) == 32 and data["hops"] >= 1


def test_fastapi_form_and_file_upload(fastapi_server, tmp_path):
    payload = os.urandom(40_000)
    boundary = "tessera-boundary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="name"\r\n\r\nnotes\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="blob.bin"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + payload + f"\r\n--{boundary}--\r\n".encode()
    headers = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    answer = run(call(fastapi_server, tmp_path, "POST", "/upload", body, headers))
    assert answer.status == 200, answer.body
    assert json.loads(answer.body) == {"name": "notes", "filename": "blob.bin", "size": len(payload),
                                       "sha256": hashlib.sha256(payload).hexdigest()}


@pytest.mark.parametrize("size, chunked, status", [
    (4 * MIB, False, 200),
    (4 * MIB, True, 200),
    (16 * MIB + 1, False, 413),  # over max_request_size, announced
    (16 * MIB + 1, True, 413),   # over it, cut while the app reads
])
def test_request_body_reaches_the_app_in_pieces_as_it_arrives(fastapi_server, tmp_path, size, chunked, status):
    data = os.urandom(size)
    body = (data[at:at + 100_000] for at in range(0, len(data), 100_000)) if chunked else data
    answer = run(call(fastapi_server, tmp_path, "POST", "/count", body))
    assert answer.status == status, answer.body
    if status != 200:
        return
    seen = json.loads(answer.body)
    assert (seen["size"], seen["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    assert seen["pieces"] > 1  # handed on as the link brought them, not whole


def test_an_app_that_stops_reading_pauses_a_client_that_takes_credit(fastapi_server, tmp_path):
    data = os.urandom(12 * MIB)
    pulled = [0]

    def body():
        for at in range(0, len(data), MIB):
            pulled[0] = at + MIB
            yield data[at:at + MIB]

    async def exchanges():
        async with client_for(fastapi_server, tmp_path) as uploader, client_for(fastapi_server, tmp_path) as other:
            # Whether or not this node heard the server's announce, its first
            # answer on the link says it takes credit.
            await uploader.get("/upload-gate")
            upload = asyncio.create_task(uploader.post("/held-upload", body()))
            while not json.loads((await other.get("/upload-gate")).body)["held_at"]:
                await asyncio.sleep(0.05)
            await asyncio.sleep(PAUSE)  # the app reads nothing meanwhile
            ahead = pulled[0]
            await other.post("/upload-gate/open")
            return ahead, await upload

    ahead, answer = run(exchanges())
    assert ahead <= 8 * MIB, f"the client had sent {ahead} bytes to an app that read 1 MiB"
    assert answer.status == 200
    assert json.loads(answer.body) == {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def test_fastapi_raising_handler_is_500_and_the_server_goes_on(fastapi_server, tmp_path):
    async def exchanges():
        async with client_for(fastapi_server, tmp_path) as client:
            failed = await client.get("/boom")
            after = await client.get("/greeting")
            return failed, after

    failed, after = run(exchanges())
    assert failed.status == 500
    assert after.status == 200


def test_streaming_response_first_piece_arrives_before_the_last_is_made(fastapi_server, tmp_path):
    async def exchanges():
        async with client_for(fastapi_server, tmp_path) as reader, client_for(fastapi_server, tmp_path) as other:
            async with reader.stream("GET", "/stream") as answer:
                assert answer.headers.get("transfer-encoding") == "chunked"
                first = await answer.__anext__()
                # The application holds the last piece until this second request.
                released = await other.post("/release")
                rest = b"".join([piece async for piece in answer])
            return first, released, rest

    first, released, rest = run(exchanges())
    assert first == b"first\n"
    assert released.status == 200
    assert rest == b"last\n"


def test_a_streamed_answer_larger_than_the_queue_arrives_whole(fastapi_server, tmp_path):
    size = 3 * 1024 * 1024 + 5
    expected = b"".join(bytes([n % 256]) * min(65536, size - n * 65536) for n in range(-(-size // 65536)))
    answer = run(call(fastapi_server, tmp_path, "GET", f"/big/{size}"))
    assert answer.status == 200 and answer.headers["transfer-encoding"] == "chunked"
    assert hashlib.sha256(answer.body).hexdigest() == hashlib.sha256(expected).hexdigest()


def test_twenty_links_wait_at_once_on_one_loop(fastapi_server, tmp_path):
    async def exchanges():
        clients = [client_for(fastapi_server, tmp_path, request_timeout=120) for _ in range(21)]
        async with contextlib.AsyncExitStack() as stack:
            for client in clients:
                await stack.enter_async_context(client)
            waiting = [asyncio.ensure_future(client.get("/crowd")) for client in clients[:20]]
            control = clients[20]
            for _ in range(600):  # every request is waiting on the event at once
                count = json.loads((await control.get("/crowd/waiting")).body)["waiting"]
                if count == 20:
                    break
                await asyncio.sleep(0.1)
            assert not any(task.done() for task in waiting)
            opened = await control.post("/crowd/open")
            answers = await asyncio.gather(*waiting)
            return count, opened, answers

    count, opened, answers = run(exchanges())
    assert count == 20 and opened.status == 200
    assert [(a.status, json.loads(a.body)) for a in answers] == [(200, {"waited": True})] * 20


def test_a_link_closed_mid_answer_gives_the_app_a_disconnect(fastapi_server, tmp_path):
    async def read_a_tick_then_go():
        client = client_for(fastapi_server, tmp_path)
        async with client.stream("GET", "/ticks/gone") as answer:
            first = await answer.__anext__()
        await client.close()
        return first

    assert run(read_a_tick_then_go()).startswith(b"tick")

    def recorded():
        answer = run(call(fastapi_server, tmp_path, "GET", "/disconnects"))
        return "/api/ticks/gone" in json.loads(answer.body)["disconnects"]

    wait_for(recorded, 30, "the application to hear http.disconnect")


def test_a_link_closed_before_the_answer_starts_gives_the_app_a_disconnect(fastapi_server, tmp_path):
    async def ask_then_go():
        client = client_for(fastapi_server, tmp_path)
        asking = asyncio.ensure_future(client.post("/hold/early", os.urandom(50_000)))
        async with client_for(fastapi_server, tmp_path) as control:
            for _ in range(600):  # until the application has read the request and waits
                if "/api/hold/early" in json.loads((await control.get("/holding")).body)["holding"]:
                    break
                await asyncio.sleep(0.1)
            else:
                raise AssertionError("the application never read the request")
        asking.cancel()  # the link goes
        with contextlib.suppress(asyncio.CancelledError):
            await asking
        await client.close()

    run(ask_then_go())

    def recorded():
        answer = run(call(fastapi_server, tmp_path, "GET", "/disconnects"))
        return "/api/hold/early http.disconnect, answered" in json.loads(answer.body)["disconnects"]

    wait_for(recorded, 30, "the application to hear http.disconnect")


@pytest.mark.parametrize("spec", ["flask_app:app", "flask_app:make_app"])
def test_flask_through_wsgi(serve_app, tmp_path, spec):
    server = serve_app(spec, *(["--factory"] if spec.endswith("make_app") else []))

    async def exchanges():
        async with client_for(server, tmp_path) as client:
            hello = await client.get("/hello?name=mesh")
            page = await client.get("/form")
            posted = await client.post("/form", b"name=ada&n=21",
                                       {"Content-Type": "application/x-www-form-urlencoded"})
            login = await client.get("/login")
            head = await client.request("/hello", "HEAD")
            return hello, page, posted, login, head

    hello, page, posted, login, head = run(exchanges())
    assert (hello.status, hello.body) == (200, b"hello mesh")
    assert page.status == 200 and b"<form" in page.body
    assert json.loads(posted.body) == {"name": "ada", "twice": 42}
    assert login.status == 302 and login.headers["location"] == "/hello?name=friend"
    cookies = [value.split(";")[0] for name, value in login.header_items() if name == "set-cookie"]
    assert cookies == ["session=abc", "theme=dark"]
    assert head.status == 200 and not head.body


def test_unimportable_app_is_a_usage_error(tmp_path):
    import subprocess

    done = subprocess.run([sys.executable, "-m", "tessera.server", "1", "--app", "no_such_module:app",
                           "--identity", str(tmp_path / "id")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "Error: No module named 'no_such_module'" in done.stderr
