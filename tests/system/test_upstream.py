"""`tessera-server --upstream`: an existing web server (nginx, an ASGI app
under uvicorn) served over real Reticulum on loopback, the gateway in a
process of its own, called with HttpClient."""

import asyncio
import hashlib
import json
import os
import socket
import subprocess
import sys
import threading

import pytest

from conftest import PEERS, Server, free_port
from tessera.client import HttpClient
from tessera.server import Upstream
from tessera.types import HttpRequest
from webservers import Nginx, Uvicorn

MIB = 1024 * 1024
TIMEOUT = 3.0  # the app gateway's upstream time-out; /slow sleeps far longer


def gateway(node, root, url, *options) -> Server:
    port = free_port() % 60000 + 1
    args = [sys.executable, "-m", "tessera.server", str(port), "--identity", str(root / "id"),
            "--upstream", url, *options]
    return Server(node, root / "server", args, port)


@pytest.fixture(scope="module")
def files(nginx):
    files = {"small.txt": b"served by nginx\n" * 100, "big.bin": os.urandom(16 * MIB)}
    for name, data in files.items():
        (nginx.root / name).write_bytes(data)
    return files


@pytest.fixture(scope="module")
def nginx_gateway(node, nginx, tmp_path_factory):
    server = gateway(node, tmp_path_factory.mktemp("nginx-gw"), nginx.url)
    yield server
    server.interrupt()


@pytest.fixture(scope="module")
def app_gateway(node, upstream_app, tmp_path_factory):
    server = gateway(node, tmp_path_factory.mktemp("app-gw"), upstream_app.url, "--upstream-timeout", str(TIMEOUT))
    yield server
    server.interrupt()


@pytest.fixture(scope="module")
def vhost_gateway(node, tmp_path_factory):
    """A gateway to nginx with a second server block, secret.internal, that
    only a request naming that host reaches."""
    tmp = tmp_path_factory.mktemp("vhosts")
    for site in ("public", "secret"):
        (tmp / site).mkdir()
        (tmp / site / "page.txt").write_text(f"{site} site\n")
    web = Nginx(tmp / "run", tmp / "public", hosts={"secret.internal": tmp / "secret"})
    server = gateway(node, tmp, web.url)
    yield server
    server.interrupt()
    web.stop()


def client_for(server, tmp_path, **options) -> HttpClient:
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id"), **options)


async def call(server, tmp_path, method, path, body=None, headers=None, **options):
    async with client_for(server, tmp_path, **options) as client:
        return await client.request(path, method, headers, body)


def test_file_from_nginx_keeps_its_length(nginx_gateway, files, tmp_path):
    answer = asyncio.run(call(nginx_gateway, tmp_path, "GET", "/small.txt"))
    assert answer.status == 200
    assert answer.body == files["small.txt"]
    assert answer.headers["content-length"] == str(len(files["small.txt"]))
    assert "transfer-encoding" not in answer.headers


@pytest.mark.parametrize("upstream, path, length", [("nginx", "/small.txt", "1600"), ("app", "/chunked", None)])
def test_head_claims_only_a_length_the_upstream_gave(nginx_gateway, app_gateway, files, tmp_path, upstream, path,
                                                     length):
    async def exchange():
        async with client_for(nginx_gateway if upstream == "nginx" else app_gateway, tmp_path) as client:
            return await client.request(path, "HEAD"), await client.get(path)

    head, get = asyncio.run(exchange())
    assert (head.status, head.body) == (200, None)
    assert head.headers.get("content-length") == length
    assert get.body == (files["small.txt"] if upstream == "nginx" else b"sent in pieces\n")


def test_large_download_streams_through(nginx_gateway, files, tmp_path):
    async def download():
        digest = hashlib.sha256()
        async with client_for(nginx_gateway, tmp_path) as client:
            async with client.stream("GET", "/big.bin") as answer:
                async for piece in answer:
                    digest.update(piece)
                return answer.status, answer.headers["content-length"], digest.hexdigest()

    assert asyncio.run(download()) == (200, str(16 * MIB), hashlib.sha256(files["big.bin"]).hexdigest())


