"""tessera-proxy end to end: curl (Debian) through the proxy's own process to
tessera server processes, over real Reticulum on loopback. The proxy's node
hosts the TCP interface the servers connect to, so every server is one hop
from it and the proxy finds it by a path request."""

from __future__ import annotations

import hashlib
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import RNS

from conftest import PEERS
from loopback import Proxy, Server, free_port, wait_for
from webservers import CURL_ENV, curl

sys.path.insert(0, str(PEERS))
from bodies import generated, sha256_file  # noqa: E402

MIB = 1024 * 1024
TIMEOUT = 5  # the proxy's --timeout: path, link set-up, silence of an answer


class Mesh:
    """One proxy (identifying itself, forwarding a local port to the peer
    server) and two servers behind it: peer_server.py, large_server.py."""

    def __init__(self, root: Path):
        self.root = root
        # The peer server's identity is made here, so its hash is known
        # before the proxy starts with --forward to it.
        identity = RNS.Identity()
        identity.to_file(str(root / "peer-id"))
        self.peer_port = free_port() % 60000 + 1
        self.peer_hash = RNS.Destination.hash(identity, "HTTP", str(self.peer_port)).hex()
        self.forward_port = free_port()
        self.proxy = Proxy(root, "--identify", "--forward",
                           f"127.0.0.1:{self.forward_port}={self.peer_hash}:{self.peer_port}", timeout=TIMEOUT)
        self.proxy.expect_stderr(lambda l: l.startswith("tessera-proxy forwarding "), what="the forward line")
        self.peer = Server(self.proxy, root / "peer", [sys.executable, str(PEERS / "peer_server.py"),
                                                       str(self.peer_port), "--identity", str(root / "peer-id")],
                           self.peer_port)
        self.www = root / "www"
        self.www.mkdir()
        self.large = self.large_server("large")
        port = free_port() % 60000 + 1
        self.hostile = Server(self.proxy, root / "hostile", [sys.executable, str(PEERS / "hostile_server.py"),
                                                             str(port), "--identity", str(root / "hostile-id")], port)

    def large_server(self, name: str, *extra: str) -> Server:
        port = free_port() % 60000 + 1
        return Server(self.proxy, self.root / name, [sys.executable, str(PEERS / "large_server.py"), str(port),
                                                     "--identity", str(self.root / f"{name}-id"), "--root",
                                                     str(self.www), *extra], port)

    def url(self, server: Server, path: str) -> str:
        return f"http://{server.hexhash}.rns:{server.port}{path}"

    @property
    def address(self) -> tuple[str, int]:
        return "127.0.0.1", int(self.proxy.url.rsplit(":", 1)[1])

    def close(self):
        for server in (self.large, self.peer, self.hostile):
            server.kill()
        assert self.proxy.interrupt() == 0, self.proxy.stderr_lines


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    m = Mesh(tmp_path_factory.mktemp("proxy"))
    yield m
    m.close()


def test_get_is_passed_on_over_an_identified_link(mesh):
    # Mesh names are read whatever their case.
    got = curl("-x", mesh.proxy.url, "-D", "-", f"http://{mesh.peer.hexhash.upper()}.RNS:{mesh.peer.port}/whoami")
    assert got.returncode == 0, got.stderr
    head, _, body = got.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert b"content-type: application/json" in head.lower()
    proxy_identity = RNS.Identity.from_file(str(mesh.proxy.identity))
    assert json.loads(body)["identity"] == proxy_identity.hash.hex()


def test_post_of_one_mebibyte_is_echoed(mesh, tmp_path):
    body = os.urandom(MIB)
    (tmp_path / "body").write_bytes(body)
    got = curl("-x", mesh.proxy.url, "-D", str(tmp_path / "head"), "--data-binary", f"@{tmp_path / 'body'}",
               mesh.url(mesh.peer, "/echo"))
    assert got.returncode == 0, got.stderr
    assert f"x-sha256: {hashlib.sha256(body).hexdigest()}" in (tmp_path / "head").read_text().lower()
    assert got.stdout == body


