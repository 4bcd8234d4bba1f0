"""The server's log lines: through `logging` (loggers under "tessera"), on
standard output by default, written by a thread of tessera's own so that no
thread of the stack ever waits for output; the access log ("tessera.access"):
one line per answer, made only when the logger would emit it."""

import asyncio
import fcntl
import logging
import os
import queue
import re
import subprocess
import sys
import threading

import pytest

import tessera
from conftest import free_port, wait_for
from loopback import client_interface, write_config
from tessera.client import HttpClient
from tessera.server import HttpServer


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
    tessera._log_line(f"L GET {path}")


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
        "import tessera\n"
        "for n in range(500): tessera._log_line(f'L GET /{n}')\n"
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
        # Each request logs a line of about 70 bytes: three times the pipe.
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


# ---- the access log ----

ACCESS = re.compile(r"^(?P<link><[0-9a-f]+>) (?P<request>\S+ \S+) (?P<status>\d+) (?P<size>\d+) "
                    r"(?P<ms>\d+\.\d)ms(?: identity=(?P<identity>[0-9a-f]{32}))?$")


def test_access_lines_carry_status_size_duration_and_identity(start_server, tmp_path):
    import RNS

    server = start_server(app="app_server.py", name="app")
    identities = {}

    async def requests(identify):
        path = tmp_path / f"client-{identify}"
        async with HttpClient(server.hexhash, server.port, identity_path=str(path), identify=identify) as client:
            identities[identify] = RNS.Identity.from_file(str(path)).hexhash
            link = str(client._link)
            statuses = [(await client.get("/count?x=1", {"X-N": "12345"})).status,
                        (await client.get("/nowhere")).status,
                        (await client.post("/echo", b"abc")).status,
                        (await client.head("/count")).status,
                        (await client.get("/slow/0.3")).status]
            return link, statuses

    anonymous, statuses = asyncio.run(requests(False))
    identified, _ = asyncio.run(requests(True))
    assert statuses == [200, 404, 200, 200, 200]
    lines = []
    while len(lines) < 10:
        line = server.expect_stdout(ACCESS.match, what="access lines")
        lines.append(ACCESS.match(line).groupdict())
    expected = [("GET /count?x=1", "200", "5"), ("GET /nowhere", "404", "9"), ("POST /echo", "200", "3"),
                ("HEAD /count", "200", "0"), ("GET /slow/0.3", "200", "4")]
    assert [(l["link"], (l["request"], l["status"], l["size"]), l["identity"]) for l in lines] == [
        (anonymous, e, None) for e in expected] + [(identified, e, identities[True]) for e in expected]
    assert all(float(l["ms"]) >= 300 for l in lines if l["request"] == "GET /slow/0.3")
    assert all(float(l["ms"]) < 300 for l in lines if l["request"] == "GET /nowhere")


class CountedLink:
    """Wraps the fake stack's link, counting how often its text form is made."""

    texts = 0

    def __str__(self):
        CountedLink.texts += 1
        return "<link>"


def test_nothing_is_made_for_a_logger_that_is_off(logger, fake_stack, tmp_path, capsys):
    from fakestack import FakeLink

    from tessera.types import HttpResponse

    class Link(CountedLink, FakeLink):
        pass

    server = HttpServer(80, identity_path=str(tmp_path / "id"))
    server.set_default_handler(lambda request: HttpResponse(200, body=b"ok"))
    asyncio.run(server.start())
    try:
        def exchange():
            link = Link()
            server._on_link(link)
            link.deliver(b"GET /a HTTP/1.1\r\n\r\n" * 3)
            wait_for(lambda: link.sent().count(b"HTTP/1.1 200") == 3, 5, "the answers")

        CountedLink.texts = 0
        logger.setLevel(logging.WARNING)
        exchange()
        assert CountedLink.texts == 0  # not even the link's text form was made
        assert tessera._flush_log() and capsys.readouterr().out == ""
        logger.setLevel(logging.INFO)
        exchange()
        assert tessera._flush_log()
        out = capsys.readouterr().out.splitlines()
        assert out[0] == "Connected: <link>"
        assert [line.rsplit(" ", 1)[0] for line in out[1:]] == ["<link> GET /a 200 2"] * 3
    finally:
        asyncio.run(server.stop())