def test_upload_streams_through(app_gateway, tmp_path):
    body = os.urandom(MIB)
    answer = asyncio.run(call(app_gateway, tmp_path, "POST", "/echo", body))
    echo = json.loads(answer.body)
    assert (echo["method"], echo["length"], echo["sha256"]) == ("POST", MIB, hashlib.sha256(body).hexdigest())


# The gateway frames the body it sends on itself: a coding besides chunked
# would be lost under that framing, so such a request is refused.
def test_request_with_a_coding_besides_chunked_is_refused(app_gateway, tmp_path):
    answer = asyncio.run(call(app_gateway, tmp_path, "POST", "/echo", b"hello",
                              {"Transfer-Encoding": "gzip, chunked"}))
    assert (answer.status, answer.body) == (501, b"Request body has a transfer coding besides chunked\n")


SENT = {
    "Host": "mesh.example",
    "Connection": "X-Private",
    "X-Private": "for the first hop only",
    "Keep-Alive": "timeout=5",
    "Proxy-Connection": "keep-alive",
    "TE": "trailers",
    "Proxy-Authorization": "Basic Zm9vOmJhcg==",
    "Forwarded": 'for="_forged";identity=00000000000000000000000000000000',
    "X-Forwarded-For": "10.0.0.1",
    "X-Forwarded-Proto": "https",
    "X-Kept": "yes",
}


@pytest.mark.parametrize("identify", [False, True])
def test_fields_on_the_way(app_gateway, upstream_app, tmp_path, identify):
    async def exchange():
        async with client_for(app_gateway, tmp_path, identify=identify) as client:
            answer = await client.request("/echo?hop=1", "GET", SENT)
            return answer, client._link.link_id.hex(), client._identity.hash.hex()

    answer, link_id, identity = asyncio.run(exchange())
    echo = json.loads(answer.body)
    assert echo["target"] == "/echo?hop=1"
    fields = {}
    for name, value in echo["headers"]:
        fields.setdefault(name, []).append(value)
    expected = f'for="_{link_id}";by="_{app_gateway.hexhash}";proto=http'
    if identify:
        expected += f";identity={identity}"
    assert fields["forwarded"] == [expected]
    assert fields["host"] == [upstream_app.url.removeprefix("http://")]
    assert fields["x-kept"] == ["yes"]
    dropped = {"connection", "x-private", "keep-alive", "proxy-connection", "te", "proxy-authorization",
               "x-forwarded-for", "x-forwarded-proto"}
    assert not dropped & fields.keys()
    # And on the way back: the upstream's own hop-by-hop fields stay with it.
    assert answer.headers["x-kept"] == "yes"
    assert not {"x-private", "keep-alive", "proxy-authenticate"} & answer.headers.keys()


# A target in absolute form names a host, which nginx prefers to the Host
# field: the upstream gets origin form only, so the gateway's Host chooses.
@pytest.mark.parametrize("target, status, body", [
    ("/page.txt", 200, b"public site\n"),
    ("http://secret.internal/page.txt", 200, b"public site\n"),
    ("HTTP://secret.internal:80/page.txt?x=1", 200, b"public site\n"),
    ("*", 400, b"Request target must be a path\n"),
])
def test_the_upstream_gets_origin_form_only(vhost_gateway, tmp_path, target, status, body):
    answer = asyncio.run(call(vhost_gateway, tmp_path, "GET", target))
    assert (answer.status, answer.body) == (status, body)


def test_cookies_and_redirect_survive(app_gateway, tmp_path):
    answer = asyncio.run(call(app_gateway, tmp_path, "GET", "/cookies"))
    assert answer.status == 302
    assert answer.headers["location"] == "/landing"
    cookies = [value for name, value in answer.header_items() if name == "set-cookie"]
    assert cookies == ["a=1; Path=/", "b=2; Path=/; HttpOnly"]


