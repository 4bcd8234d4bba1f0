"""tessera-server's --directory and --max-request-size, served in a process of
its own over real Reticulum on loopback and called with HttpClient; and the
one-line errors of tessera-server and tessera-proxy."""

import asyncio
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import APPS
from .test_client_cli import one_line, read_only
from loopback import write_config
from tessera.client import HttpClient

MIB = 1024 * 1024


@pytest.fixture(scope="module")
def site(tmp_path_factory, node):
    """A folder served with --directory, a secret beside it, and a server of its own."""
    from conftest import Server, free_port

    base = tmp_path_factory.mktemp("site")
    (base / "secret.txt").write_text("not for the mesh")
    root = base / "www"
    (root / "sub").mkdir(parents=True)
    (root / "bare").mkdir()
    (root / "a.txt").write_bytes(b"hello file")
    (root / "café.txt").write_bytes(b"accented")
    (root / "100%.txt").write_bytes(b"percent")
    (root / "sub" / "index.html").write_bytes(b"<p>index</p>")
    (root / "bare" / "x y&<z>.txt").write_bytes(b"odd name")
    (root / "bare" / "out").symlink_to(base / "secret.txt")
    (root / "bare" / "in").symlink_to(root / "a.txt")
    (root / "up").symlink_to(base)
    port = free_port() % 60000 + 1
    server = Server(node, base / "server", [sys.executable, "-m", "tessera.server", str(port), "--identity",
                                            str(base / "id"), "--directory", str(root)], port)
    yield server
    assert server.interrupt() == 0


def exchanges(server, tmp_path, requests):
    """The answers to (method, path, headers[, body]) requests, made one after another on one client."""
    async def run():
        async with HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id")) as client:
            return [await client.request(path, method, *rest) for method, path, *rest in requests]

    return asyncio.run(run())


def test_directory_serves_files_as_serve_file_does(site, tmp_path):
    plain, query, head, post = exchanges(site, tmp_path, [
        ("GET", "/a.txt", None), ("GET", "/a.txt?v=2&x=..%2F", None), ("HEAD", "/a.txt", None),
        ("POST", "/a.txt", None)])
    assert (plain.status, plain.body, plain.headers["content-type"]) == (200, b"hello file", "text/plain")
    assert (query.status, query.body) == (200, b"hello file")
    assert (head.status, head.body, head.headers["content-length"]) == (200, None, "10")
    assert (post.status, post.headers["allow"]) == (405, "GET, HEAD")
    etag = plain.headers["etag"]
    cached, part, accented, percent, via_link = exchanges(site, tmp_path, [
        ("GET", "/a.txt", {"If-None-Match": etag}), ("GET", "/a.txt", {"Range": "bytes=6-"}),
        ("GET", "/caf%C3%A9.txt", None), ("GET", "/100%25.txt", None), ("GET", "/bare/in", None)])
    assert (cached.status, cached.body) == (304, None)
    assert (part.status, part.body, part.headers["content-range"]) == (206, b"file", "bytes 6-9/10")
    assert (accented.status, accented.body) == (200, b"accented")
    assert (percent.status, percent.body) == (200, b"percent")  # decoded once, not twice
    assert (via_link.status, via_link.body) == (200, b"hello file")  # a symbolic link that stays inside


def test_directory_folders_answer_their_index_or_a_listing(site, tmp_path):
    bare, index, root, moved = exchanges(site, tmp_path, [
        ("GET", "/bare/", None), ("GET", "/sub/?q=1", None), ("GET", "/", None), ("GET", "/sub?q=1", None)])
    assert (index.status, index.body) == (200, b"<p>index</p>")
    assert (moved.status, moved.headers["location"]) == (301, "/sub/?q=1")
    assert bare.status == 200 and bare.headers["content-type"] == "text/html; charset=utf-8"
    page = bare.body.decode()
    assert '<a href="x%20y%26%3Cz%3E.txt">x y&amp;&lt;z&gt;.txt</a>' in page
    assert '<a href="in">in</a>' in page and "out" not in page  # what leads out of the folder is not listed
    assert "<title>Index of /bare/</title>" in page and '<a href="../">../</a>' in page
    listed = root.body.decode()
    assert all(f'href="{name}"' in listed for name in ("a.txt", "bare/", "caf%C3%A9.txt", "100%25.txt", "sub/"))
    assert "up" not in listed and "../" not in listed


@pytest.mark.parametrize("path", [
    "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/sub/..%2F..%2Fsecret.txt", "/bare/out",
    "/up/secret.txt", "/a.txt/", "/missing", "/a.txt%00.html", "/sub/../../secret.txt",
    "/%252e%252e/secret.txt", "/sub/%252e%252e/%252e%252e/secret.txt",  # decoded once only
])
def test_directory_never_answers_from_outside(site, tmp_path, path):
    [answer] = exchanges(site, tmp_path, [("GET", path, None)])
    assert (answer.status, answer.body) == (404, b"Not Found")


@pytest.mark.parametrize("upstream, small_status", [(False, 200), (True, 502)])  # 502: nothing listens there
def test_max_request_size_is_the_servers(start_server, tmp_path, upstream, small_status):
    from conftest import free_port

    extra = ["--upstream", f"http://127.0.0.1:{free_port()}"] if upstream else []
    server = start_server(extra=[*extra, "--max-request-size", "1K"])
    small, large = exchanges(server, tmp_path, [("POST", "/", None, b"x" * 900), ("POST", "/", None, b"x" * 1100)])
    assert (small.status, large.status) == (small_status, 413)


