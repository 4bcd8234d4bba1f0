"""The client command line against a scripted server (tests/peers/
scripted_server.py), over real Reticulum on loopback: answers a real server
gives only by mistake or on purpose (redirects of every kind, a 206 nobody
asked for, a bodiless 2xx to a resumed download)."""

import subprocess
import urllib.parse

import pytest

from .test_client_cli import client, start_network


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    server, network = start_network(tmp_path_factory.mktemp("scripted"), "scripted_server.py")
    yield network
    server.kill()


def echoed(result: subprocess.CompletedProcess) -> tuple[str, list[str], bytes]:
    """The request line, header lines and body that /echo-all sent back."""
    head, _, body = result.stdout.partition(b"\n\n")[2].partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], lines[1:], body


def test_json_sets_the_body_and_both_fields_unless_given(scripted):
    request, fields, body = echoed(client("POST", "/echo-all", "--json", '{"a": 1}', network=scripted))
    assert (request, body) == ("POST /echo-all HTTP/1.1", b'{"a": 1}')
    assert {"Content-Type: application/json", "Accept: application/json", "Content-Length: 8"} <= set(fields)
    _, fields, _ = echoed(client("POST", "/echo-all", "--json", "[]", "-H", "accept: text/plain",
                                 network=scripted))
    assert "accept: text/plain" in fields and not any(f.startswith("Accept:") for f in fields)


@pytest.mark.parametrize("method, path, request_line, body", [
    ("GET", "/to/301/%2Fecho-all%3Fx%3D1", "GET /echo-all?x=1 HTTP/1.1", b""),
    ("GET", "/to/302/..%2F..%2Fecho-all", "GET /echo-all HTTP/1.1", b""),  # relative to /to/302/
    ("GET", "/self/307/echo-all", "GET /echo-all HTTP/1.1", b""),  # http://<this hash>.rns:PORT/
    ("POST", "/to/301/%2Fecho-all", "GET /echo-all HTTP/1.1", b""),
    ("POST", "/to/302/%2Fecho-all", "GET /echo-all HTTP/1.1", b""),
    ("PUT", "/to/303/%2Fecho-all", "GET /echo-all HTTP/1.1", b""),
    ("POST", "/to/307/%2Fecho-all", "POST /echo-all HTTP/1.1", b"data"),
    ("PUT", "/self/308/echo-all", "PUT /echo-all HTTP/1.1", b"data"),
    ("PUT", "/to/302/%2Fto%2F308%2F%252Fecho-all", "PUT /echo-all HTTP/1.1", b"data"),  # two hops
])
def test_location_follows_redirects_on_the_same_site(scripted, method, path, request_line, body):
    result = client(method, path, "-L", *(["--data", "data"] if method != "GET" else []), network=scripted)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(b"HTTP/1.1 200 OK\n")  # only the last answer is written
    got_line, fields, got_body = echoed(result)
    assert (got_line, got_body) == (request_line, body)
    assert any(f.startswith("Content-Length:") for f in fields) == bool(body)


def test_a_file_body_is_sent_again_after_307(scripted, tmp_path):
    data = tmp_path / "body.bin"
    data.write_bytes(b"from a file")
    result = client("POST", "/to/307/%2Fecho-all", "-L", "--data", f"@{data}", network=scripted)
    assert result.returncode == 0, result.stderr
    assert echoed(result)[2] == b"from a file"


@pytest.mark.parametrize("path, flags, status, stdout_start, line", [
    ("/to/302/%2Fecho-all", [], 0, b"HTTP/1.1 302 Moved\nlocation: /echo-all\n", None),  # not followed without -L
    ("/away", ["-L"], 1, b"HTTP/1.1 302 Moved\n",
     "Error: not following the redirect to another site: http://" + "ab" * 16 + ".rns/"),
    ("/loop", ["-L"], 1, b"", "Error: more than 10 redirects"),
    ("/loop", ["-L", "--max-redirs", "2"], 1, b"", "Error: more than 2 redirects"),
    ("/loop", ["-L", "-s"], 1, b"", None),
    ("/to/307/%2Fecho-all", ["-L", "--data", "@-"], 1, b"",
     "Error: a 307 redirect needs the body again, and standard input cannot give it twice"),
])
def test_redirects_not_followed(scripted, path, flags, status, stdout_start, line):
    result = client("GET", path, *flags, network=scripted)
    assert result.returncode == status
    assert result.stdout.startswith(stdout_start)
    assert result.stderr.decode().splitlines() == ([line] if line else [])


@pytest.mark.parametrize("path, line", [
    ("/no-content", "Error: 204 No Content neither resumes nor replaces {out}; it is kept as it was"),
    ("/accepted", "Error: 202 Accepted neither resumes nor replaces {out}; it is kept as it was"),
    ("/empty", "Error: the 200 answer brought no body; {out} is kept as it was"),
    ("/partial", "Error: the answer resumes elsewhere (bytes 0-4/10); {out} is kept as it was"),
    ("/to/302/%2Fecho-all", "Error: 302 Moved neither resumes nor replaces {out}; it is kept as it was"),
    ("/missing", "Error: 404 Not Found neither resumes nor replaces {out}; it is kept as it was"),
])
def test_a_partial_file_is_kept_unless_the_answer_resumes_or_replaces_it(scripted, tmp_path, path, line):
    out = tmp_path / "down.bin"
    note = tmp_path / "down.bin.tessera-resume"
    out.write_bytes(b"first part")
    note.write_text('"v1"')
    result = client("GET", path, "-o", str(out), "-C", "-", network=scripted)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [line.format(out=out)]
    assert (out.read_bytes(), note.read_text()) == (b"first part", '"v1"')
    if path.startswith("/to/"):
        return
    # The same answer after a redirect followed: the rule holds for the answer that comes last.
    followed = client("GET", "/to/307/" + urllib.parse.quote(path, safe=""), "-L", "-o", str(out), "-C", "-",
                      network=scripted)
    assert followed.stderr.decode().splitlines() == [line.format(out=out)]
    assert (out.read_bytes(), note.read_text()) == (b"first part", '"v1"')


@pytest.mark.parametrize("flags", [[], ["-C", "-"]])
def test_206_to_a_request_without_range_is_not_written(scripted, tmp_path, flags):
    out = tmp_path / "down.bin"
    result = client("GET", "/partial", "-o", str(out), *flags, network=scripted)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        f"Error: 206 Partial Content to a request without Range; {out} is not written"]
    assert not out.exists()
    asked = client("GET", "/partial", "-o", str(out), "-H", "Range: bytes=0-4", network=scripted)
    assert asked.returncode == 0, asked.stderr
    assert out.read_bytes() == b"hello"


def test_response_code_only_writes_no_file(scripted, tmp_path):
    out = tmp_path / "down.bin"
    out.write_bytes(b"first part")
    result = client("GET", "/echo-all", "-r", "-o", str(out), "-C", "-", network=scripted)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"200\n", b"")
    assert out.read_bytes() == b"first part"