def test_slow_upstream_is_answered_504_and_the_link_goes_on(app_gateway, tmp_path):
    async def exchange():
        async with client_for(app_gateway, tmp_path) as client:
            slow = await client.get("/slow?seconds=120")
            next_one = await client.get("/echo")
            return slow, next_one

    slow, next_one = asyncio.run(exchange())
    assert (slow.status, slow.body) == (504, b"Upstream timed out\n")
    assert next_one.status == 200


def test_upstream_down_is_answered_502_and_the_link_goes_on(node, tmp_path):
    port = free_port()
    server = gateway(node, tmp_path / "gw", f"http://127.0.0.1:{port}")
    app = None
    try:
        async def exchange():
            nonlocal app
            async with client_for(server, tmp_path) as client:
                down = await client.get("/echo")
                app = await asyncio.to_thread(Uvicorn, tmp_path / "late", "upstream_app:app", PEERS, port=port)
                up = await client.get("/echo")
                return down, up

        down, up = asyncio.run(exchange())
        assert down.status == 502
        assert down.body.startswith(b"Upstream unreachable: ")
        assert up.status == 200 and json.loads(up.body)["target"] == "/echo"
    finally:
        server.interrupt()
        if app:
            app.stop()


REFUSAL = b"uploads of this size are not taken here\n"


def answer_bytes(status: str, body: bytes, length: int | None = None) -> bytes:
    length = len(body) if length is None else length
    return f"HTTP/1.1 {status}\r\nContent-Length: {length}\r\nConnection: close\r\n\r\n".encode() + body