def test_two_requests_on_one_connection_share_one_link(mesh):
    got = curl("-x", mesh.proxy.url, mesh.url(mesh.peer, "/whoami"), mesh.url(mesh.peer, "/whoami-async"))
    assert got.returncode == 0, got.stderr
    text = got.stdout.decode()
    first, end = json.JSONDecoder().raw_decode(text)
    second, _ = json.JSONDecoder().raw_decode(text, end)
    assert first["link_id"] is not None
    assert first["link_id"] == second["link_id"]


@pytest.mark.parametrize("args, url, shown, expected", [
    ([], "http://example.com/", "%{http_code}", "403"),
    ([], "http://127.0.0.2:8080/", "%{http_code}", "403"),
    ([], "http://abc.rns/", "%{http_code}", "400"),
    ([], "http://" + "g" * 32 + ".rns/", "%{http_code}", "400"),
    (["--proxytunnel"], "http://example.com/", "%{http_connect}", "405"),
])
def test_what_is_no_mesh_host_is_refused(mesh, args, url, shown, expected):
    got = curl("-x", mesh.proxy.url, *args, "-o", os.devnull, "-w", shown, url)
    assert got.stdout.decode() == expected, got.stderr


def test_an_unknown_hash_is_answered_504_within_the_time_out(mesh):
    got = curl("-x", mesh.proxy.url, "--max-time", str(10 * TIMEOUT), f"http://{os.urandom(16).hex()}.rns/",
               "-w", "\n%{http_code}")
    assert got.returncode == 0, got.stderr
    page, _, status = got.stdout.decode().rpartition("\n")
    assert status == "504"
    assert "No path to" in page


# Cut short, an answer delimited by the connection's end (a streamed one to
# an HTTP/1.0 client) would look whole: the proxy resets the connection.
@pytest.mark.parametrize("version, code", [([], 18), (["--http1.0"], 56)],  # CURLE_PARTIAL_FILE, CURLE_RECV_ERROR
                         ids=["HTTP/1.1", "HTTP/1.0"])
def test_a_server_killed_mid_answer_cuts_the_transfer(mesh, tmp_path, version, code):
    server = mesh.large_server("doomed")
    out = tmp_path / "endless"
    download = subprocess.Popen(["curl", "-sS", *version, "-x", mesh.proxy.url, "-o", str(out),
                                 mesh.url(server, "/endless")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=CURL_ENV)
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 0, 60, "the first bytes")
        server.kill()
        assert download.wait(60) == code, download.stderr.read()
    finally:
        download.kill()
        download.wait()


def test_a_streamed_answer_reaches_an_http10_client_without_chunks(mesh, tmp_path):
    size = 300_000
    got = curl("--http1.0", "-x", mesh.proxy.url, "-D", str(tmp_path / "head"), mesh.url(mesh.large, f"/gen/{size}"))
    assert got.returncode == 0, got.stderr
    head = (tmp_path / "head").read_text().lower()
    assert "transfer-encoding" not in head and "content-length" not in head
    assert "connection: close" in head
    assert got.stdout == generated(size)


