"""The server's log lines: through `logging` (loggers under "tessera"), on
standard output by default, written by a thread of tessera's own so that no
thread of the stack ever waits for output."""

import asyncio
import fcntl
import logging
import os
import queue
import subprocess
import sys
import threading

import pytest

import tessera
from conftest import free_port
from loopback import client_interface, write_config
from tessera.client import HttpClient
from tessera.server import HttpServer
from tessera.types import HttpRequest


class Collect(logging.Handler):
    def __init__(self, gate: threading.Event | None = None):
        super().__init__()
        self.records: list[logging.LogRecord] = []
        self.gate = gate

    def emit(self, record):
        if self.gate is not None:
            self.gate.wait(30)
        self.records.append(record)


@pytest.fixture
def logger():
    """The "tessera" logger, its settings put back afterwards."""
    log = logging.getLogger("tessera")
    saved = (log.handlers[:], log.level, log.propagate)
    yield log
    log.handlers[:], log.propagate = saved[0], saved[2]
    log.setLevel(saved[1])


def log_request(path: str) -> None:
    HttpServer(1)._handle_request("L", HttpRequest("GET", path))


def collected_at(root):
    handler = Collect()
    root.addHandler(handler)
    return handler


def silence(log):
    log.setLevel(logging.WARNING)


def redirect(log):
    handler = Collect()
    log.handlers[:] = [handler]
    return handler


def propagate(log):
    log.handlers[:] = []
    log.propagate = True
    return collected_at(logging.getLogger())


@pytest.mark.parametrize(
    ("configure", "stdout"),
    [(None, "L GET /x\n"), (silence, ""), (redirect, ""), (propagate, "")],
    ids=["default: standard output as print", "silenced", "redirected", "propagated"],
)
def test_lines_go_where_logging_says(logger, capsys, configure, stdout):
    handler = configure(logger) if configure else None
    log_request("/x")
    assert tessera._flush_log()
    assert capsys.readouterr().out == stdout
    if handler is not None:
        assert [(r.name, r.levelno, r.getMessage()) for r in handler.records] == [
            ("tessera.server", logging.INFO, "L GET /x")]


def test_a_writer_that_cannot_keep_up_drops_lines_and_says_how_many(logger):
    gate = threading.Event()
    handler = Collect(gate)
    logger.handlers[:] = [handler]
    total = 3000
    for n in range(total):  # the writer is stuck on the first line: none of this waits
        log_request(f"/{n}")
    gate.set()
    assert tessera._flush_log()
    lines = [r.getMessage() for r in handler.records if r.levelno == logging.INFO]
    notices = [r for r in handler.records if r.levelno == logging.WARNING]
    numbers = [int(line.rsplit("/", 1)[1]) for line in lines]
    assert numbers == sorted(numbers) and numbers[0] == 0
    assert notices and all(r.name == "tessera.server" for r in notices)
    dropped = sum(int(r.getMessage().split()[0]) for r in notices)
    assert notices[0].getMessage() == f"{notices[0].getMessage().split()[0]} log lines dropped: output could not keep up"
    assert len(lines) + dropped == total


def test_a_process_exits_with_its_lines_written_even_when_the_writer_is_busy():
    code = (
        "from tessera.server import HttpServer\n"
        "from tessera.types import HttpRequest\n"
        "server = HttpServer(1)\n"
        "for n in range(500): server._handle_request('L', HttpRequest('GET', f'/{n}'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.splitlines() == [f"L GET /{n}" for n in range(500)]


def start_server_with_unread_stdout(node, tmp_path):
    """A command-line server whose standard output is a small pipe nobody reads."""
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    except OSError:
        pass  # the default 64 KiB: more requests fill it
    capacity = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
    port = free_port() % 60000 + 1
    config = write_config(tmp_path / "server", client_interface(node.port))
    proc = subprocess.Popen(
        [sys.executable, "-m", "tessera.server", str(port), "--identity", str(tmp_path / "server-id"),
         "--config", str(config)],
        stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    os.close(write_end)
    lines: queue.Queue[str] = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.decode()) for l in proc.stderr], daemon=True).start()
    while not (line := lines.get(timeout=30)).startswith("Destination hash: "):
        pass
    return proc, read_end, capacity, port, line.split(": ", 1)[1].strip()


def test_a_server_whose_output_nobody_reads_keeps_answering(node, tmp_path):
    proc, read_end, capacity, port, hexhash = start_server_with_unread_stdout(node, tmp_path)
    try:
        node.wait_path(bytes.fromhex(hexhash))
        # Each request logs two lines of about 60 bytes: three times the pipe.
        count = 3 * capacity // 100

        async def requests():
            async with HttpClient(hexhash, port, identity_path=str(tmp_path / "client-id"),
                                  request_timeout=15) as client:
                return [(await client.get(f"/{n}")).status for n in range(count)]

        assert asyncio.run(requests()) == [200] * count
        os.set_blocking(read_end, False)
        written = os.read(read_end, capacity)
        assert written.startswith(b"Connected: ")
        assert capacity - len(written) < 100  # full: not even one more line fits
    finally:
        proc.kill()
        proc.wait()
        os.close(read_end)