class PlainUpstream:
    """A plain-socket web server that reads each request's head, sends
    `answer(head)` and closes, any body unread (the kernel resets the
    connection then)."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    got = conn.recv(65536)
                    if not got:
                        break
                    data += got
                conn.sendall(self.answer(data))


def refusing(refusal: bytes = answer_bytes("413 Content Too Large", REFUSAL)) -> PlainUpstream:
    """An upstream that answers any POST with `refusal` as soon as its head
    is read, and any other request 200."""
    return PlainUpstream(lambda head: refusal if head.startswith(b"POST ") else answer_bytes("200 OK", b"ok"))


@pytest.fixture(scope="module")
def refusing_gateway(node, tmp_path_factory):
    upstream = refusing()
    server = gateway(node, tmp_path_factory.mktemp("refusing-gw"), upstream.url)
    yield server
    server.interrupt()
    upstream.listener.close()


# nginx takes at most 1 MiB by default; it answers a larger upload 413 at
# once and reads the rest a while before closing, the plain server closes
# straight away.
@pytest.mark.parametrize("upstream, refusal, after", [
    ("nginx", b"413 Request Entity Too Large", "/small.txt"),
    ("refusing", REFUSAL, "/"),
])
def test_upload_refused_early_gets_the_upstreams_answer_and_the_link_goes_on(nginx_gateway, refusing_gateway, files,
                                                                            tmp_path, upstream, refusal, after):
    async def exchange():
        async with client_for(nginx_gateway if upstream == "nginx" else refusing_gateway, tmp_path) as client:
            refused = await client.request("/upload", "POST", None, os.urandom(4 * MIB))
            next_one = await client.get(after)
            return refused, next_one

    refused, next_one = asyncio.run(exchange())
    assert refused.status == 413
    assert refusal in refused.body
    assert next_one.status == 200
    assert next_one.body == (files["small.txt"] if upstream == "nginx" else b"ok")


LOOSE_ANSWERS = {
    "/loose-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
    "/space-in-a-name": b"HTTP/1.1 200 OK\r\nContent Length: 2\r\nContent-Length: 2\r\n\r\nok",
    "/cr-without-lf": b"HTTP/1.1 200 OK\rXContent-Length: 2\r\n\r\nok",
    "/gzip-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
}


@pytest.fixture(scope="module")
def loose_gateway(node, tmp_path_factory):
    upstream = PlainUpstream(lambda head: LOOSE_ANSWERS[head.split(b" ")[1].decode()])
    server = gateway(node, tmp_path_factory.mktemp("loose-gw"), upstream.url)
    yield server
    server.interrupt()
    upstream.listener.close()


# What a loose reader would take from an upstream is a bad answer: 502; so
# is a body with a coding besides chunked, which the gateway's own framing
# would lose.
@pytest.mark.parametrize("path, reason", [
    ("/loose-chunk", b"Expected CRLF after chunk"),
    ("/space-in-a-name", b"Invalid header field char"),
    ("/cr-without-lf", b"Expected LF after CR"),
    ("/gzip-chunked", b"a transfer coding besides chunked"),
])
def test_a_loosely_framed_answer_is_a_bad_gateway(loose_gateway, tmp_path, path, reason):
    answer = asyncio.run(call(loose_gateway, tmp_path, "GET", path))
    assert (answer.status, answer.body) == (502, b"Upstream sent a bad answer: " + reason + b"\n")


@pytest.mark.parametrize("length", [1000, 200_000])
def test_early_answer_cut_short_is_not_taken_whole(length):
    # The refusal claims more body than it sends before the reset: a small
    # one (read whole before anything goes out) is a 502, a larger one's
    # body raises as it is sent on, which ends the link mid-answer.
    upstream = refusing(answer_bytes("413 Content Too Large", b"x" * 10, length))
    try:
        answer = Upstream(upstream.url, timeout=10)(HttpRequest("POST", "/", body=os.urandom(4 * MIB)))
        if length <= 64 * 1024:
            assert (answer.status, answer.body) == (502, b"Upstream unreachable: the upstream closed the connection\n")
        else:
            assert answer.status == 413
            with pytest.raises(RuntimeError, match="Upstream answer cut"):
                list(answer.body)
    finally:
        upstream.listener.close()


@pytest.mark.parametrize("keep_host", [False, True])
def test_host_field(upstream_app, keep_host):
    answer = Upstream(upstream_app.url, keep_host=keep_host)(HttpRequest("GET", "/", headers={"Host": "mesh.example"}))
    fields = dict(json.loads(answer.body)["headers"])
    assert fields["host"] == ("mesh.example" if keep_host else upstream_app.url.removeprefix("http://"))


def test_pooled_connection_closed_meanwhile_is_sent_again():
    # The upstream closes a kept-alive connection just as the next request
    # goes out on it (a race a real server shows only by chance): the
    # request goes again, once, on a fresh connection.
    listener = socket.create_server(("127.0.0.1", 0))
    requests = []

    def serve():
        for connection in range(2):
            conn, _ = listener.accept()
            with conn:
                for _ in range(2 - connection):
                    data = b""
                    while b"\r\n\r\n" not in data:
                        data += conn.recv(65536)
                    head, _, body = data.partition(b"\r\n\r\n")
                    fields = dict(line.lower().split(b": ", 1) for line in head.split(b"\r\n")[1:])
                    length = int(fields.get(b"content-length", 0))
                    while len(body) < length:
                        body += conn.recv(65536)
                    requests.append((connection, head.split(b"\r\n")[0], body))
                    if connection == 0 and len(requests) == 2:
                        break  # closed without an answer
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    upstream = Upstream(f"http://127.0.0.1:{listener.getsockname()[1]}", timeout=10)
    first = upstream(HttpRequest("GET", "/first"))
    assert first.body == b"ok"
    second = upstream(HttpRequest("PUT", "/second", body=b"payload"))
    assert (second.status, second.body) == (200, b"ok")
    thread.join(10)
    listener.close()
    assert requests == [(0, b"GET /first HTTP/1.1", b""), (0, b"PUT /second HTTP/1.1", b"payload"),
                        (1, b"PUT /second HTTP/1.1", b"payload")]


@pytest.mark.parametrize("url", ["https://127.0.0.1:8443", "127.0.0.1:8080", "http://127.0.0.1:8080/app"])
def test_command_line_takes_only_http_urls(url):
    result = subprocess.run([sys.executable, "-m", "tessera.server", "8080", "--upstream", url],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.startswith("Error: the upstream must be")
