"""The client command line, run as its own process against a server process
on a private loopback network (the server listens on TCP 127.0.0.1, each
client run connects to it)."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PEERS
from loopback import Process, client_interface, free_port, server_interface, write_config


def start_network(root, script):
    """A server process listening on TCP 127.0.0.1, and a client configuration that reaches it."""
    tcp_port = free_port()
    server_config = write_config(root / "server", server_interface(tcp_port))
    server = Process([sys.executable, str(PEERS / script), "8080", "--config", str(server_config),
                      "--identity", str(root / "server-id")])
    line = server.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
    client_config = write_config(root / "client", client_interface(tcp_port))
    return server, (line.split(": ", 1)[1].strip(), client_config, root / "client-id")


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    server, network = start_network(tmp_path_factory.mktemp("cli"), "app_server.py")
    yield network
    server.kill()


def client(*args: str, network=None, prefix=(), env=None) -> subprocess.CompletedProcess:
    if network is not None:
        destination, config, identity = network
        args = (destination, "8080", *args, "--config", str(config), "--identity", str(identity))
    return subprocess.run([*prefix, sys.executable, "-m", "tessera.client", *args], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120, env=env)


def read_only(directory: Path) -> list[str]:
    """Makes `directory` read-only for the command that follows the returned
    prefix: by its mode, or (for root, whom modes do not stop) by a read-only
    bind mount in a mount namespace of the command's own."""
    if os.geteuid() != 0:
        directory.chmod(0o555)
        return []
    if shutil.which("unshare") is None:
        pytest.skip("root needs unshare(1) for a read-only folder")
    return ["unshare", "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(directory)]


def one_line(result: subprocess.CompletedProcess) -> str:
    """The one line a failing command line printed on standard error."""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, result.stderr.decode()
    return lines[0]


def split(stdout: bytes) -> tuple[list[str], bytes]:
    head, sep, body = stdout.partition(b"\n\n")
    assert sep, stdout
    return head.decode().split("\n"), body


@pytest.mark.parametrize("args, complaint", [
    ([], "the following arguments are required: destination, port"),
    (["00ff", "eighty"], "invalid int value: 'eighty'"),
    (["00ff", "80", "GET", "/", "extra"], "unrecognized arguments: extra"),
    (["00ff", "80", "-H", "NoSeparator"], "'NoSeparator'"),
    (["00ff", "80", "-H", ": empty name"], "': empty name'"),
    (["00zz" * 8, "80"], "Error: destination hash is not hexadecimal: '" + "00zz" * 8 + "'\n"),
    (["00ff", "80"], "Error: destination hash must be 16 bytes (32 hexadecimal digits), not 2\n"),
    (["<" + "00" * 17 + ">", "80"], "not 17\n"),
    (["00" * 16, "65536"], "Error: port must be between 0 and 65535, not 65536\n"),
    (["00" * 16, "-1"], "Error: port must be between 0 and 65535, not -1\n"),
    (["00" * 16, "9" * 20], "Error: port must be between 0 and 65535, not " + "9" * 20 + "\n"),
    (["00" * 16, "80", "/items/4", "GET"], "invalid method '/items/4': not an HTTP token"),
    (["00" * 16, "80", "GET", "items"], "invalid path 'items': expected /PATH"),
    (["00" * 16, "80", "-o", "-", "-C", "-"], "-C - needs -o FILE"),
    (["00" * 16, "80", "-o", "x", "-C", "-", "-H", "range: bytes=0-"], "-C - and a Range header exclude each other"),
    (["00" * 16, "80", "-o", "-", "-r"], "-r and --body-only (or -o -) exclude each other"),
    (["00" * 16, "80", "--json", "{}", "--data", "x"], "give the body with one of --data, --json and --body"),
    (["00" * 16, "80", "-H", "X: \udcff"], "argument --header: not UTF-8: 'X: \\udcff'"),  # a byte 0xff given
])
def test_usage_errors_exit_2(args, complaint):
    result = client(*args)
    assert result.returncode == 2
    assert complaint in result.stderr.decode()
    assert result.stdout == b""


def test_get_prints_status_headers_then_body_after_the_empty_line(network):
    result = client("GET", "/blob/300", network=network)
    assert result.returncode == 0, result.stderr
    lines, body = split(result.stdout)
    assert lines[0] == "HTTP/1.1 200 OK"
    assert "content-length: 300" in lines[1:]
    assert body == bytes(i % 251 for i in range(300))


@pytest.mark.parametrize("header, value", [
    ("X-N: seven", b"seven"),
    ("X-N:seven", b"seven"),
    ("X-N=seven", b"seven"),
    ("X-N=a:b", b"a:b"),  # the first separator decides
    ("X-N: a=b", b"a=b"),
])
def test_header_forms(network, header, value):
    result = client("get", "/count", "-H", header, network=network)
    assert result.returncode == 0, result.stderr
    assert split(result.stdout)[1] == value


def test_options_may_come_between_the_positionals(network):
    destination, config, identity = network
    result = client(destination, "8080", "--config", str(config), "get", "-H", "X-N: 5", "/count",
                    "--identity", str(identity))
    assert result.returncode == 0, result.stderr
    assert split(result.stdout)[1] == b"5"


def test_post_body_as_utf8(network):
    result = client("post", "/echo", "--body", "héllo", network=network)
    assert result.returncode == 0, result.stderr
    assert split(result.stdout)[1] == "héllo".encode()


@pytest.mark.parametrize("path, flag, status, stdout", [
    ("/count", "-r", 0, b"200\n"),
    ("/missing", "-r", 1, b"404\n"),
    ("/missing", None, 1, None),
])
def test_exit_status_follows_the_http_status(network, path, flag, status, stdout):
    result = client("GET", path, *([flag] if flag else []), network=network)
    assert result.returncode == status, result.stderr
    if stdout is not None:
        assert result.stdout == stdout
    else:
        assert result.stdout.startswith(b"HTTP/1.1 404 Not Found\n")


def test_destination_in_angle_brackets_and_repeated_headers(network):
    destination, config, identity = network
    result = client(f"<{destination}>", "8080", "GET", "/count", "-H", "X-N: 1", "-H", "x-n=2",
                    "--config", str(config), "--identity", str(identity))
    assert result.returncode == 0, result.stderr
    assert split(result.stdout)[1] == b"1, 2"


def test_ctrl_c_during_a_request_exits_130_at_once(tmp_path):
    server, (destination, config, identity) = start_network(tmp_path, "scripted_server.py")
    run = Process([sys.executable, "-m", "tessera.client", destination, "8080", "GET", "/never",
                   "--config", str(config), "--identity", str(identity)])
    try:
        server.expect_stderr(lambda line: line == "request GET /never", 60.0, "the request")
        run.proc.send_signal(signal.SIGINT)
        status = run.proc.wait(15)  # the request time-out is 60 s
    finally:
        run.kill()
        server.kill()
    assert status == 130
    stderr = list(iter(lambda: run.stderr.get(timeout=5), None))
    assert not any("Traceback" in line for line in stderr), stderr


def test_transport_error_is_one_line_and_exit_1(tmp_path):
    server, network = start_network(tmp_path, "closing_server.py")
    try:
        result = client("GET", "/", network=network)
    finally:
        server.kill()
    assert result.returncode == 1
    assert (result.stdout, result.stderr) == (b"", b"Error: Connection closed\n")


@pytest.fixture
def isolated(tmp_path):
    """A Reticulum configuration with no interface, and a home of its own."""
    home = tmp_path / "home"
    home.mkdir()
    config = write_config(tmp_path / "alone", "")
    return config, {**os.environ, "HOME": str(home)}


@pytest.mark.parametrize("args, line", [
    (["-o", "{tmp}"], "Error: cannot write {tmp}: Is a directory"),
    (["-o", "/missing/dir/x"], "Error: cannot write /missing/dir/x: No such file or directory"),
    (["-o", "{file}/x"], "Error: cannot write {file}/x: Not a directory"),
    (["-o", "{ro}/x"], "Error: cannot write {ro}/x: "),
    (["--identity", "{tmp}"], "Error: cannot use the identity file {tmp}: [Errno 21] Is a directory: '{tmp}'"),
    (["--identity", "{file}/id"],
     "Error: cannot use the identity file {file}/id: [Errno 20] Not a directory: '{file}'"),
    (["--identity", "{ro}/id"], "Error: cannot use the identity file {ro}/id: [Errno "),
    ([], "Error: cannot use the identity file {home}/.tessera/identity: [Errno "),  # under a read-only home
    (["--data", "@{tmp}/missing"], "Error: [Errno 2] No such file or directory: '{tmp}/missing'"),
    (["-H", "X: a\nb"], "Error: Invalid character in header value"),
], ids=["o-dir", "o-missing-dir", "o-under-file", "o-read-only", "identity-dir", "identity-under-file",
        "identity-read-only", "default-identity-read-only-home", "data-missing", "header-line-break"])
def test_what_cannot_be_used_is_one_line_and_exit_2_before_anything_is_sent(tmp_path, isolated, args, line):
    config, env = isolated
    home = Path(env["HOME"])
    (tmp_path / "file").write_text("a file")
    (tmp_path / "ro").mkdir()
    names = {"tmp": str(tmp_path), "file": str(tmp_path / "file"), "ro": str(tmp_path / "ro"), "home": str(home)}
    args = [arg.format(**names) for arg in args]
    prefix = read_only(home if not args else tmp_path / "ro")
    result = client("00" * 16, "80", *args, "--config", str(config), "--timeout", "5", prefix=prefix, env=env)
    assert (result.returncode, result.stdout) == (2, b""), result.stderr
    assert one_line(result).startswith(line.format(**names))


@pytest.mark.parametrize("flags, stderr", [
    ([], b"Error: Timeout waiting for path to server\n"),
    (["-s"], b""),
    (["-s", "-S"], b"Error: Timeout waiting for path to server\n"),
])
def test_failure_line_and_silence(isolated, flags, stderr):
    config, env = isolated
    result = client("00" * 16, "80", "--config", str(config), "--timeout", "0.5", *flags, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", stderr)


@pytest.mark.parametrize("flags", [["-o", "-"], ["--body-only"]])
def test_body_only_on_standard_output_head_on_standard_error(network, flags):
    result = client("GET", "/blob/300", *flags, network=network)
    assert result.returncode == 0, result.stderr
    assert result.stdout == bytes(i % 251 for i in range(300))
    head = result.stderr.decode().splitlines()
    assert head[0] == "HTTP/1.1 200 OK" and "content-length: 300" in head
    quiet = client("GET", "/missing", *flags, "-s", network=network)
    assert (quiet.returncode, quiet.stderr) == (1, b"")


def test_standard_output_closed_early_is_one_line(network):
    destination, config, identity = network
    run = subprocess.Popen([sys.executable, "-m", "tessera.client", destination, "8080", "GET", "/blob/4000000",
                            "--body-only", "--config", str(config), "--identity", str(identity)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert run.stdout.read(10) == bytes(range(10))
    run.stdout.close()  # as `| head -c 10` does
    assert run.wait(120) == 1
    assert run.stderr.read().decode().splitlines()[-1] == "Error: standard output closed"
