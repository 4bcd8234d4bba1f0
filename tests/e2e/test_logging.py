"""A server's log lines end to end: a server whose standard output nobody
reads keeps answering; the access log ("tessera.access"): one line per
answer (unit/test_logging.py has where lines go and what is dropped)."""

import asyncio
import fcntl
import os
import queue
import re
import subprocess
import sys
import threading

from conftest import free_port
from loopback import client_interface, write_config
from tessera.client import HttpClient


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
