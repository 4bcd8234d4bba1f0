"""The server's log lines: through `logging` (loggers under "tessera"), on
standard output by default, written by a thread of tessera's own so that no
thread of the stack ever waits for output; access lines made only when the
logger would emit them (e2e/test_logging.py has a server's own lines)."""

import asyncio
import logging
import subprocess
import sys
import threading

import pytest

import tessera
from conftest import wait_for
from fakestack import FakeLink
from tessera.server import HttpServer
from tessera.types import HttpResponse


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


class CountedLink:
    """Wraps the fake stack's link, counting how often its text form is made."""

    texts = 0

    def __str__(self):
        CountedLink.texts += 1
        return "<link>"


def test_nothing_is_made_for_a_logger_that_is_off(logger, fake_stack, tmp_path, capsys):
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