def test_max_request_size_raises_an_apps_limit(start_server, tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(APPS), os.environ.get("PYTHONPATH", "")]))
    server = start_server(extra=["--app", "fastapi_app:app", "--max-request-size", "32M"], name="fastapi")
    data = bytes(30 * MIB)  # over the default 16 MiB; zeros, so the link takes them fast

    async def upload():
        async with HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id")) as client:
            pieces = (data[at:at + MIB] for at in range(0, len(data), MIB))  # streamed to the app
            return await client.post("/count", pieces)

    answer = asyncio.run(upload())
    assert answer.status == 200, answer.body
    assert b'"size":%d' % len(data) in answer.body


def test_idle_timeout_closes_a_quiet_link(start_server, tmp_path):
    server = start_server(extra=["--idle-timeout", "1"])

    async def run():
        async with HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id")) as client:
            first = await client.get("/")
            await asyncio.to_thread(server.expect_stdout, lambda l: l.startswith("Idle, closed: "), 15,
                                    "the quiet link to close")
            return first, await client.get("/")  # on a new link

    first, again = asyncio.run(run())
    assert (first.status, again.status) == (200, 200)


@pytest.fixture
def places(tmp_path):
    """Names for the one-line error tables, and a home of their own."""
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "file").write_text("a file")
    (tmp_path / "broken.py").write_text("raise RuntimeError('boom')\n")
    (tmp_path / "unready.py").write_text(
        "async def app(scope, receive, send):\n"
        "    await receive()\n"
        "    await send({'type': 'lifespan.startup.failed', 'message': 'no database'})\n")
    names = {"tmp": str(tmp_path), "file": str(tmp_path / "file"), "home": str(home),
             "config": str(write_config(tmp_path / "alone", ""))}
    return names, {**os.environ, "HOME": str(home)}


def run_command(module, args, places, prefix=()):
    names, env = places
    return subprocess.run([*prefix, sys.executable, "-m", module, *(a.format(**names) for a in args)],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=60, env=env, cwd=names["tmp"])


@pytest.mark.parametrize("args, status, line", [
    (["8080", "--identity", "{file}/id"], 2,
     "Error: cannot use the identity file {file}/id: [Errno 20] Not a directory: '{file}'"),
    (["8080", "--identity", "{tmp}"], 2, "Error: cannot use the identity file {tmp}: [Errno 21] Is a directory"),
    (["9" * 20], 2, "Error: port must be between 0 and 65535, not " + "9" * 20),
    (["8080", "--app", "main"], 2, "Error: app must be given as module:attribute, not main"),
    (["8080", "--app", ":app"], 2, "Error: app must be given as module:attribute, not :app"),
    (["8080", "--app", "broken:app"], 1, "Error: cannot load the application broken:app: RuntimeError: boom"),
    (["8080", "--app", "unready:app"], 1, "Error: application startup failed: no database"),
    (["8080", "--directory", "{file}"], 2, "Error: --directory {file}: not a directory"),
    (["8080", "--config", "/dev/null"], 1, "Error: cannot start Reticulum: [Errno 20] Not a directory"),
], ids=["identity-under-file", "identity-dir", "port-20-digits", "app-no-attr", "app-no-module", "app-raises",
        "app-startup-fails", "directory-file", "config-not-a-folder"])
def test_server_errors_are_one_line(places, args, status, line):
    if "--config" not in args:
        args = [*args, "--config", "{config}"]
    result = run_command("tessera.server", args, places)
    assert (result.returncode, result.stdout) == (status, b""), result.stderr
    assert one_line(result).startswith(line.format(**places[0]))


@pytest.mark.parametrize("module, args", [
    ("tessera.server", ["8080"]),
    ("tessera.proxy", ["--identify", "--listen", "127.0.0.1:0"]),
])
def test_default_identity_under_a_read_only_home(places, module, args):
    result = run_command(module, [*args, "--config", "{config}"], places, prefix=read_only(Path(places[0]["home"])))
    assert result.returncode == 2, result.stderr
    assert one_line(result).startswith("Error: cannot use the identity file {home}/.tessera/identity: [Errno "
                                       .format(**places[0]))


@pytest.mark.parametrize("args, status, line", [
    (["--identify", "--identity", "{file}/id"], 2,
     "Error: cannot use the identity file {file}/id: [Errno 20] Not a directory: '{file}'"),
    (["--identify", "--identity", "{tmp}"], 2, "Error: cannot use the identity file {tmp}: [Errno 21] Is a directory"),
    (["--config", "/dev/null"], 1, "Error: cannot start Reticulum: [Errno 20] Not a directory"),
])
def test_proxy_errors_are_one_line(places, args, status, line):
    if "--config" not in args:
        args = [*args, "--config", "{config}"]
    result = run_command("tessera.proxy", ["--listen", "127.0.0.1:0", *args], places)
    assert (result.returncode, result.stdout) == (status, b""), result.stderr
    assert one_line(result).startswith(line.format(**places[0]))


@pytest.mark.parametrize("args, complaint", [
    (["8080", "--max-request-size", "0"], "argument --max-request-size: invalid size '0'"),
    (["8080", "--max-request-size", "12X"], "argument --max-request-size: invalid size '12X'"),
    (["8080", "--directory", "www", "--app", "a:b"], "--directory, --app and --upstream exclude each other"),
    (["8080", "--idle-timeout", "-1"], "argument --idle-timeout: invalid seconds '-1'"),
    (["8080", "--idle-timeout", "soon"], "argument --idle-timeout: invalid seconds 'soon'"),
    (["8080", "--name", "\udcff"], "argument --name: not UTF-8"),  # a byte 0xff given
])
def test_server_usage_errors(places, args, complaint):
    result = run_command("tessera.server", args, places)
    assert result.returncode == 2
    assert complaint in result.stderr.decode().splitlines()[-1]
