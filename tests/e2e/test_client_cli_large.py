"""Large transfers through the client command line, over real Reticulum on
loopback: downloads to a file with -o, uploads with --data @FILE, a download
resumed with -C - after the server died half way, and one started over when
the file changed. TESSERA_LARGE_MIB sets the size (make test-large: 256)."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PEERS
from loopback import Process, client_interface, free_port, server_interface, wait_for, write_config

sys.path.insert(0, str(PEERS))
from bodies import sha256_file  # noqa: E402

MIB = 1024 * 1024
SIZE = int(os.environ.get("TESSERA_LARGE_MIB", "16")) * MIB


def write_random(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        for start in range(0, size, MIB):
            f.write(os.urandom(min(MIB, size - start)))


class Network:
    """A large_server.py process serving `www`, restartable under the same identity and port."""

    def __init__(self, root: Path):
        self.root = root
        self.www = root / "www"
        self.www.mkdir()
        self.tcp_port = free_port()
        self.server = None

    def start(self):
        config = write_config(self.root / "server", server_interface(self.tcp_port))
        self.server = Process([sys.executable, str(PEERS / "large_server.py"), "8080", "--config", str(config),
                               "--identity", str(self.root / "server-id"), "--root", str(self.www)])
        line = self.server.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
        self.destination = line.split(": ", 1)[1].strip()
        self.client_config = write_config(self.root / "client", client_interface(self.tcp_port))

    def client_args(self, *args: str) -> list[str]:
        return [sys.executable, "-m", "tessera.client", self.destination, "8080", *args,
                "--config", str(self.client_config), "--identity", str(self.root / "client-id")]

    def client(self, *args: str, timeout: float = 600) -> subprocess.CompletedProcess:
        return subprocess.run(self.client_args(*args), capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout)


@pytest.fixture
def network(tmp_path):
    net = Network(tmp_path)
    net.start()
    yield net
    net.server.kill()


def status_line(result) -> str:
    return result.stdout.split(b"\n", 1)[0].decode()


def test_download_to_a_file_and_upload_a_file(network, tmp_path):
    source = network.www / "big.bin"
    write_random(source, SIZE)
    out = tmp_path / "down.bin"
    got = network.client("GET", "/files/big.bin", "-o", str(out))
    assert got.returncode == 0, got.stderr
    assert status_line(got) == "HTTP/1.1 200 OK"
    assert f"content-length: {SIZE}".encode() in got.stdout
    assert got.stdout.endswith(b"\n\n")  # the body went to the file only
    assert sha256_file(out) == sha256_file(source)
    assert not Path(str(out) + ".tessera-resume").exists()

    sent = network.client("POST", "/upload", "--data", f"@{source}")
    assert sent.returncode == 0, sent.stderr
    lines = sent.stdout.decode()
    assert f"x-sha256: {sha256_file(source)}" in lines
    assert f"x-size: {SIZE}" in lines


def test_upload_from_standard_input_is_chunked(network):
    data = os.urandom(3 * MIB + 5)
    run = subprocess.run(network.client_args("POST", "/upload", "--data", "@-"), input=data, capture_output=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert f"x-sha256: {hashlib.sha256(data).hexdigest()}" in run.stdout.decode()


def test_download_cut_by_a_dead_server_resumes_with_continue(network, tmp_path):
    source = network.www / "big.bin"
    write_random(source, SIZE)
    out = tmp_path / "down.bin"
    first = subprocess.Popen(network.client_args("GET", "/files/big.bin", "-o", str(out), "--timeout", "5"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    wait_for(lambda: out.exists() and out.stat().st_size >= SIZE // 2, 300, "half the file")
    network.server.kill()
    assert first.wait(120) == 1
    kept = out.stat().st_size
    assert 0 < kept < SIZE

    network.start()
    second = network.client("GET", "/files/big.bin", "-o", str(out), "-C", "-")
    assert second.returncode == 0, second.stderr
    assert status_line(second) == "HTTP/1.1 206 Partial Content"
    assert f"content-range: bytes {kept}-{SIZE - 1}/{SIZE}".encode() in second.stdout
    assert sha256_file(out) == sha256_file(source)

    # Done already: nothing more to fetch.
    again = network.client("GET", "/files/big.bin", "-o", str(out), "--continue")
    assert again.returncode == 0, again.stderr
    assert status_line(again) == "HTTP/1.1 416 Range Not Satisfiable"
    assert sha256_file(out) == sha256_file(source)


def test_a_changed_file_starts_over(network, tmp_path):
    source = network.www / "doc.bin"
    write_random(source, 2 * MIB)
    out = tmp_path / "doc.bin"
    # A partial copy of an older version, with that version's validator.
    out.write_bytes(b"old!" * 1000)
    Path(str(out) + ".tessera-resume").write_text('"0-1"')
    run = network.client("GET", "/files/doc.bin", "-o", str(out), "-C", "-")
    assert run.returncode == 0, run.stderr
    assert status_line(run) == "HTTP/1.1 200 OK"
    assert sha256_file(out) == sha256_file(source)


def test_verbose_shows_both_heads_and_version_prints(network, tmp_path):
    (network.www / "a.txt").write_bytes(b"hello")
    run = network.client("GET", "/files/a.txt", "-v")
    assert run.returncode == 0, run.stderr
    err = run.stderr.decode()
    assert "> GET /files/a.txt HTTP/1.1" in err
    assert f"> Host: {network.destination}.rns:8080" in err
    assert "< HTTP/1.1 200 OK" in err and "< content-length: 5" in err
    assert run.stdout.endswith(b"\n\nhello")
    version = subprocess.run([sys.executable, "-m", "tessera.client", "--version"], capture_output=True, timeout=60)
    assert version.returncode == 0 and version.stdout.decode().split()[-1][0].isdigit()