def read_answer(conn: socket.socket, buffered: bytes, status: int = 200) -> tuple[dict[str, str], bytes, bytes]:
    """One answer from `conn`, of the given status: its fields, its body (by
    its Content-Length, else to the connection's end; none for a 304) and
    the bytes read past it."""
    while b"\r\n\r\n" not in buffered:
        piece = conn.recv(65536)
        assert piece, f"the connection ended inside a head: {buffered!r}"
        buffered += piece
    head, _, buffered = buffered.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].startswith(f"HTTP/1.1 {status} "), lines[0]
    fields = {name.lower(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
    if status == 304:
        return fields, b"", buffered
    length = int(fields["content-length"]) if "content-length" in fields else None
    while length is None or len(buffered) < length:
        piece = conn.recv(65536)
        if not piece and length is None:
            break
        assert piece, "the connection ended inside a body"
        buffered += piece
    if length is None:
        return fields, buffered, b""
    return fields, buffered[:length], buffered[length:]


# An HTTP/1.0 client keeps its connection only when it asked to and the
# answer has a length; a streamed answer is delimited by the close.
@pytest.mark.parametrize("path, keep_alive, kept", [
    ("/sized/200000", True, True),
    ("/sized/200000", False, False),
    ("/gen/200000", True, False),
])
def test_an_http10_client_keeps_its_connection_only_when_it_can(mesh, path, keep_alive, kept):
    url = mesh.url(mesh.large, path)
    request = (f"GET {url} HTTP/1.0\r\n" + ("Connection: keep-alive\r\n" if keep_alive else "") + "\r\n").encode()
    expected = generated(200_000)
    with socket.create_connection(mesh.address, timeout=60) as conn:
        conn.sendall(request)
        fields, body, rest = read_answer(conn, b"")
        assert body == expected
        assert "transfer-encoding" not in fields
        assert fields["connection"] == ("keep-alive" if kept else "close")
        if kept:
            conn.sendall(request)
            fields, body, rest = read_answer(conn, rest)
            assert body == expected and fields["connection"] == "keep-alive"
        else:
            assert rest == b"" and conn.recv(1) == b""


# A mesh answer followed, in the same read, by bytes nobody asked for: the
# answer reaches the client whole, and the connection goes on with the next
# request (on a new link: that one is not trusted any more).
@pytest.mark.parametrize("path, status, body", [
    ("/extra", 200, b"ok"),
    ("/not-modified-body", 304, b""),
    ("/connection-length", 200, b"ok"),
])
def test_bytes_after_an_answer_leave_the_connection_serving(mesh, path, status, body):
    with socket.create_connection(mesh.address, timeout=6 * TIMEOUT) as conn:
        conn.sendall(f"GET {mesh.url(mesh.hostile, path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        fields, got, rest = read_answer(conn, b"", status)
        assert got == body
        conn.sendall(f"GET {mesh.url(mesh.hostile, '/ok')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        fields, got, rest = read_answer(conn, rest)
        assert (got, rest) == (b"ok", b"")


def test_an_answer_with_a_loose_chunk_end_is_cut(mesh):
    got = curl("-x", mesh.proxy.url, mesh.url(mesh.hostile, "/loose-chunk"))
    assert got.returncode == 18, (got.returncode, got.stdout)  # CURLE_PARTIAL_FILE: never "hello" as a whole body


# Loosely framed requests: refused with 400 when the head shows it; one
# whose chunked body shows it once it is on its way closes the connection
# unanswered, its link torn down.
@pytest.mark.parametrize("head, reason", [
    ("GET {url}/whoami HTTP/1.1\r\nX N: 1\r\n\r\n", "Invalid header field char"),
    ("GET {url}/who\tami HTTP/1.1\r\n\r\n", "Invalid characters in url"),
    ("GET {url}/whoami\r\n\r\n", "Missing HTTP version"),
    ("POST {url}/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", None),
], ids=["space in a field name", "tab in the target", "no version", "loose chunk end"])
def test_a_loosely_framed_request_is_refused(mesh, head, reason):
    with socket.create_connection(mesh.address, timeout=6 * TIMEOUT) as conn:
        conn.sendall(head.format(url=mesh.url(mesh.peer, "")).encode())
        answer = b""
        while piece := conn.recv(65536):
            answer += piece
    if reason is None:
        assert answer == b""
    else:
        assert answer.startswith(b"HTTP/1.1 400 ") and reason.encode() in answer, answer


# The proxy frames every body it passes on itself: a chunked upload goes on
# in its own chunks; a body with a coding besides chunked, which that
# framing would lose, is refused either way.
@pytest.mark.parametrize("coding, status", [("chunked", 200), ("Chunked", 200), ("gzip, chunked", 501)])
def test_a_request_body_goes_on_in_the_proxys_framing(mesh, coding, status):
    with socket.create_connection(mesh.address, timeout=6 * TIMEOUT) as conn:
        conn.sendall(f"POST {mesh.url(mesh.peer, '/echo')} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {coding}\r\n\r\n"
                     "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n".encode())
        fields, body, _ = read_answer(conn, b"", status)
    if status == 200:
        assert (body, fields["x-sha256"]) == (b"hello", hashlib.sha256(b"hello").hexdigest())
    else:
        assert b"transfer coding besides chunked" in body


def test_an_answer_with_a_coding_besides_chunked_is_a_bad_gateway(mesh):
    with socket.create_connection(mesh.address, timeout=6 * TIMEOUT) as conn:
        conn.sendall(f"GET {mesh.url(mesh.hostile, '/gzip-chunked')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        fields, body, _ = read_answer(conn, b"", 502)
    assert b"transfer coding besides chunked" in body and "transfer-encoding" not in fields


def test_forward_takes_plain_requests_to_its_destination(mesh):
    got = curl(f"http://127.0.0.1:{mesh.forward_port}/whoami")
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout)["link_id"] is not None


@pytest.mark.parametrize("via_proxy", [True, False])
@pytest.mark.parametrize("path, kind", [("/", b"text/html"), ("/sites.json", b"application/json")])
def test_the_proxy_serves_its_directory(mesh, via_proxy, path, kind):
    args = ["-x", mesh.proxy.url] if via_proxy else []
    got = curl(*args, "-D", "-", mesh.proxy.url + path)
    assert got.returncode == 0, got.stderr
    head = got.stdout.split(b"\r\n\r\n", 1)[0].lower()
    assert head.startswith(b"http/1.1 200 ok")
    assert b"content-type: " + kind in head


def test_the_directory_lists_a_named_server(mesh, tmp_path):
    port = free_port() % 60000 + 1
    named = Server(mesh.proxy, tmp_path / "named", [sys.executable, "-m", "tessera.server", str(port), "--identity",
                                                     str(tmp_path / "named-id"), "--name", "Mesh <b>news</b>"], port)
    try:
        def listed():
            sites = json.loads(curl(mesh.proxy.url + "/sites.json").stdout)["sites"]
            return [site for site in sites if site["hash"] == named.hexhash]

        (site,) = wait_for(listed, 30, "the named server in the directory")
        assert (site["name"], site["port"], site["hops"]) == ("Mesh <b>news</b>", port, 1)
        page = curl(mesh.proxy.url + "/").stdout.decode()
        assert f'href="http://{named.hexhash}.rns:{port}/"' in page
        assert "Mesh &lt;b&gt;news&lt;/b&gt;" in page
    finally:
        named.kill()


# A client slower than the link makes the proxy stop reading the link while
# its socket is behind, and read what waited once it caught up.
@pytest.mark.parametrize("mib, rate", [(16, []), (3, ["--limit-rate", "1500K"])], ids=["fast client", "slow client"])
def test_a_large_download_arrives_whole(mesh, tmp_path, mib, rate):
    source = mesh.www / f"big-{mib}.bin"
    with open(source, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(MIB))
    out = tmp_path / "big.bin"
    got = curl("-x", mesh.proxy.url, *rate, "-o", str(out), mesh.url(mesh.large, f"/files/{source.name}"))
    assert got.returncode == 0, got.stderr
    assert sha256_file(out) == sha256_file(source)


def address_of(proxy: Proxy) -> tuple[str, int]:
    return "127.0.0.1", int(proxy.url.rsplit(":", 1)[1])


# An idle connection is closed after the time-out, a request head still
# incomplete then is answered 408, and a connection past --max-connections
# waits to be accepted until they have ended.
def test_idle_and_incomplete_heads_are_let_go_and_make_room(tmp_path):
    proxy = Proxy(tmp_path, "--max-connections", "2", timeout=1)
    try:
        conns = {name: socket.create_connection(address_of(proxy), timeout=30) for name in ("idle", "half", "third")}
        conns["half"].sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        conns["third"].sendall(b"GET /sites.json HTTP/1.1\r\nConnection: close\r\n\r\n")
        got = {name: b"" for name in conns}
        ended = []
        with selectors.DefaultSelector() as selector:
            for name, conn in conns.items():
                selector.register(conn, selectors.EVENT_READ, name)
            deadline = time.monotonic() + 30
            while selector.get_map() and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=1):
                    if piece := key.fileobj.recv(65536):
                        got[key.data] += piece
                    else:
                        selector.unregister(key.fileobj)
                        ended.append(key.data)
        assert sorted(ended[:2]) == ["half", "idle"] and ended[2:] == ["third"], ended
        assert got["idle"] == b""
        assert got["half"].startswith(b"HTTP/1.1 408 ") and b"Connection: close" in got["half"]
        assert got["third"].startswith(b"HTTP/1.1 200 ")
    finally:
        for conn in conns.values():
            conn.close()
        assert proxy.interrupt() == 0


# Out of file descriptors, the proxy says so once and tries again later
# (instead of at once, for ever, at full CPU); once connections end it
# serves again. Not under the sanitizers: UBSan's vptr check opens a pipe to
# probe memory, which fails there too, and it reports the object as bad.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs file descriptors of its own")
def test_out_of_file_descriptors_the_proxy_pauses_and_recovers(tmp_path):
    proxy = Proxy(tmp_path, timeout=30)
    try:
        pid = proxy.proc.pid
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")) + 4, hard))
        held = [socket.create_connection(address_of(proxy), timeout=30) for _ in range(12)]
        proxy.expect_stdout(lambda l: "cannot accept connections (Too many open files)" in l, what="the log line")
        for conn in held:
            conn.close()
        got = curl(proxy.url + "/sites.json", "-w", "\n%{http_code}")
        assert got.stdout.endswith(b"\n200"), got
    finally:
        assert proxy.interrupt() == 0


# A client that does not read makes the link's answer pile up in the proxy;
# the mesh cannot be paused, so past its bound the proxy ends that
# connection (reset: the answer shows cut) and says so, and serves on.
def test_a_client_that_does_not_read_is_cut_off_at_the_bound(mesh):
    """From a server that cannot be paused (no credit), the proxy holds up to
    its bound for a client that does not read, then ends that connection."""
    plain = mesh.large_server("plain", "--no-exchange")
    try:
        with socket.create_connection(mesh.address, timeout=60) as conn:
            conn.sendall(f"GET {mesh.url(plain, f'/gen/{256 * MIB}')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            line = mesh.proxy.expect_stdout(lambda l: "reads slower than" in l, 120, "the proxy's log line")
            assert f"{plain.hexhash}.rns:{plain.port} sends; " in line and " MiB held for it" in line
            with pytest.raises(ConnectionResetError):
                while conn.recv(1 << 20):
                    pass
    finally:
        plain.kill()
    got = curl("-x", mesh.proxy.url, mesh.url(mesh.peer, "/whoami"))
    assert got.returncode == 0 and json.loads(got.stdout)["link_id"], got.stderr


@pytest.mark.parametrize("args, complaint", [
    (["--listen", "0.0.0.0:8118"], "0.0.0.0:8118 is reachable from other hosts; --allow-remote"),
    (["--listen", "example.com:80"], "expected HOST:PORT with an IP address"),
    (["--forward", "127.0.0.1:9000=nothex:80"], "expected HOST:PORT=HASH:PORT"),
])
def test_usage_errors_exit_2(args, complaint):
    run = subprocess.run([sys.executable, "-m", "tessera.proxy", *args], capture_output=True, timeout=60)
    assert run.returncode == 2
    assert complaint in run.stderr.decode()


def test_a_remote_address_is_taken_with_a_warning(tmp_path):
    proxy = Proxy(tmp_path, "--allow-remote", "--listen", "0.0.0.0:0", timeout=TIMEOUT)
    assert any(l.startswith("Warning: tessera-proxy listens on 0.0.0.0:") for l in proxy.stderr_lines)
    assert proxy.url.startswith("http://0.0.0.0:")
    assert proxy.interrupt() == 0
