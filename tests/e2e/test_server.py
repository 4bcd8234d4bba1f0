"""The server end to end over real Reticulum on loopback, answering a plain
RNS peer (the probe)."""

import hashlib
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from probe import Probe


@pytest.fixture
def hello(start_server):
    return start_server()


@pytest.fixture
def app(start_server):
    return start_server(app="app_server.py", name="app")


def probe_for(node, server):
    return Probe(node, server.hash, server.port)


@pytest.mark.parametrize("method", ["GET", "DELETE", "POST"])
def test_command_line_server_says_hello(node, hello, method):
    probe = probe_for(node, hello)
    body = b"ignored" if method == "POST" else b""
    request = f"{method} /any/path HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    status, headers, answer = probe.exchange(request)
    assert (status, headers["content-length"], answer) == (200, "12", b"Hello world!")
    hello.expect_stdout(lambda l: f" {method} /any/path 200 12 " in l, what="the request's access line")
    assert any(l.startswith("Connected: ") for l in hello.stdout_lines)
    probe.close()


def test_server_process_lines_and_clean_interrupt(hello):
    assert hello.stderr_lines[0] == f"Server listening on HTTP.{hello.port}"
    assert hello.interrupt() == 0
    assert not any("Traceback" in l for l in hello.stderr_lines)


def test_large_upload_arrives_intact(node, app):
    probe = probe_for(node, app)
    body = os.urandom(256 * 1024)
    request = f"POST /echo HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    status, headers, answer = probe.exchange(request, timeout=120)
    assert status == 200
    assert headers["x-sha256"] == hashlib.sha256(body).hexdigest()
    assert answer == body


def test_many_requests_and_pipelining_on_one_link(node, app):
    probe = probe_for(node, app)
    for n in range(50):
        status, _, body = probe.exchange(f"GET /count HTTP/1.1\r\nX-N: {n}\r\n\r\n".encode())
        assert (status, body) == (200, str(n).encode())
    probe.send(b"".join(f"GET /count HTTP/1.1\r\nX-N: p{n}\r\n\r\n".encode() for n in range(5)))
    assert [body for _, _, body in probe.responses(5)] == [f"p{n}".encode() for n in range(5)]


def test_handler_kinds(node, app):
    probe = probe_for(node, app)
    assert probe.exchange(b"GET /async HTTP/1.1\r\n\r\n")[::2] == (201, b"awaited")
    assert probe.exchange(b"GET /fail HTTP/1.1\r\n\r\n")[::2] == (500, b"handler exploded")
    assert probe.exchange(b"GET /async-fail HTTP/1.1\r\n\r\n")[::2] == (500, b"awaited handler exploded")
    status, _, body = probe.exchange(b"GET /not-a-response HTTP/1.1\r\n\r\n")
    assert (status, body) == (500, b"handler returned str, not HttpResponse")
    app.expect_stdout(lambda l: "Error: ValueError: awaited handler exploded" in l, what="the error log line")
    assert probe.exchange(b"GET /blob/10 HTTP/1.1\r\n\r\n")[::2] == (200, bytes(range(10)))
    status, headers, body = probe.exchange(b"GET /blob/5000 HTTP/1.1\r\nX-Chunked: 1\r\n\r\n")
    assert headers["transfer-encoding"] == "chunked"
    assert hashlib.sha256(body).hexdigest() == headers["x-sha256"]


@pytest.mark.parametrize("first, bodiless", [
    (b"HEAD /blob/10 HTTP/1.1\r\n\r\n", True),
    (b"GET /status/204 HTTP/1.1\r\n\r\n", False),
    (b"GET /status/304 HTTP/1.1\r\n\r\n", False),
], ids=["HEAD", "204", "304"])
def test_answers_without_a_body_keep_the_link_in_step(node, app, first, bodiless):
    probe = probe_for(node, app)
    assert probe.exchange(first, bodiless=bodiless)[0] in (200, 204, 304)
    assert probe.exchange(b"GET /count HTTP/1.1\r\nX-N: next\r\n\r\n")[::2] == (200, b"next")
    with probe.cond:
        assert probe.data == b""


def test_identity_is_kept_across_restarts(start_server, tmp_path):
    identity = tmp_path / "keep" / "identity"
    first = start_server(identity=identity, name="first")
    assert first.interrupt() == 0
    second = start_server(port=first.port, identity=identity, name="second")
    assert second.hexhash == first.hexhash
    assert stat.S_IMODE(os.stat(identity.parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(identity).st_mode) == 0o600


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "HTTP/1.1 server over Reticulum"),
    (["not-a-number"], 2, "invalid int value"),
    ([], 2, "the following arguments are required: port"),
    (["65536"], 2, "Error: port must be between 0 and 65535, not 65536"),
])
def test_command_line_usage(args, status, text):
    script = Path(sys.executable).parent / "tessera-server"
    result = subprocess.run([str(script), *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == status
    assert text in result.stdout + result.stderr
